/* bench-cap: runs a command for at most a given time and within a given
 * resident memory, so that a benchmark of a program that may grow without
 * bound cannot take the machine with it.
 *
 *   bench-cap --seconds S --rss-limit-mib M [--mark-mib K] --report FILE
 *             -- COMMAND [ARG]...
 *
 * Starts COMMAND with bench-cap's own standard streams and looks at it
 * every 10 ms (its end is seen at once, through a process descriptor).
 * Once it has run S seconds it is sent SIGTERM, and SIGKILL two seconds
 * later; once its resident memory (VmRSS) passes M MiB it is sent SIGKILL
 * at once.  Its address space is also limited to twice M, in case it
 * grows faster than it is looked at.  Writes one line to FILE:
 *
 *   seconds=T stopped=HOW status=N signal=G peak_kib=P over_mark_at=A over_limit_at=L
 *
 * T is how long COMMAND ran; HOW is "exit" (it ended by itself), "time"
 * or "memory"; N its exit status (-1 when a signal ended it) and G the
 * signal (0 for none); P its peak resident memory as the kernel counted
 * it (ru_maxrss, as /usr/bin/time -v reports it); A and L the seconds at
 * which its resident memory was first seen past K MiB and past M MiB (-1
 * when it was not).  Exits 0 once COMMAND has been run, 2 when it could
 * not be. */
#include <glib.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench-proc.h"

extern char **environ;

namespace {

constexpr int POLL_MS = 10;
constexpr gint64 KILL_GRACE_USEC = 2 * G_USEC_PER_SEC;

/* Starts argv[0] in a child whose address space is limited to as_limit
 * bytes: the limit is set in bench-cap itself just for the spawn (a
 * spawned child inherits it) and put back at once. */
bool start (char **argv, rlim_t as_limit, pid_t *pid)
{
  struct rlimit old_limit, new_limit;
  getrlimit (RLIMIT_AS, &old_limit);
  new_limit = old_limit;
  if (old_limit.rlim_max == RLIM_INFINITY || as_limit < old_limit.rlim_max)
    new_limit.rlim_cur = as_limit;
  if (setrlimit (RLIMIT_AS, &new_limit) != 0)
    return false;
  int failed = posix_spawnp (pid, argv[0], nullptr, nullptr, argv, environ);
  setrlimit (RLIMIT_AS, &old_limit);
  if (failed != 0)
    {
      g_printerr ("bench-cap: cannot start %s: %s\n", argv[0], g_strerror (failed));
      return false;
    }
  return true;
}

}  // namespace

int main (int argc, char **argv)
{
  double seconds = 0;
  gint64 limit_mib = 0, mark_mib = 0;
  char *report = nullptr;
  const GOptionEntry entries[] = {
    { "seconds", 's', 0, G_OPTION_ARG_DOUBLE, &seconds, "Stop the command after this long", "S" },
    { "rss-limit-mib", 'm', 0, G_OPTION_ARG_INT64, &limit_mib, "Kill the command past this much memory", "M" },
    { "mark-mib", 'k', 0, G_OPTION_ARG_INT64, &mark_mib, "Note when the command passes this much memory", "K" },
    { "report", 'r', 0, G_OPTION_ARG_FILENAME, &report, "Write the report line here", "FILE" },
    {}
  };
  GOptionContext *context = g_option_context_new ("-- COMMAND [ARG]...");
  g_option_context_add_main_entries (context, entries, nullptr);
  GError *error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error))
    {
      g_printerr ("bench-cap: %s\n", error->message);
      return 2;
    }
  g_option_context_free (context);
  int first = 1;
  if (first < argc && strcmp (argv[first], "--") == 0)
    first++;
  if (first >= argc || report == nullptr || seconds <= 0 || limit_mib <= 0 || limit_mib > 1024 * 1024
      || mark_mib < 0)
    {
      g_printerr ("bench-cap: give --seconds, --rss-limit-mib, --report and a command after --\n");
      return 2;
    }

  const long limit_kib = (long) limit_mib * 1024;
  const long mark_kib = (long) mark_mib * 1024;
  gint64 began = g_get_monotonic_time ();
  pid_t pid;
  if (!start (argv + first, (rlim_t) limit_mib * 2 * 1024 * 1024, &pid))
    return 2;
  /* glibc 2.36's <sys/pidfd.h> lacks the C linkage a C++ caller needs. */
  int ended = (int) syscall (SYS_pidfd_open, pid, 0);

  const char *stopped = "exit";
  gint64 term_sent = 0;
  double over_mark_at = -1, over_limit_at = -1;
  int status = 0;
  struct rusage usage = {};
  for (;;)
    {
      pid_t done = wait4 (pid, &status, WNOHANG, &usage);
      if (done == pid)
        break;
      if (done < 0)
        {
          g_printerr ("bench-cap: cannot wait for %s: %s\n", argv[first], g_strerror (errno));
          return 2;
        }
      gint64 now = g_get_monotonic_time ();
      long rss = proc_status_kib (pid, "VmRSS:");
      if (mark_kib > 0 && rss > mark_kib && over_mark_at < 0)
        over_mark_at = (double) (now - began) / G_USEC_PER_SEC;
      if (rss > limit_kib && over_limit_at < 0)
        {
          over_limit_at = (double) (now - began) / G_USEC_PER_SEC;
          stopped = "memory";
          kill (pid, SIGKILL);
        }
      else if (term_sent == 0 && now - began >= (gint64) (seconds * G_USEC_PER_SEC) && over_limit_at < 0)
        {
          stopped = "time";
          term_sent = now;
          kill (pid, SIGTERM);
        }
      else if (term_sent != 0 && now - term_sent >= KILL_GRACE_USEC)
        kill (pid, SIGKILL);
      if (ended >= 0)
        {
          struct pollfd watch = { ended, POLLIN, 0 };
          poll (&watch, 1, POLL_MS);
        }
      else
        g_usleep (POLL_MS * 1000);
    }
  double ran = (double) (g_get_monotonic_time () - began) / G_USEC_PER_SEC;

  FILE *out = fopen (report, "w");
  if (out == nullptr)
    {
      g_printerr ("bench-cap: cannot write %s\n", report);
      return 2;
    }
  fprintf (out, "seconds=%.3f stopped=%s status=%d signal=%d peak_kib=%ld over_mark_at=%.3f over_limit_at=%.3f\n", ran,
           stopped, WIFEXITED (status) ? WEXITSTATUS (status) : -1, WIFSIGNALED (status) ? WTERMSIG (status) : 0,
           usage.ru_maxrss, over_mark_at, over_limit_at);
  fclose (out);
  return 0;
}
