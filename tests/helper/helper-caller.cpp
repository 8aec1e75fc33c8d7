/*
 * Runs a spawn helper once, as a parent process would, and gathers what can be observed of the
 * run. call_helper makes a fresh directory, the stream files and two pipes, then forks, and
 * exec_helper puts the descriptors under their wanted numbers before the exec. The parent closes
 * its copies, reads the record, answers if it tells of success, and collects the helper and then,
 * where needed, the child, with one deadline for all these steps. The output files are read last,
 * after the waiting is done.
 */
#include "helper-caller.h"

#include "gutil.h"

#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

const char *const console_helper_path = LAUNCHLING_HELPER_CONSOLE_PATH;
const char *const gui_helper_path = LAUNCHLING_HELPER_PATH;
const char *const probe_path = LAUNCHLING_PROBE_PATH;

namespace {

/* Generous: only a broken helper comes near it, and then the test fails
 * instead of hanging. */
constexpr gint64 TIME_OUT_USEC = 30 * G_USEC_PER_SEC;

// An unreadable file gives the same empty string as an empty one, so read_probe_report tests for
// existence first.
std::string read_file (const std::string &path)
{
  g_text contents;
  gsize length = 0;
  if (!g_file_get_contents (path.c_str (), out_ptr (contents), &length, NULL))
    return {};
  return std::string (contents.get (), length);
}

std::string unescaped (const char *text)
{
  return g_text (g_strcompress (text)).get ();
}

}

// The probe escapes its texts, so a newline inside an argument arrives as a backslash and an n and
// cannot split a line. The empty piece after the last newline matches no prefix and is dropped.
probe_report read_probe_report (const std::string &path)
{
  probe_report report;
  if (!g_file_test (path.c_str (), G_FILE_TEST_EXISTS))
    return report;
  report.ran = true;
  g_unique<char *> lines (g_strsplit (read_file (path).c_str (), "\n", -1));
  for (gchar **line = lines.get (); *line != NULL; line++)
    {
      if (g_str_has_prefix (*line, "arg "))
        report.argv.push_back (unescaped (*line + 4));
      else if (g_str_has_prefix (*line, "cwd "))
        report.cwd = unescaped (*line + 4);
      else if (g_str_has_prefix (*line, "sigpipe "))
        report.sigpipe = *line + 8;
      else if (g_str_has_prefix (*line, "fd "))
        {
          // At most three fields, so that spaces in the link target stay in the last one: "fd 500
          // rw /tmp/d/five hundred" gives "500", "rw" and "/tmp/d/five hundred".
          g_unique<char *> fields (g_strsplit (*line + 3, " ", 3));
          if (g_strv_length (fields.get ()) == 3)
            report.fds[atoi (fields.get ()[0])] = { fields.get ()[1], unescaped (fields.get ()[2]) };
        }
    }
  return report;
}

