/* The spawn helpers on Windows (run under Wine by CTest): the caller plays
 * GLib's spawn code, the probe says what the child really received, as
 * the C runtime split its command line and as CommandLineToArgvW does, and
 * which C runtime descriptors it has.
 *
 *   test-windows-helpers GROUP CONSOLE-HELPER GUI-HELPER PROBE
 *
 * Paths may be given as POSIX paths; they are read as paths on Wine's
 * drive Z:, the root of the POSIX file system.  Prints one line per failed
 * check and ends with 0 only when every check of the group held. */
#include "command-line-cases.h"
#include "helper-text.h"
#include "windows-caller.h"
#include "windows-text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

namespace {

int failures = 0;
std::string context;

/* Built by appending: GCC 12 warns falsely (-Wrestrict) about some sums
 * of strings. */
std::string show (const std::string &text)
{
  std::string shown = "\"";
  shown += escaped (text);
  shown += '"';
  return shown;
}

std::string show (int64_t value)
{
  return std::to_string (value);
}

std::string show (const std::vector<std::string> &values)
{
  std::string text = "{";
  for (const std::string &value : values)
    {
      text += ' ';
      text += show (value);
    }
  text += " }";
  return text;
}

std::string show (const std::map<int, std::string> &values)
{
  std::string text = "{";
  for (const auto &[fd, value] : values)
    {
      text += ' ';
      text += std::to_string (fd);
      text += '=';
      text += value;
    }
  text += " }";
  return text;
}

template <typename T> void expect_eq (const T &got, const T &expected, const std::string &what)
{
  if (got == expected)
    return;
  failures++;
  printf ("FAIL %s: %s\n  got      %s\n  expected %s\n", context.c_str (), what.c_str (),
          show (got).c_str (), show (expected).c_str ());
}

void expect (bool condition, const std::string &what)
{
  if (condition)
    return;
  failures++;
  printf ("FAIL %s: %s\n", context.c_str (), what.c_str ());
}

std::string describe (const helper_outcome &outcome)
{
  std::string text = "record " + std::to_string (outcome.record_bytes) + " bytes, code "
                     + std::to_string (outcome.code) + ", value " + std::to_string (outcome.value);
  if (outcome.record_bytes == 16 && outcome.code != 0)
    text += std::string (" (") + strerror ((int) outcome.value) + ")";
  text += ", helper status "
          + (outcome.helper_status ? std::to_string (*outcome.helper_status) : "none");
  if (!outcome.caller_error.empty ())
    text += ", caller: " + outcome.caller_error;
  text += std::string (", child ") + (outcome.probe.ran ? "ran" : "did not run");
  if (outcome.child_status)
    text += ", child status " + std::to_string (*outcome.child_status);
  if (!outcome.helper_stderr.empty ())
    text += ", helper stderr: " + outcome.helper_stderr;
  /* Wine's own reasons: a failed start reaches the helper only as an
   * errno, often EINVAL, which Wine gives for any failure it has no
   * mapping for. */
  if (!outcome.wine_messages.empty ())
    {
      text += "\n  Wine said meanwhile:";
      std::istringstream lines (outcome.wine_messages);
      std::string line;
      while (std::getline (lines, line))
        text += "\n    " + line;
    }
  return text;
}

bool expect_started (const helper_outcome &outcome)
{
  bool started = outcome.record_bytes == 16 && outcome.code == 0 && outcome.helper_status == 0u
                 && outcome.probe.ran;
  if (started)
    return true;
  std::string what = "a start: " + describe (outcome);
  /* A start call's error reaches the record only as an errno. */
  if (outcome.record_bytes == 16 && outcome.code == 2 && !outcome.program.empty ())
    what += "\n  the caller's own start of the program now: " + try_own_start (outcome.program);
  expect (false, what);
  return false;
}

void expect_failure_record (const helper_outcome &outcome, int64_t code, int64_t value)
{
  expect (outcome.record_bytes == 16 && outcome.code == code && outcome.value == value
              && outcome.helper_status == 1u && !outcome.probe.ran,
          "record " + std::to_string (code) + " " + std::to_string (value) + ": "
              + describe (outcome));
}

const std::wstring *const both_helpers[] = { &console_helper_path, &gui_helper_path };

std::string helper_name (const std::wstring &helper)
{
  return &helper == &gui_helper_path ? "launchling-helper" : "launchling-helper-console";
}

helper_call probe_call (const std::wstring &helper)
{
  helper_call call;
  call.helper = helper;
  call.child = { probe_path };
  return call;
}

std::vector<std::string> utf8_all (const std::vector<std::wstring> &texts)
{
  std::vector<std::string> out;
  for (const std::wstring &text : texts)
    out.push_back (utf8 (text));
  return out;
}

/* The helpers read their numbers as the UCRT's atoi does; they are linked
 * with the UCRT, so both must agree (the older msvcrt wraps instead). */
void numbers ()
{
  for (const char *text : { "5", "5#", "", "z", " \t7", "+4", "-3", "12abc", "2147483647",
                            "-2147483648", "2147483648", "4294967299", "4294967299#",
                            "99999999999999999999", "-2147483649", "-4294967293" })
    {
      context = std::string ("atoi ") + show (text);
      errno = 0;
      int runtime = atoi (text);
      int runtime_errno = errno;
      errno = 0;
      expect_eq ((int64_t) crt_atoi (text), (int64_t) runtime, "value");
      expect_eq ((int64_t) errno, (int64_t) runtime_errno, "errno");
    }
}

/* The child's command line as the runtime builds it from a vector of one:
 * the line itself.  The probe splits it both ways. */
void splitting ()
{
  std::wstring dir = make_run_directory ();
  std::wstring report_path = dir + L"\\probe-report";
  SetEnvironmentVariableW (L"PROBE_OUTPUT", report_path.c_str ());
  bool wine = running_under_wine ();
  for (const command_line_case &c : command_line_cases ())
    {
      context = "line " + show (c.line);
      std::wstring line = wide (c.line);
      const wchar_t *argv[] = { line.c_str (), nullptr };
      expect_eq ((int64_t) _wspawnv (P_WAIT, probe_path.c_str (), argv), (int64_t) 0, "probe status");
      probe_report report = read_probe_report (report_path);
      DeleteFileW (report_path.c_str ());
      expect_eq (report.line, std::string (c.line), "command line");
      expect_eq (report.shell, c.shell32, "CommandLineToArgvW");
      if (wine && c.wine_differs != nullptr)
        {
          context += " (Wine: " + std::string (c.wine_differs) + ")";
          expect_eq (report.crt, c.wine_ucrt, "C runtime");
        }
      else
        expect_eq (report.crt, c.ucrt, "C runtime");
    }
  SetEnvironmentVariableW (L"PROBE_OUTPUT", nullptr);
  remove_run_directory (dir);
}

/* Arguments that a careless protection loses or changes on the way. */
const std::vector<std::wstring> awkward_arguments = {
  L"plain", L"two words", L"tab\there", L"", L"\"", L"\"\"", L"\\", L"\\\\", L"a\\\"b",
  L"a\\\\\"b", L"end\\", L"end with space\\", L"end with space\\\\", L"three\\\\\\\"quote",
  L"\" leading quote", L"mid \"quoted part\" end", L"line\nfeed", L"vertical\vtab",
  L"ünï cødé 漢字 😀", L"C:\\my dir\\", L"C:\\my dir\\file", L"", L"-",
};

void arguments ()
{
  for (const std::wstring *helper : both_helpers)
    for (bool separate_argv0 : { false, true })
      {
        context = helper_name (*helper) + (separate_argv0 ? " with" : " without") + " separate argv0";
        helper_call call = probe_call (*helper);
        call.separate_argv0 = separate_argv0;
        std::vector<std::wstring> expected = { separate_argv0 ? L"probe argv0" : probe_path };
        if (separate_argv0)
          call.child.push_back (expected[0]);
        call.child.insert (call.child.end (), awkward_arguments.begin (), awkward_arguments.end ());
        expected.insert (expected.end (), awkward_arguments.begin (), awkward_arguments.end ());

        helper_outcome outcome = call_helper (call);
        if (!expect_started (outcome))
          continue;
        expect_eq (outcome.probe.crt, utf8_all (expected), "C runtime");
        expect_eq (outcome.probe.shell, utf8_all (expected), "CommandLineToArgvW");
      }
}

/* argv[0] is read without backslash rules: it arrives as given, a trailing
 * backslash included, and a quote in it is refused. */
void argv0 ()
{
  bool wine = running_under_wine ();
  for (const std::wstring *helper : both_helpers)
    {
      for (const wchar_t *given : { L"a b\\", L"C:\\my dir\\", L"", L"ünï\tcødé", L"plain" })
        {
          context = helper_name (*helper) + " argv[0] " + show (utf8 (given));
          helper_call call = probe_call (*helper);
          call.separate_argv0 = true;
          call.child = { probe_path, given, L"next" };
          helper_outcome outcome = call_helper (call);
          if (!expect_started (outcome))
            continue;
          std::vector<std::string> expected = { utf8 (given), "next" };
          expect_eq (outcome.probe.shell, expected, "CommandLineToArgvW");
          /* Wine's runtime reads a backslash before the closing quote of
           * argv[0] as an escape, which Windows's does not. */
          bool wine_differs = wine && !std::wstring (given).empty () && std::wstring (given).back () == L'\\';
          if (!wine_differs)
            expect_eq (outcome.probe.crt, expected, "C runtime");
        }

      /* Nothing after the program: the child gets its program as argv[0]
       * (Wine's runtime makes the command line of the program's name). */
      context = helper_name (*helper) + " no argv[0]";
      helper_call call = probe_call (*helper);
      call.separate_argv0 = true;
      helper_outcome outcome = call_helper (call);
      if (expect_started (outcome))
        expect_eq (outcome.probe.crt, utf8_all ({ probe_path }), "C runtime");

      for (const wchar_t *given : { L"a\"b", L"\"", L"end\\\"" })
        {
          context = helper_name (*helper) + " argv[0] " + show (utf8 (given));
          helper_call call = probe_call (*helper);
          call.separate_argv0 = true;
          call.child = { probe_path, given, L"next" };
          expect_failure_record (call_helper (call), 2, EINVAL);
        }
    }
}

struct descriptor_case
{
  const char *name;
  std::map<int, std::wstring> files;
  const wchar_t *input, *output, *error, *close_others, *fd_map;
  std::map<int, std::string> expected;
};

std::map<int, std::string> with_streams (std::map<int, std::string> extra,
                                         const char *input = "stdin")
{
  extra.emplace (0, input);
  extra.emplace (1, "stdout");
  extra.emplace (2, "stderr");
  return extra;
}

void descriptors ()
{
  const std::map<int, std::wstring> three_four = { { 3, L"three" }, { 4, L"four" } };
  const std::map<int, std::wstring> hygiene = { { 3, L"three" }, { 4, L"four" }, { 1200, L"above" } };
  const descriptor_case cases[] = {
    { "null streams", {}, L"z", L"z", L"z", L"y", L"-",
      { { 0, "char" }, { 1, "char" }, { 2, "char" } } },
    { "numbered streams", { { 3, L"three" }, { 4, L"four" }, { 5, L"five" } }, L"3", L"4", L"5",
      L"y", L"-", { { 0, "three" }, { 1, "four" }, { 2, "five" } } },
    { "one source, two targets", three_four, L"-", L"-", L"-", L"y", L"3:5,4:5",
      with_streams ({ { 5, "four" } }) },
    { "swap", three_four, L"-", L"-", L"-", L"y", L"3:4,4:3",
      with_streams ({ { 3, "four" }, { 4, "three" } }) },
    { "empty target", { { 5, L"five" } }, L"-", L"-", L"-", L"y", L"5:",
      with_streams ({ { 0, "five" } }) },
    { "map overrides the error stream", { { 7, L"seven" } }, L"-", L"-", L"z", L"y", L"7:2",
      { { 0, "stdin" }, { 1, "stdout" }, { 2, "seven" } } },
    /* The caller's descriptors besides the pipes (report 6, sync 8): with
     * the others closed only the map targets and what lies from 1000 up;
     * left open, the caller's too, but never what the helper has for
     * itself: the pipes and the null device (5) as given, the first-pass
     * copies (also from 1000 up), the moved pipes, the backup. */
    { "closed, map 3:10", hygiene, L"z", L"-", L"-", L"y", L"3:10",
      with_streams ({ { 10, "three" }, { 1200, "above" } }, "char") },
    { "closed, map 3:10,4:1100", hygiene, L"z", L"-", L"-", L"y", L"3:10,4:1100",
      with_streams ({ { 10, "three" }, { 1100, "four" }, { 1200, "above" } }, "char") },
    { "open, map 3:10", hygiene, L"z", L"-", L"-", L"n", L"3:10",
      with_streams ({ { 3, "three" }, { 4, "four" }, { 10, "three" }, { 1200, "above" } }, "char") },
    { "open, map 3:10,4:1100", hygiene, L"z", L"-", L"-", L"n", L"3:10,4:1100",
      with_streams ({ { 3, "three" }, { 4, "four" }, { 10, "three" }, { 1100, "four" },
                      { 1200, "above" } }, "char") },
    /* A pipe as given that is a map source, a null device's number that is
     * a map target: they belong to the child. */
    { "open, the report pipe a source", hygiene, L"z", L"-", L"-", L"n", L"6:20,3:5",
      with_streams ({ { 3, "three" }, { 4, "four" }, { 5, "three" }, { 6, "pipe" }, { 20, "pipe" },
                      { 1200, "above" } }, "char") },
  };
  for (const std::wstring *helper : both_helpers)
    for (const descriptor_case &c : cases)
      for (const wchar_t *mode : { L"w", L"n" })
        {
          context = helper_name (*helper) + ", " + c.name + ", mode " + utf8 (mode);
          helper_call call = probe_call (*helper);
          call.files = c.files;
          call.input = c.input;
          call.output = c.output;
          call.error = c.error;
          call.close_others = c.close_others;
          call.fd_map = c.fd_map;
          call.mode = mode;
          helper_outcome outcome = call_helper (call);
          if (expect_started (outcome))
            expect_eq (outcome.probe.fds, c.expected, "the child's descriptors");
        }
}

/* A helper started without a standard error (the usual state of the GUI
 * helper under a parent with no console) or without any of the three
 * streams has no backup of its standard error, so the pipes move just
 * above the caller's (3 and 4, as GLib gives them), where the null device
 * opened for a stream may lie.  The child gets what it was given and the
 * null device where asked, and never the pipes. */
void missing_streams ()
{
  for (const std::wstring *helper : both_helpers)
    for (bool all : { false, true })
      for (int stream : { 0, 1, 2 })
        for (const wchar_t *close_others : { L"y", L"n" })
          {
            context = helper_name (*helper) + (all ? ", no standard streams" : ", no standard error")
                      + ", stream " + std::to_string (stream) + " z, close others "
                      + utf8 (close_others);
            helper_call call = probe_call (*helper);
            call.report_fd = 3;
            call.sync_fd = 4;
            call.no_stderr = !all;
            call.no_standard_streams = all;
            (stream == 0 ? call.input : stream == 1 ? call.output : call.error) = L"z";
            call.close_others = close_others;
            std::map<int, std::string> expected;
            if (!all)
              expected = { { 0, "stdin" }, { 1, "stdout" } };
            expected[stream] = "char";
            helper_outcome outcome = call_helper (call);
            if (expect_started (outcome))
              expect_eq (outcome.probe.fds, expected, "the child's descriptors");
          }
}

void modes ()
{
  for (const std::wstring *helper : both_helpers)
    {
      context = helper_name (*helper) + " waiting";
      helper_call call = probe_call (*helper);
      call.environment[L"PROBE_EXIT"] = L"5";
      helper_outcome outcome = call_helper (call);
      if (expect_started (outcome))
        expect_eq (outcome.value, (int64_t) 5, "the child's status");

      context = helper_name (*helper) + " not waiting";
      call.mode = L"n";
      call.environment[L"PROBE_EXIT"] = L"7";
      outcome = call_helper (call);
      if (expect_started (outcome))
        expect (outcome.child_status == 7u, "the child's own status 7: " + describe (outcome));

      context = helper_name (*helper) + " path search";
      size_t slash = probe_path.find_last_of (L'\\');
      call = probe_call (*helper);
      call.environment[L"PATH"] = L"C:\\nonexistent;" + probe_path.substr (0, slash);
      call.child = { probe_path.substr (slash + 1) };
      call.search_path = L"y";
      expect_started (call_helper (call));
      call.search_path = L"n";
      expect_failure_record (call_helper (call), 3, ENOENT);
      call.search_path = L"y";
      call.child = { L"launchling-no-such-program.exe" };
      expect_failure_record (call_helper (call), 3, ENOENT);

      for (const wchar_t *name : { L"sub dir ünï", L"sub dir\\", L"--" })
        {
          context = helper_name (*helper) + " working directory " + show (utf8 (name));
          call = probe_call (*helper);
          std::wstring plain = name;
          if (plain.back () == L'\\')
            plain.pop_back ();
          call.directories = { plain };
          /* Relative to the run's directory, where the helper starts. */
          call.work_dir = name;
          outcome = call_helper (call);
          if (expect_started (outcome))
            expect_eq (outcome.probe.cwd, utf8 (outcome.dir + L"\\" + plain), "working directory");
        }
    }
}

struct failure_case
{
  const char *name;
  std::function<void (helper_call &)> change;
  int64_t code;
  int64_t value;
};

struct invariant_case
{
  const char *name;
  std::function<void (helper_call &)> change;
  const char *condition;
};

/* Every failure the helper reports, in the order of its steps, and the
 * broken rules that end it without a record. */
void failures_in_step_order ()
{
  std::wstring unpaired = L"bad ";
  unpaired.push_back ((wchar_t) 0xD800);
  const failure_case cases[] = {
    { "standard input not open", [] (helper_call &c) { c.input = L"77"; }, 4, EBADF },
    { "standard error not open", [] (helper_call &c) { c.error = L"77"; }, 4, EBADF },
    { "no such directory", [] (helper_call &c) { c.work_dir = L"C:\\launchling no such dir"; }, 1,
      ENOENT },
    { "the pipes cannot move above the map", [] (helper_call &c) { c.fd_map = L"3:2147483647"; },
      4, EBADF },
    { "a map source not open", [] (helper_call &c) { c.fd_map = L"3:4,-1:5"; }, 4, EBADF },
    { "no such program", [] (helper_call &c) { c.child = { L"C:\\launchling\\no-such.exe" }; }, 3,
      ENOENT },
    { "a quote in argv[0]",
      [] (helper_call &c) {
        c.separate_argv0 = true;
        c.child = { probe_path, L"a\"b" };
      },
      2, EINVAL },
    { "no program entry",
      [] (helper_call &c) {
        c.raw_entries = std::vector<std::wstring>{ L"6", L"8", L"-", L"-", L"-", L"-", L"y", L"n", L"w", L"-" };
      },
      2, EINVAL },
  };
  const invariant_case invariants[] = {
    { "too few entries",
      [] (helper_call &c) { c.raw_entries = std::vector<std::wstring>{ L"6", L"8", L"-", L"-" }; },
      "argc >= ARG_COUNT" },
    { "a map source too large", [] (helper_call &c) { c.fd_map = L"3:4,2147483648:5"; },
      "val <= G_MAXINT32" },
    { "an empty map entry", [] (helper_call &c) { c.fd_map = L"3:4,,5:6"; }, "endptr != fdsv[i]" },
    { "a control entry without UTF-8 form", [&] (helper_call &c) { c.work_dir = unpaired; },
      "utf8_argv[ARG_WORK_DIR] != NULL" },
  };
  for (const std::wstring *helper : both_helpers)
    {
      for (const failure_case &c : cases)
        {
          context = helper_name (*helper) + ": " + c.name;
          helper_call call = probe_call (*helper);
          call.files = { { 3, L"three" }, { 4, L"four" } };
          c.change (call);
          expect_failure_record (call_helper (call), c.code, c.value);
        }
      for (const invariant_case &c : invariants)
        {
          context = helper_name (*helper) + ": " + c.name;
          helper_call call = probe_call (*helper);
          c.change (call);
          helper_outcome outcome = call_helper (call);
          expect (outcome.record_bytes == 0 && outcome.helper_status == 1u && !outcome.probe.ran,
                  "no record, status 1: " + describe (outcome));
          std::string entry = helper == &gui_helper_path ? "WinMain" : "main";
          std::string expected = ":" + entry + ": assertion failed: (" + c.condition + ")";
          expect (outcome.helper_stderr.find (expected) != std::string::npos,
                  "diagnostic " + expected + " in " + show (outcome.helper_stderr));
          /* Named within the source tree, wherever the helper was built. */
          expect (outcome.helper_stderr.rfind ("ERROR:helper/", 0) == 0,
                  "a source file name relative to the tree in " + show (outcome.helper_stderr));
        }
    }
}

/* A POSIX path as Wine sees it, on drive Z:. */
std::wstring windows_path (const wchar_t *path)
{
  std::wstring result = path;
  if (!result.empty () && result[0] == L'/')
    result = L"Z:" + result;
  for (wchar_t &unit : result)
    if (unit == L'/')
      unit = L'\\';
  return result;
}

}

int wmain (int argc, wchar_t **argv)
{
  if (argc != 5)
    {
      fprintf (stderr, "usage: test-windows-helpers GROUP CONSOLE-HELPER GUI-HELPER PROBE\n");
      return 2;
    }
  console_helper_path = windows_path (argv[2]);
  gui_helper_path = windows_path (argv[3]);
  probe_path = windows_path (argv[4]);
  if (const wchar_t *messages = _wgetenv (L"BUSQUILL_WINE_MESSAGES"))
    wine_messages_path = windows_path (messages);

  const std::map<std::wstring, std::function<void ()>> groups = {
    { L"numbers", numbers },       { L"splitting", splitting }, { L"arguments", arguments },
    { L"argv0", argv0 },           { L"descriptors", descriptors },
    { L"missing-streams", missing_streams }, { L"modes", modes },
    { L"failures", failures_in_step_order },
  };
  auto group = groups.find (argv[1]);
  if (group == groups.end ())
    {
      fprintf (stderr, "no test group %ls\n", argv[1]);
      return 2;
    }
  group->second ();
  printf ("%s: %d failed check%s\n", utf8 (argv[1]).c_str (), failures, failures == 1 ? "" : "s");
  return failures == 0 ? 0 : 1;
}
