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
#include "gutil.h"
#include "quote-child-argument.h"

#include <string.h>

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
  /* The UTF-8 copy of every entry, for the tests and numbers of the
   * control entries.  An entry without a UTF-8 form is null, and a child
   * argument may be one, so this is no string vector that g_strfreev could
   * free: each of the argc entries is held on its own. */
  std::vector<g_text> utf8_argv;
  bool separate_argv0 = false;
  int report_fd = -1;
  int sync_fd = -1;
  int stderr_backup_fd = -1;
  int highest_fd = 2;
  g_ref<GHashTable> descriptor_map;
};

/* The command line comes from another program, so a broken rule is not a
 * bug of ours to abort on: say which rule, in the form of a GLib assertion
 * message, send no record, and end.  The rule's text is fixed, whatever
 * the code that checks it looks like. */
[[noreturn]] void invariant_violated (const char *file, int line, const char *condition)
{
  g_printerr ("ERROR:%s:%d:%s: assertion failed: (%s)\n", file, line, HELPER_ENTRY_NAME,
              condition);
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
 * descriptor number, as the numbers above a map target of G_MAXINT32 do.
 * A copy to -1 then fails like a copy to any number that cannot be a
 * descriptor. */
int descriptor_number (gint64 n)
{
  if (n > G_MAXINT32)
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

  run.utf8_argv.reserve (argc);
  for (int i = 0; i < argc; i++)
    run.utf8_argv.emplace_back (g_utf16_to_utf8 ((const gunichar2 *) run.wide_argv[i], -1, NULL, NULL, NULL));

  /* Every control entry is read as text; one that cannot be (an unpaired
   * surrogate) cannot be given a meaning. */
  for (int i = ARG_REPORT_FD; i < ARG_COUNT; i++)
    check_invariant (run.utf8_argv[i] != nullptr, control_entry_rules[i], __LINE__);

  const char *report_text = run.utf8_argv[ARG_REPORT_FD].get ();
  run.report_fd = crt_atoi (report_text);
  size_t length = strlen (report_text);
  run.separate_argv0 = length > 0 && report_text[length - 1] == '#';
  run.sync_fd = crt_atoi (run.utf8_argv[ARG_SYNC_FD].get ());
}

/* One standard stream: '-' leaves it, 'z' puts the null device there, a
 * number names the descriptor to copy onto it.  Nothing is closed: a
 * descriptor named here may also be a map source. */
void set_up_stream (const helper_run &run, int entry, int target)
{
  const char *stream_text = run.utf8_argv[entry].get ();
  int fd;
  if (stream_text[0] == '-')
    return;
  if (stream_text[0] == 'z')
    fd = _open ("NUL:", target == 0 ? _O_RDONLY : _O_WRONLY);
  else
    fd = crt_atoi (stream_text);

  /* A failed open arrives here as -1; the copy then reports it. */
  if (fd != target && _dup2 (fd, target) < 0)
    report_failure_and_exit (run.report_fd, REPORT_DESCRIPTOR_FAILED);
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
  if (strcmp (run.utf8_argv[ARG_WORK_DIR].get (), "-") == 0)
    return;
  if (_wchdir (run.wide_argv[ARG_WORK_DIR]) < 0)
    report_failure_and_exit (run.report_fd, REPORT_DIRECTORY_FAILED);
}

void read_map (helper_run &run)
{
  run.descriptor_map = adopt_ref (g_hash_table_new (NULL, NULL));

  std::vector<descriptor_map_entry> entries;
  descriptor_map_violation violation;
  if (!read_descriptor_map (run.utf8_argv[ARG_FD_MAP].get (), entries, violation))
    invariant_violated (violation.file, violation.line, descriptor_map_rule_text (violation.rule));

  /* Later entries for the same target replace earlier ones. */
  for (const descriptor_map_entry &entry : entries)
    {
      run.highest_fd = MAX (run.highest_fd, entry.source);
      run.highest_fd = MAX (run.highest_fd, entry.target);
      g_hash_table_insert (run.descriptor_map.get (), GINT_TO_POINTER (entry.target),
                           GINT_TO_POINTER (entry.source));
    }
}

/* Moves the pipes (and the standard-error backup) just above every
 * descriptor in use, so that no map copy can land on them.  The
 * descriptors copied from stay open; the closing scan or the child's
 * inheritance deals with them like any other.  Returns the first free
 * number above them. */
gint64 move_pipes_above_map (helper_run &run)
{
  int fd = descriptor_number ((gint64) run.highest_fd + 1);
  if (!copy_descriptor (run.report_fd, fd))
    report_failure_and_exit (run.report_fd, REPORT_DESCRIPTOR_FAILED);
  run.report_fd = fd;

  /* From here on failures are told on the moved report pipe. */
  fd = descriptor_number ((gint64) run.highest_fd + 2);
  if (!copy_descriptor (run.sync_fd, fd))
    report_failure_and_exit (run.report_fd, REPORT_DESCRIPTOR_FAILED);
  run.sync_fd = fd;

  if (run.stderr_backup_fd < 0)
    return (gint64) run.highest_fd + 3;

  fd = descriptor_number ((gint64) run.highest_fd + 3);
  if (!copy_descriptor (run.stderr_backup_fd, fd))
    report_failure_and_exit (run.report_fd, REPORT_DESCRIPTOR_FAILED);
  run.stderr_backup_fd = fd;
  return (gint64) run.highest_fd + 4;
}

/* Two passes, so that an entry whose source is another entry's target, or
 * two entries that swap descriptors, come out right: first every source is
 * copied to a fresh number above everything in use, then each copy is
 * placed on its target.  A source 0, 1 or 2 is the stream as set up, and a
 * target 0, 1 or 2 overrides that set-up. */
void apply_map (helper_run &run, gint64 next)
{
  GHashTableIter iter;
  gpointer key, value;

  g_hash_table_iter_init (&iter, run.descriptor_map.get ());
  while (g_hash_table_iter_next (&iter, &key, &value))
    {
      int fd = descriptor_number (next);
      if (!copy_descriptor (GPOINTER_TO_INT (value), fd))
        report_failure_and_exit (run.report_fd, REPORT_DESCRIPTOR_FAILED);
      g_hash_table_iter_replace (&iter, GINT_TO_POINTER (fd));
      next++;
    }

  g_hash_table_iter_init (&iter, run.descriptor_map.get ());
  while (g_hash_table_iter_next (&iter, &key, &value))
    if (!copy_descriptor (GPOINTER_TO_INT (value), GPOINTER_TO_INT (key)))
      report_failure_and_exit (run.report_fd, REPORT_DESCRIPTOR_FAILED);
}

/* The descriptors that the closing scan leaves open: every map target
 * (the keys of the map) and the helper's own.  The first-pass copies are
 * values of the map, not keys, so they are not among them. */
bool kept_open (const helper_run &run, int fd)
{
  if (fd == run.report_fd || fd == run.sync_fd || fd == run.stderr_backup_fd)
    return true;
  return g_hash_table_contains (run.descriptor_map.get (), GINT_TO_POINTER (fd));
}

/* Closes what the child is not to inherit: every descriptor from 3 to 999
 * that is not kept open. */
void close_other_descriptors (const helper_run &run)
{
  /* Probing a descriptor that is not open must merely fail. */
  invalid_parameter_handler_state invalid_parameter_state;
  suspend_invalid_parameter_handler (&invalid_parameter_state);
  if (run.utf8_argv[ARG_CLOSE_OTHERS].get ()[0] == 'y')
    for (int fd = CLOSE_SCAN_FIRST; fd < CLOSE_SCAN_END; fd++)
      if (!kept_open (run, fd) && _get_osfhandle (fd) != -1)
        _close (fd);
  resume_invalid_parameter_handler (&invalid_parameter_state);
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
  std::vector<g_unique<WCHAR>> quoted;
  std::vector<const WCHAR *> quoted_argv;

  if (run.argc <= ARG_EXECUTABLE)
    {
      /* No program named: nothing to start. */
      start_errno = EINVAL;
    }
  else
    {
      /* With separate_argv0 the child's argv[0] need not be the program. */
      int argv_start = run.separate_argv0 ? ARG_COUNT + 1 : ARG_COUNT;
      for (int j = argv_start; j < run.argc; j++)
        {
          quoted.emplace_back (quote_child_argument (run.wide_argv[j]));
          quoted_argv.push_back (quoted.back ().get ());
        }
      quoted_argv.push_back (NULL);

      int mode = run.utf8_argv[ARG_SPAWN_MODE].get ()[0] == 'w' ? P_WAIT : P_NOWAIT;
      if (run.utf8_argv[ARG_SEARCH_PATH].get ()[0] == 'y')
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
  set_up_stream (run, ARG_INPUT_STREAM, 0);
  set_up_stream (run, ARG_OUTPUT_STREAM, 1);
  back_up_standard_error (run);
  run.highest_fd = MAX (MAX (2, run.report_fd), MAX (run.sync_fd, run.stderr_backup_fd));
  set_up_stream (run, ARG_ERROR_STREAM, 2);
  change_directory (run);
  read_map (run);
  gint64 next = move_pipes_above_map (run);
  apply_map (run, next);
  close_other_descriptors (run);
  reopen_own_descriptors (run);
  launch_child (run);
  /* run's holders give back the command line, its UTF-8 copies and the
   * map as the entry returns. */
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
