/* The child that the helper tests start: it writes what it received, its
 * argument vector, its working directory and its open descriptors with
 * where they point, to the file named by PROBE_OUTPUT.  PROBE_EXIT gives
 * its exit status, PROBE_SIGNAL a signal to end itself with instead.
 *
 * Report lines, every text escaped with g_strescape:
 *   arg TEXT
 *   cwd TEXT
 *   fd NUMBER ACCESS TEXT      (ACCESS r, w or rw; TEXT the link target)
 *   sigpipe ACTION             (default, ignored or handled) */
#include "gutil.h"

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
  return g_text (g_strescape (text, NULL)).get ();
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
      g_text link (g_strdup_printf ("/proc/self/fd/%d", fd));
      g_text target (g_file_read_link (link.get (), NULL));
      descriptors[fd] = std::string (access) + " " + escaped (target ? target.get () : "?");
    }
  closedir (dir);
  return descriptors;
}

}

int main (int argc, char **argv)
{
  std::map<int, std::string> descriptors = open_descriptors ();

  g_unique<GString> report (g_string_new (NULL));
  for (int i = 0; i < argc; i++)
    g_string_append_printf (report.get (), "arg %s\n", escaped (argv[i]).c_str ());
  g_text cwd (g_get_current_dir ());
  g_string_append_printf (report.get (), "cwd %s\n", escaped (cwd.get ()).c_str ());
  for (const auto &[fd, description] : descriptors)
    g_string_append_printf (report.get (), "fd %d %s\n", fd, description.c_str ());
  struct sigaction sigpipe_action;
  sigaction (SIGPIPE, NULL, &sigpipe_action);
  g_string_append_printf (report.get (), "sigpipe %s\n",
                          sigpipe_action.sa_handler == SIG_DFL   ? "default"
                          : sigpipe_action.sa_handler == SIG_IGN ? "ignored"
                                                                 : "handled");

  const char *output = g_getenv ("PROBE_OUTPUT");
  if (output == NULL || !g_file_set_contents (output, report->str, report->len, NULL))
    return 111;

  const char *signal_text = g_getenv ("PROBE_SIGNAL");
  if (signal_text != NULL)
    {
      signal (atoi (signal_text), SIG_DFL);
      raise (atoi (signal_text));
    }
  const char *exit_text = g_getenv ("PROBE_EXIT");
  return exit_text != NULL ? atoi (exit_text) : 0;
}
