/* The child that the helper tests start: it writes what it received, its
 * argument vector, its working directory and its open descriptors with
 * where they point, to the file named by PROBE_OUTPUT.  PROBE_EXIT gives
 * its exit status, PROBE_SIGNAL a signal to end itself with instead.
 *
 * Report lines, every text escaped with g_strescape:
 *   arg TEXT
 *   cwd TEXT
 *   fd NUMBER ACCESS TEXT      (ACCESS r, w or rw; TEXT the link target) */
#include <glib.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {

std::string escaped (const char *text)
{
  gchar *escaped = g_strescape (text, NULL);
  std::string result = escaped;
  g_free (escaped);
  return result;
}

/* Looked at before the report file is opened, so that it is not among them. */
std::map<int, std::string> open_descriptors ()
{
  std::map<int, std::string> descriptors;
  DIR *dir = opendir ("/proc/self/fd");
  if (dir == NULL)
    return descriptors;
  struct dirent *entry;
  while ((entry = readdir (dir)) != NULL)
    {
      if (entry->d_name[0] == '.')
        continue;
      int fd = atoi (entry->d_name);
      if (fd == dirfd (dir))
        continue;

      int flags = fcntl (fd, F_GETFL);
      const char *access = (flags & O_ACCMODE) == O_RDONLY ? "r"
                           : (flags & O_ACCMODE) == O_WRONLY ? "w" : "rw";
      gchar *link = g_strdup_printf ("/proc/self/fd/%d", fd);
      gchar *target = g_file_read_link (link, NULL);
      descriptors[fd] = std::string (access) + " " + escaped (target != NULL ? target : "?");
      g_free (target);
      g_free (link);
    }
  closedir (dir);
  return descriptors;
}

}

int main (int argc, char **argv)
{
  std::map<int, std::string> descriptors = open_descriptors ();

  GString *report = g_string_new (NULL);
  for (int i = 0; i < argc; i++)
    g_string_append_printf (report, "arg %s\n", escaped (argv[i]).c_str ());
  gchar *cwd = g_get_current_dir ();
  g_string_append_printf (report, "cwd %s\n", escaped (cwd).c_str ());
  g_free (cwd);
  for (const auto &[fd, description] : descriptors)
    g_string_append_printf (report, "fd %d %s\n", fd, description.c_str ());

  const char *output = g_getenv ("PROBE_OUTPUT");
  if (output == NULL || !g_file_set_contents (output, report->str, report->len, NULL))
    return 111;
  g_string_free (report, TRUE);

  const char *signal_text = g_getenv ("PROBE_SIGNAL");
  if (signal_text != NULL)
    {
      signal (atoi (signal_text), SIG_DFL);
      raise (atoi (signal_text));
    }
  const char *exit_text = g_getenv ("PROBE_EXIT");
  return exit_text != NULL ? atoi (exit_text) : 0;
}
