/* bench-spawn: what starting a program through the spawn helper costs over
 * starting it directly.
 *
 *   bench-spawn --helper PATH --hop PATH --descriptors N [--runs R] [--program PATH]
 *
 * Opens descriptors (inheritable, on /dev/null) until N are open in this
 * process, standard streams included, then alternates R times:
 *   direct   posix_spawn of the program, waitpid;
 *   helper   what GLib's spawn code does with the console helper: make the
 *            report and synchronisation pipes, start the helper with the
 *            pipes' numbers, "close other descriptors" and "wait for the
 *            child" on its command line, read the 16-byte record, answer
 *            one byte, waitpid the helper;
 *   hop      posix_spawn of bench-hop, a GLib-linked program that does
 *            nothing but posix_spawn the program and wait: the floor of any
 *            helper that is a process of its own.
 * Prints one line with the medians in microseconds:
 *
 *   direct_us=D helper_us=H added_us=A hop_us=F hop_added_us=G runs=R descriptors=N
 *
 * and fails when a helper run does not report the program's exit 0. */
#include <glib.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr int WARMUP_RUNS = 20;

double median (std::vector<double> values)
{
  std::sort (values.begin (), values.end ());
  size_t n = values.size ();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int open_descriptor_count ()
{
  int count = 0;
  for (int fd = 0; fd < 4096; fd++)
    if (fcntl (fd, F_GETFD) != -1)
      count++;
  return count;
}

bool spawn_direct (const char *program)
{
  char *argv[] = { const_cast<char *> (program), nullptr };
  pid_t pid;
  if (posix_spawn (&pid, program, nullptr, nullptr, argv, environ) != 0)
    return false;
  int status;
  return waitpid (pid, &status, 0) == pid && WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

bool spawn_hop (const char *hop, const char *program)
{
  char *argv[] = { const_cast<char *> (hop), const_cast<char *> (program), nullptr };
  pid_t pid;
  if (posix_spawn (&pid, hop, nullptr, nullptr, argv, environ) != 0)
    return false;
  int status;
  return waitpid (pid, &status, 0) == pid && WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

bool read_all (int fd, char *buffer, size_t count)
{
  size_t got = 0;
  while (got < count)
    {
      ssize_t n = read (fd, buffer + got, count - got);
      if (n <= 0)
        return false;
      got += (size_t) n;
    }
  return true;
}

/* The pipe ends the helper gets are inheritable, ours are not. */
bool make_pipe (int ends[2], int inherited_end)
{
  if (pipe2 (ends, O_CLOEXEC) < 0)
    return false;
  return fcntl (ends[inherited_end], F_SETFD, 0) == 0;
}

bool spawn_through_helper (const char *helper, const char *program)
{
  int report[2], sync[2];
  if (!make_pipe (report, 1))
    return false;
  if (!make_pipe (sync, 0))
    {
      close (report[0]);
      close (report[1]);
      return false;
    }
  std::string report_entry = std::to_string (report[1]);
  std::string sync_entry = std::to_string (sync[0]);
  const char *argv[] = { helper, report_entry.c_str (), sync_entry.c_str (), "-", "-", "-", "-",
                         "y", "n", "w", "-", program, nullptr };
  pid_t pid;
  int spawn_error = posix_spawn (&pid, helper, nullptr, nullptr, const_cast<char **> (argv), environ);
  close (report[1]);
  close (sync[0]);
  bool ok = spawn_error == 0;
  if (ok)
    {
      char record[16];
      int64_t code = -1, value = -1;
      if (read_all (report[0], record, sizeof record))
        {
          memcpy (&code, record, 8);
          memcpy (&value, record + 8, 8);
        }
      ok = code == 0 && value == 0;
      char answer = 'x';
      ok = write (sync[1], &answer, 1) == 1 && ok;
      int status;
      ok = waitpid (pid, &status, 0) == pid && WIFEXITED (status) && WEXITSTATUS (status) == 0 && ok;
    }
  close (report[0]);
  close (sync[1]);
  return ok;
}

}  // namespace

int main (int argc, char **argv)
{
  char *helper = nullptr;
  char *hop = nullptr;
  char *program = nullptr;
  int descriptors = 10;
  int runs = 300;
  const GOptionEntry entries[] = {
    { "helper", 'h', 0, G_OPTION_ARG_FILENAME, &helper, "The console spawn helper", "PATH" },
    { "hop", 0, 0, G_OPTION_ARG_FILENAME, &hop, "bench-hop", "PATH" },
    { "descriptors", 'd', 0, G_OPTION_ARG_INT, &descriptors, "Descriptors open in the caller (3 to 1000)", "N" },
    { "runs", 'r', 0, G_OPTION_ARG_INT, &runs, "Runs of each kind (at least 1)", "R" },
    { "program", 'p', 0, G_OPTION_ARG_FILENAME, &program, "Program to start (/bin/true)", "PATH" },
    {}
  };
  GOptionContext *context = g_option_context_new (nullptr);
  g_option_context_add_main_entries (context, entries, nullptr);
  GError *error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error))
    {
      g_printerr ("bench-spawn: %s\n", error->message);
      return 2;
    }
  g_option_context_free (context);
  if (helper == nullptr || hop == nullptr || descriptors < 3 || descriptors > 1000 || runs < 1)
    {
      g_printerr ("bench-spawn: give --helper, --hop, --descriptors from 3 to 1000 and --runs of at least 1\n");
      return 2;
    }
  if (program == nullptr)
    program = g_strdup ("/bin/true");

  struct rlimit limit;
  if (getrlimit (RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 2048 && limit.rlim_max >= 2048)
    {
      limit.rlim_cur = 2048;
      setrlimit (RLIMIT_NOFILE, &limit);
    }
  for (int open_now = open_descriptor_count (); open_now < descriptors; open_now++)
    if (open ("/dev/null", O_RDWR) < 0)
      {
        g_printerr ("bench-spawn: cannot open %d descriptors\n", descriptors);
        return 2;
      }
  if (open_descriptor_count () != descriptors)
    {
      g_printerr ("bench-spawn: %d descriptors are open already\n", open_descriptor_count ());
      return 2;
    }

  std::vector<double> direct, through_helper, through_hop;
  for (int i = 0; i < WARMUP_RUNS + runs; i++)
    {
      gint64 t0 = g_get_monotonic_time ();
      bool direct_ok = spawn_direct (program);
      gint64 t1 = g_get_monotonic_time ();
      bool helper_ok = spawn_through_helper (helper, program);
      gint64 t2 = g_get_monotonic_time ();
      bool hop_ok = spawn_hop (hop, program);
      gint64 t3 = g_get_monotonic_time ();
      if (!direct_ok || !helper_ok || !hop_ok)
        {
          g_printerr ("bench-spawn: a %s start of %s failed\n",
                      !direct_ok ? "direct" : !helper_ok ? "helper" : "hop", program);
          return 1;
        }
      if (i >= WARMUP_RUNS)
        {
          direct.push_back ((double) (t1 - t0));
          through_helper.push_back ((double) (t2 - t1));
          through_hop.push_back ((double) (t3 - t2));
        }
    }
  double d = median (direct), h = median (through_helper), f = median (through_hop);
  printf ("direct_us=%.1f helper_us=%.1f added_us=%.1f hop_us=%.1f hop_added_us=%.1f runs=%d descriptors=%d\n",
          d, h, h - d, f, f - d, runs, descriptors);
  return 0;
}
