/* The spawn helper: started by GLib's process-spawning code to start one
 * child on its behalf.
 *
 * The command line holds eleven control entries, then the program and the
 * child's argument vector.  The helper puts the child's standard streams,
 * working directory and descriptors in place inside its own process, starts
 * the child, which inherits them, sends one 16-byte record on the report
 * pipe and, after a start, waits for one byte on the synchronisation pipe.
 *
 * Built twice: launchling-helper with the entry WinMain (no console) and
 * launchling-helper-console with main. */
#include "win32-spawn.h"

#include "descriptor-map.h"
#include "helper-holders.h"
#include "helper-text.h"
#include "quote-child-argument.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#ifdef LAUNCHLING_HELPER_CONSOLE
#define HELPER_ENTRY_NAME "main"
#else
#define HELPER_ENTRY_NAME "WinMain"
#endif

namespace {

/* Positions in the helper's command line. */
enum
{
  ARG_REPORT_FD = 1,
  ARG_SYNC_FD,
  ARG_INPUT_STREAM,
  ARG_OUTPUT_STREAM,
  ARG_ERROR_STREAM,
  ARG_WORK_DIR,
  ARG_CLOSE_OTHERS,
  ARG_SEARCH_PATH,
  ARG_SPAWN_MODE,
  ARG_FD_MAP,
  ARG_EXECUTABLE,
  ARG_COUNT = ARG_EXECUTABLE
};

/* The rule that each control entry has a UTF-8 form, as a diagnostic
 * names it. */
const char *const control_entry_rules[ARG_COUNT] = {
  "utf8_argv[0] != NULL",
  "utf8_argv[ARG_REPORT_FD] != NULL",
  "utf8_argv[ARG_SYNC_FD] != NULL",
  "utf8_argv[ARG_INPUT_STREAM] != NULL",
  "utf8_argv[ARG_OUTPUT_STREAM] != NULL",
  "utf8_argv[ARG_ERROR_STREAM] != NULL",
  "utf8_argv[ARG_WORK_DIR] != NULL",
  "utf8_argv[ARG_CLOSE_OTHERS] != NULL",
  "utf8_argv[ARG_SEARCH_PATH] != NULL",
  "utf8_argv[ARG_SPAWN_MODE] != NULL",
  "utf8_argv[ARG_FD_MAP] != NULL",
};

enum report_code : int64_t
{
  REPORT_OK = 0,
  REPORT_DIRECTORY_FAILED = 1,
  REPORT_START_FAILED = 2,
  REPORT_START_NOT_FOUND = 3,
  REPORT_DESCRIPTOR_FAILED = 4,
};

/* What the caller reads from the report pipe: the code, then the start
 * call's result or errno, in the machine's byte order. */
struct report_record
{
  int64_t code;
  int64_t value;
};
static_assert (sizeof (report_record) == 16, "the caller reads exactly 16 bytes");
static_assert (std::is_trivially_copyable_v<report_record>);

/* Descriptors are closed from here up to, not including, this bound. */
constexpr int CLOSE_SCAN_FIRST = 3;
constexpr int CLOSE_SCAN_END = 1000;

struct helper_run
{
  wide_argv_block wide_argv;
  int argc = 0;
  /* The UTF-8 copies of the control entries (1 to 10), for their tests and
   * numbers; the program and the child's arguments are used only in
   * UTF-16. */
  std::string utf8_argv[ARG_COUNT];
  bool separate_argv0 = false;
  int report_fd = -1;
  int sync_fd = -1;
  int stderr_backup_fd = -1;
  int highest_fd = 2;
  /* The pipes as the caller gave them, which the child must not get. */
  int original_report_fd = -1;
  int original_sync_fd = -1;
  descriptor_map map;
};

/* The command line comes from another program, so a broken rule is not a
 * bug of ours to abort on: say which rule, in the form of a GLib assertion
 * message, send no record, and end.  The rule's text is fixed, whatever
 * the code that checks it looks like. */
[[noreturn]] void invariant_violated (const char *file, int line, const char *condition)
{
  fprintf (stderr, "ERROR:%s:%d:%s: assertion failed: (%s)\n", file, line, HELPER_ENTRY_NAME,
           condition);
  fflush (stderr);
  _exit (1);
}

void check_invariant (bool condition, const char *rule_text, int line)
{
  if (!condition)
    invariant_violated (__FILE__, line, rule_text);
}

/* One write, so that the caller never sees half a record: 16 bytes on a
 * pipe arrive whole or not at all. */
void write_report (int fd, int64_t code, int64_t value)
{
  report_record record = { code, value };
  _write (fd, &record, sizeof record);
}

[[noreturn]] void report_failure_and_exit (int fd, int64_t code)
{
  write_report (fd, code, errno);
  _exit (1);
}

/* n as a descriptor number, or -1 (errno EBADF) when it lies beyond every
 * descriptor number, as the numbers above a map target of INT32_MAX do.
 * A copy to -1 then fails like a copy to any number that cannot be a
 * descriptor. */
int descriptor_number (int64_t n)
{
  if (n > INT32_MAX)
    {
      errno = EBADF;
      return -1;
    }
  return (int) n;
}

/* Copies fd to the number wanted unless it is there already; false with
 * errno on failure. */
bool copy_descriptor (int fd, int wanted)
{
  if (wanted < 0)
    {
      errno = EBADF;
      return false;
    }
  return fd == wanted || _dup2 (fd, wanted) >= 0;
}

void read_command_line (helper_run &run)
{
  /* The entry's parameters are not used: the narrow command line would have
   * gone through a code page, the wide one reaches the child unchanged. */
  run.wide_argv.reset (CommandLineToArgvW (GetCommandLineW (), &run.argc));
  check_invariant (run.wide_argv != nullptr, "wide_argv != NULL", __LINE__);
  int argc = run.argc;
  check_invariant (argc >= ARG_COUNT, "argc >= ARG_COUNT", __LINE__);

  /* Every control entry is read as text; one that cannot be (an unpaired
   * surrogate) cannot be given a meaning. */
  for (int i = ARG_REPORT_FD; i < ARG_COUNT; i++)
    {
      std::optional<std::string> text = utf8_from_wide (run.wide_argv[i]);
      check_invariant (text.has_value (), control_entry_rules[i], __LINE__);
      run.utf8_argv[i] = std::move (*text);
    }

  const std::string &report_text = run.utf8_argv[ARG_REPORT_FD];
  run.report_fd = crt_atoi (report_text.c_str ());
  run.separate_argv0 = !report_text.empty () && report_text.back () == '#';
  run.sync_fd = crt_atoi (run.utf8_argv[ARG_SYNC_FD].c_str ());
}

/* One standard stream: '-' leaves it, 'z' puts the null device there, a
 * number names the descriptor to copy onto it.  A descriptor named by
 * number stays open: it may also be a map source. */
void set_up_stream (const helper_run &run, int entry, int target)
{
  const char *stream_text = run.utf8_argv[entry].c_str ();
  bool null_device = stream_text[0] == 'z';
  int fd;
  if (stream_text[0] == '-')
    return;
  if (null_device)
    fd = _open ("NUL:", target == 0 ? _O_RDONLY : _O_WRONLY);
  else
    fd = crt_atoi (stream_text);

  /* A failed open arrives here as -1; the copy then reports it. */
  if (fd == target)
    return;
  if (_dup2 (fd, target) < 0)
    report_failure_and_exit (run.report_fd, REPORT_DESCRIPTOR_FAILED);

  /* The null device's own descriptor goes at once.  It was opened on the
   * lowest free number, which need not lie below the numbers the pipes
   * move to: without a standard-error backup the report pipe can move
   * onto it, and closing it later would close the report pipe. */
  if (null_device)
    _close (fd);
}

/* Keeps the helper's own standard error, to give it back after the start.
 * The copy must not reach the child. */
void back_up_standard_error (helper_run &run)
{
  run.stderr_backup_fd = -1;
  if (_fileno (stderr) != 2)
    return;
  run.stderr_backup_fd = reopen_without_inheritance (_dup (2), _O_WRONLY, 0);
  if (run.stderr_backup_fd == -1)
    report_failure_and_exit (run.report_fd, REPORT_DESCRIPTOR_FAILED);
}

void change_directory (const helper_run &run)
{
  if (run.utf8_argv[ARG_WORK_DIR] == "-")
    return;
  if (_wchdir (run.wide_argv[ARG_WORK_DIR]) < 0)
    report_failure_and_exit (run.report_fd, REPORT_DIRECTORY_FAILED);
}

void read_map (helper_run &run)
{
  std::vector<descriptor_map_entry> entries;
  descriptor_map_violation violation;
  if (!read_descriptor_map (run.utf8_argv[ARG_FD_MAP].c_str (), entries, violation))
    invariant_violated (violation.file, violation.line, descriptor_map_rule_text (violation.rule));

  for (const descriptor_map_entry &entry : entries)
    {
      run.highest_fd = std::max ({ run.highest_fd, entry.source, entry.target });
      descriptor_map_insert (run.map, entry);
    }
}

/* Moves the pipes (and the standard-error backup) just above every
 * descriptor in use, so that no map copy can land on them.  Returns the
 * first free number above them. */
int64_t move_pipes_above_map (helper_run &run)
{
  run.original_report_fd = run.report_fd;
  run.original_sync_fd = run.sync_fd;

  int fd = descriptor_number ((int64_t) run.highest_fd + 1);
  if (!copy_descriptor (run.report_fd, fd))
    report_failure_and_exit (run.report_fd, REPORT_DESCRIPTOR_FAILED);
  run.report_fd = fd;

  /* From here on failures are told on the moved report pipe. */
  fd = descriptor_number ((int64_t) run.highest_fd + 2);
  if (!copy_descriptor (run.sync_fd, fd))
    report_failure_and_exit (run.report_fd, REPORT_DESCRIPTOR_FAILED);
  run.sync_fd = fd;

  if (run.stderr_backup_fd < 0)
    return (int64_t) run.highest_fd + 3;

  /* The backup as made is not inherited and may stay open; its move is
   * opened again without inheritance below. */
  fd = descriptor_number ((int64_t) run.highest_fd + 3);
  if (!copy_descriptor (run.stderr_backup_fd, fd))
    report_failure_and_exit (run.report_fd, REPORT_DESCRIPTOR_FAILED);
  run.stderr_backup_fd = fd;
  return (int64_t) run.highest_fd + 4;
}

/* The pipes as the caller gave them would otherwise reach the child,
 * whether the others are closed or not (a child could write into the
 * caller's report pipe), so each is closed once moved.  Not a number that
 * a move reused, nor one that belongs to the child: a standard stream, a
 * map source, or a number the map puts something on. */
void close_own_originals (const helper_run &run)
{
  for (int fd : { run.original_report_fd, run.original_sync_fd })
    if (fd > 2 && fd != run.report_fd && fd != run.sync_fd && fd != run.stderr_backup_fd
        && !descriptor_map_has_source (run.map, fd) && !descriptor_map_has_target (run.map, fd))
      _close (fd);
}

/* Two passes, so that an entry whose source is another entry's target, or
 * two entries that swap descriptors, come out right: first every source is
 * copied to a fresh number above everything in use, in the order of the
 * map, then each copy is placed on its target.  A source 0, 1 or 2 is the
 * stream as set up, and a target 0, 1 or 2 overrides that set-up.  The
 * copies are closed again: they lie above every target, also from 1000 up
 * where the closing scan does not reach, and the child is to find only the
 * targets. */
void apply_map (helper_run &run, int64_t next)
{
  std::vector<descriptor_map_entry> &entries = run.map.entries;
  std::vector<int> copies;
  copies.reserve (entries.size ());

  for (const descriptor_map_entry &entry : entries)
    {
      int fd = descriptor_number (next);
      if (!copy_descriptor (entry.source, fd))
        report_failure_and_exit (run.report_fd, REPORT_DESCRIPTOR_FAILED);
      copies.push_back (fd);
      next++;
    }

  for (size_t i = 0; i < entries.size (); i++)
    if (!copy_descriptor (copies[i], entries[i].target))
      report_failure_and_exit (run.report_fd, REPORT_DESCRIPTOR_FAILED);

  for (int fd : copies)
    if (!descriptor_map_has_target (run.map, fd))
      _close (fd);
}

/* The descriptors that the closing scan leaves open: every map target and
 * the helper's own. */
bool kept_open (const helper_run &run, int fd)
{
  if (fd == run.report_fd || fd == run.sync_fd || fd == run.stderr_backup_fd)
    return true;
  return descriptor_map_has_target (run.map, fd);
}

/* Closes what the child is not to inherit: every descriptor from 3 to 999
 * that is not kept open.  A descriptor that is not open merely fails the
 * probe: the invalid-parameter handling is suspended for the whole
 * set-up. */
void close_other_descriptors (const helper_run &run)
{
  if (run.utf8_argv[ARG_CLOSE_OTHERS][0] == 'y')
    for (int fd = CLOSE_SCAN_FIRST; fd < CLOSE_SCAN_END; fd++)
      if (!kept_open (run, fd) && _get_osfhandle (fd) != -1)
        _close (fd);
}

/* The helper's own descriptors must not reach the child.  The moves above
 * made inheritable copies, the backup's included, so all three are opened
 * again without inheritance. */
void reopen_own_descriptors (helper_run &run)
{
  /* A failed re-open leaves the descriptor as it was: the failure can
   * still be told on it. */
  int reopened = reopen_without_inheritance (run.report_fd, _O_WRONLY, 0);
  if (reopened == -1)
    report_failure_and_exit (run.report_fd, REPORT_DESCRIPTOR_FAILED);
  run.report_fd = reopened;

  run.sync_fd = reopen_without_inheritance (run.sync_fd, _O_RDONLY, 0);
  if (run.sync_fd == -1)
    report_failure_and_exit (run.report_fd, REPORT_DESCRIPTOR_FAILED);
  if (run.stderr_backup_fd >= 0)
    {
      run.stderr_backup_fd = reopen_without_inheritance (run.stderr_backup_fd, _O_WRONLY, 0);
      if (run.stderr_backup_fd == -1)
        report_failure_and_exit (run.report_fd, REPORT_DESCRIPTOR_FAILED);
    }
}

/* Starts the child, tells the caller and waits for its answer.  Returns
 * only after a start; a failure ends the run. */
void launch_child (helper_run &run)
{
  intptr_t result = -1;
  int start_errno;
  /* The protected arguments, and the null-terminated vector of them that
   * the start call takes. */
  std::vector<wide_string> quoted;
  std::vector<const WCHAR *> quoted_argv;
  /* With separate_argv0 the child's argv[0] need not be the program.
   * argv[0] is read by a rule of its own, which cannot carry every text. */
  int argv_start = run.separate_argv0 ? ARG_COUNT + 1 : ARG_COUNT;
  bool argv0_carried = true;
  for (int j = argv_start; j < run.argc; j++)
    {
      if (j == argv_start)
        {
          quoted.push_back (quote_child_argv0 (run.wide_argv[j]));
          argv0_carried = quoted.back () != nullptr;
        }
      else
        quoted.push_back (quote_child_argument (run.wide_argv[j]));
      quoted_argv.push_back (quoted.back ().get ());
    }
  quoted_argv.push_back (nullptr);

  if (run.argc <= ARG_EXECUTABLE || !argv0_carried)
    {
      /* No program named, or an argv[0] that the child would not receive
       * as given: nothing to start. */
      start_errno = EINVAL;
    }
  else
    {
      int mode = run.utf8_argv[ARG_SPAWN_MODE][0] == 'w' ? P_WAIT : P_NOWAIT;
      if (run.utf8_argv[ARG_SEARCH_PATH][0] == 'y')
        result = _wspawnvp (mode, run.wide_argv[ARG_EXECUTABLE], quoted_argv.data ());
      else
        result = _wspawnv (mode, run.wide_argv[ARG_EXECUTABLE], quoted_argv.data ());
      start_errno = errno;
    }

  /* The helper's own standard error again, for anything it says from now. */
  if (run.stderr_backup_fd >= 0)
    _dup2 (run.stderr_backup_fd, 2);

  if (result == -1 && start_errno != 0)
    {
      /* Send the start call's errno, not one the restore may have left. */
      errno = start_errno;
      report_failure_and_exit (run.report_fd,
                               start_errno == ENOENT ? REPORT_START_NOT_FOUND : REPORT_START_FAILED);
    }

  write_report (run.report_fd, REPORT_OK, result);

  /* The caller answers once it has the record.  A byte, end of file or an
   * error all mean the same: the caller is done with the helper. */
  char buffer;
  _read (run.sync_fd, &buffer, 1);
}

int run_helper (void)
{
  helper_run run;

  read_command_line (run);

  /* The descriptor numbers and the child's vector come from another
   * program: a runtime call given a descriptor that is not open, or
   * arguments it refuses, must merely fail, and be reported, where the
   * Windows runtime's default handling would end the process on the spot. */
  invalid_parameter_handler_state invalid_parameter_state;
  suspend_invalid_parameter_handler (&invalid_parameter_state);
  set_up_stream (run, ARG_INPUT_STREAM, 0);
  set_up_stream (run, ARG_OUTPUT_STREAM, 1);
  back_up_standard_error (run);
  run.highest_fd = std::max ({ 2, run.report_fd, run.sync_fd, run.stderr_backup_fd });
  set_up_stream (run, ARG_ERROR_STREAM, 2);
  change_directory (run);
  read_map (run);
  int64_t next = move_pipes_above_map (run);
  close_own_originals (run);
  apply_map (run, next);
  close_other_descriptors (run);
  reopen_own_descriptors (run);
  launch_child (run);
  resume_invalid_parameter_handler (&invalid_parameter_state);
  /* run's holders give back the command line as the entry returns. */
  return 0;
}

}

#ifdef LAUNCHLING_HELPER_CONSOLE
int main (int argc, char **argv)
{
  (void) argc;
  (void) argv;
  return run_helper ();
}
#else
int WINAPI WinMain (HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show)
{
  (void) instance;
  (void) previous;
  (void) command_line;
  (void) show;
  return run_helper ();
}
#endif