namespace {

std::vector<std::string> command_line (const helper_call &call)
{
  std::vector<std::string> argv = { call.helper };
  if (call.raw_entries)
    {
      argv.insert (argv.end (), call.raw_entries->begin (), call.raw_entries->end ());
      return argv;
    }
  // The helper reads its entries by position, so the order here must stay. With the default fields
  // the entries are 6 8 - - - - y n w -, and the first becomes 6# with separate_argv0.
  argv.push_back (std::to_string (call.report_fd) + (call.separate_argv0 ? "#" : ""));
  argv.push_back (std::to_string (call.sync_fd));
  for (const std::string *entry : { &call.input, &call.output, &call.error, &call.work_dir,
                                    &call.close_others, &call.search_path, &call.mode,
                                    &call.fd_map })
    argv.push_back (*entry);
  argv.insert (argv.end (), call.child.begin (), call.child.end ());
  return argv;
}

/* In the new process: give the helper exactly the descriptors wanted, under
 * their numbers, and nothing else.  Everything is first moved above all the
 * wanted numbers so that no placement clobbers a descriptor still to be
 * placed. */
[[noreturn]] void exec_helper (const std::map<int, int> &placements, const std::string &dir,
                               const std::vector<std::string> &argv,
                               const std::map<std::string, std::string> &environment,
                               std::optional<int> descriptor_limit, bool sigpipe_ignored)
{
  // An ignored signal stays ignored across exec, so the action is set both ways and does not
  // depend on how the test process was started.
  signal (SIGPIPE, sigpipe_ignored ? SIG_IGN : SIG_DFL);
  struct rlimit limit;
  if (getrlimit (RLIMIT_NOFILE, &limit) == 0)
    {
      // F_DUPFD fails for numbers at or above the soft limit. A file wanted at 1200 is first
      // copied to 1216 or higher, which a soft limit of 1024 would refuse.
      limit.rlim_cur = limit.rlim_max;
      setrlimit (RLIMIT_NOFILE, &limit);
    }

  // The map is sorted, so its last key is the highest target. With targets 0, 1, 2, 6 and 8 the
  // copies start at 24, so no dup2 below can hit a copy. Neither F_DUPFD nor dup2 passes on the
  // close-on-exec flag of the source, so the placed descriptors survive the exec.
  int high = placements.empty () ? 3 : placements.rbegin ()->first + 16;
  std::map<int, int> moved;
  for (const auto &[target, source] : placements)
    {
      int fd = fcntl (source, F_DUPFD, high);
      if (fd < 0)
        _exit (126);
      moved[target] = fd;
    }
  for (const auto &[target, fd] : moved)
    if (dup2 (fd, target) < 0)
      _exit (126);

  // Closes the gaps between targets from 3 up. With 6 and 8 wanted it closes 3 to 5, then 7, and
  // the call after the loop closes 9 and up, which includes the high copies.
  int from = 3;
  for (const auto &[target, fd] : placements)
    {
      (void) fd;
      if (target >= from)
        {
          if (target > from)
            close_range (from, target - 1, 0);
          from = target + 1;
        }
    }
  close_range (from, ~0u, 0);
  for (int fd = 0; fd < 3; fd++)
    if (placements.count (fd) == 0)
      close (fd);

  if (chdir (dir.c_str ()) < 0)
    _exit (126);
  for (const auto &[name, value] : environment)
    setenv (name.c_str (), value.c_str (), 1);
  // Lowered only now, because the copies above needed high numbers. Descriptors already open
  // beyond the new limit stay open; only new ones are refused.
  if (descriptor_limit && getrlimit (RLIMIT_NOFILE, &limit) == 0)
    {
      limit.rlim_cur = (rlim_t) *descriptor_limit;
      if (setrlimit (RLIMIT_NOFILE, &limit) < 0)
        _exit (126);
    }

  std::vector<char *> args;
  for (const std::string &arg : argv)
    args.push_back (const_cast<char *> (arg.c_str ()));
  args.push_back (NULL);
  execv (args[0], args.data ());
  // Status 127 means the exec failed and 126 that the set-up before it did; the parent sees either
  // as helper_status. _exit leaves out the exit handlers and buffered output inherited from the
  // test process.
  _exit (127);
}

/* Reads up to count bytes, stopping early at end of file. */
size_t read_with_time_out (int fd, char *buffer, size_t count, gint64 deadline, bool &timed_out)
{
  size_t got = 0;
  timed_out = false;
  while (got < count)
    {
      gint64 left = deadline - g_get_monotonic_time ();
      if (left <= 0)
        {
          timed_out = true;
          break;
        }
      struct pollfd poll_fd = { fd, POLLIN, 0 };
      // Rounded up to a whole millisecond: with 500 microseconds left, a wait of 0 would make the
      // loop spin until the deadline.
      int ready = poll (&poll_fd, 1, (int) (left / 1000) + 1);
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0)
        continue;
      ssize_t n = read (fd, buffer + got, count - got);
      if (n < 0 && errno == EINTR)
        continue;
      // End of file comes only when every write end is closed, so the parent must have closed its
      // own copy before it reads.
      if (n <= 0)
        break;
      got += (size_t) n;
    }
  return got;
}

/* Waits for pid until the deadline; kills it when the deadline passes. */
bool wait_with_time_out (pid_t pid, int &status, gint64 deadline)
{
  for (;;)
    {
      // waitpid has no time-out of its own, so it is asked without blocking every 2 milliseconds.
      pid_t done = waitpid (pid, &status, WNOHANG);
      if (done == pid)
        return true;
      if (done < 0 && errno != EINTR)
        return false;
      if (g_get_monotonic_time () > deadline)
        {
          kill (pid, SIGKILL);
          // Collects the killed process so that no zombie remains, and leaves SIGKILL in status
          // for the caller to report.
          waitpid (pid, &status, 0);
          return false;
        }
      g_usleep (2000);
    }
}

int remove_entry (const char *path, const struct stat *, int, struct FTW *)
{
  // The walk runs depth first, so a directory is already emptied when its turn comes. Returning 0
  // lets the walk go on when one entry cannot be removed.
  remove (path);
  return 0;
}

int open_in (const std::string &dir, const std::string &name, int flags)
{
  std::string path = dir + "/" + name;
  // A failed open gives -1, which exec_helper then cannot copy, so the run shows up as helper
  // status 126.
  return open (path.c_str (), flags | O_CLOEXEC, 0644);
}

}

helper_outcome call_helper (const helper_call &call)
{
  helper_outcome outcome;

  /* A child the helper does not wait for outlives it; we collect it. */
  prctl (PR_SET_CHILD_SUBREAPER, 1);

  g_text dir (g_dir_make_tmp ("launchling-XXXXXX", NULL));
  if (!dir)
    {
      outcome.caller_error = "cannot make the run's directory";
      return outcome;
    }
  outcome.dir = dir.get ();
  // A shared_ptr calls its deleter even for a null pointer, so no object is needed. The path is
  // captured by value because the outcome may be gone by then.
  outcome.dir_cleanup = std::shared_ptr<void> (nullptr, [path = outcome.dir] (void *) {
    nftw (path.c_str (), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  });

  for (const std::string &name : call.directories)
    g_mkdir_with_parents ((outcome.dir + "/" + name).c_str (), 0755);

  int report_pipe[2], sync_pipe[2];
  if (pipe2 (report_pipe, O_CLOEXEC) < 0 || pipe2 (sync_pipe, O_CLOEXEC) < 0)
    {
      outcome.caller_error = "cannot make the pipes";
      return outcome;
    }

  /* Helper descriptor number -> our descriptor to give it. */
  std::map<int, int> placements;
  std::vector<int> ours;
  auto place = [&] (int target, int fd) {
    placements[target] = fd;
    ours.push_back (fd);
  };
  g_file_set_contents ((outcome.dir + "/stdin").c_str (), "input\n", -1, NULL);
  place (0, open_in (outcome.dir, "stdin", O_RDONLY));
  place (1, open_in (outcome.dir, "stdout", O_WRONLY | O_CREAT | O_TRUNC));
  if (!call.no_stderr)
    place (2, open_in (outcome.dir, "stderr", O_WRONLY | O_CREAT | O_TRUNC));
  for (const auto &[fd, name] : call.files)
    place (fd, open_in (outcome.dir, name, O_RDWR | O_CREAT));
  // Set after the files, so a pipe wins if both name the same number. The pipe ends are not in
  // ours because they are closed by name after the fork.
  placements[call.report_fd] = report_pipe[1];
  placements[call.sync_fd] = sync_pipe[0];

  std::map<std::string, std::string> environment = call.environment;
  environment.emplace ("PROBE_OUTPUT", outcome.dir + "/probe-report");

  std::vector<std::string> argv = command_line (call);
  pid_t helper = fork ();
  if (helper == 0)
    exec_helper (placements, outcome.dir, argv, environment, call.descriptor_limit,
                 call.sigpipe_ignored);

  close (report_pipe[1]);
  close (sync_pipe[0]);
  for (int fd : ours)
    close (fd);
  if (call.report_reader_gone)
    {
      close (report_pipe[0]);
      close (sync_pipe[1]);
      report_pipe[0] = sync_pipe[1] = -1;
    }
  if (helper < 0)
    {
      close (report_pipe[0]);
      close (sync_pipe[1]);
      outcome.caller_error = "cannot start the helper";
      return outcome;
    }

  gint64 deadline = g_get_monotonic_time () + TIME_OUT_USEC;
  char record[16];
  bool timed_out = false;
  if (!call.report_reader_gone)
    outcome.record_bytes = read_with_time_out (report_pipe[0], record, sizeof record, deadline, timed_out);
  if (timed_out)
    outcome.caller_error = "no record in time";
  // Only a full record is decoded: two 8-byte integers in host byte order, code first. A shorter
  // one leaves both at -1.
  if (outcome.record_bytes == sizeof record)
    {
      memcpy (&outcome.code, record, 8);
      memcpy (&outcome.value, record + 8, 8);
      if (outcome.code == 0)
        {
          char answer = 'x';
          (void) !write (sync_pipe[1], &answer, 1);
        }
    }
  // Closed before the wait, so that a helper still reading the synchronisation pipe gets end of
  // file instead of blocking until the deadline.
  if (!call.report_reader_gone)
    {
      close (report_pipe[0]);
      close (sync_pipe[1]);
    }

  int status;
  if (wait_with_time_out (helper, status, deadline) && WIFEXITED (status))
    {
      outcome.helper_exited = true;
      outcome.helper_status = WEXITSTATUS (status);
    }
  else if (WIFSIGNALED (status))
    {
      outcome.helper_signal = WTERMSIG (status);
      if (outcome.caller_error.empty ())
        outcome.caller_error = "the helper was ended by signal " + std::to_string (WTERMSIG (status));
    }
  else if (outcome.caller_error.empty ())
    outcome.caller_error = "the helper did not exit normally in time";

  /* Not waited for by the helper: the child is ours now. */
  if (call.mode.rfind ("w", 0) != 0 && outcome.code == 0 && outcome.record_bytes == sizeof record
      && outcome.value > 0)
    {
      // This must follow the helper's end, since only then does the child pass to us as subreaper
      // and become ours to wait for. A child ended by signal 15 is stored as 143.
      if (wait_with_time_out ((pid_t) outcome.value, status, deadline))
        outcome.child_status = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
      else
        outcome.caller_error = "the child was not collected";
    }

  outcome.helper_stderr = read_file (outcome.dir + "/stderr");
  outcome.probe = read_probe_report (outcome.dir + "/probe-report");
  return outcome;
}
