/* Whole helper runs: the caller plays GLib's spawn code, the probe says
 * what the child really received. */
#include "helper-caller.h"

#include <gtest/gtest.h>

#include "gutil.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include <set>

namespace {

const char *const both_helpers[] = { console_helper_path, gui_helper_path };

helper_call probe_call (const char *helper = console_helper_path)
{
  helper_call call;
  call.helper = helper;
  call.child = { probe_path };
  return call;
}

std::string describe (const helper_outcome &outcome)
{
  std::string text = "record " + std::to_string (outcome.record_bytes) + " bytes, code "
                     + std::to_string (outcome.code) + ", value " + std::to_string (outcome.value)
                     + ", helper status " + std::to_string (outcome.helper_status);
  if (!outcome.caller_error.empty ())
    text += ", caller: " + outcome.caller_error;
  if (!outcome.helper_stderr.empty ())
    text += ", helper stderr: " + outcome.helper_stderr;
  return text;
}

void expect_started (const helper_outcome &outcome)
{
  EXPECT_EQ (outcome.record_bytes, 16u) << describe (outcome);
  EXPECT_EQ (outcome.code, 0) << describe (outcome);
  EXPECT_TRUE (outcome.helper_exited) << describe (outcome);
  EXPECT_EQ (outcome.helper_status, 0) << describe (outcome);
  EXPECT_TRUE (outcome.probe.ran) << describe (outcome);
}

void expect_failure_record (const helper_outcome &outcome, int64_t code, int64_t value)
{
  EXPECT_EQ (outcome.record_bytes, 16u) << describe (outcome);
  EXPECT_EQ (outcome.code, code) << describe (outcome);
  EXPECT_EQ (outcome.value, value) << describe (outcome);
  EXPECT_TRUE (outcome.helper_exited) << describe (outcome);
  EXPECT_EQ (outcome.helper_status, 1) << describe (outcome);
  EXPECT_FALSE (outcome.probe.ran);
}

/* Where the child's descriptors below 1000 point, with the run's directory
 * taken off file names. */
std::map<int, std::string> low_descriptors (const helper_outcome &outcome)
{
  std::map<int, std::string> result;
  for (const auto &[fd, descriptor] : outcome.probe.fds)
    {
      if (fd >= 1000)
        continue;
      std::string target = descriptor.target;
      if (g_str_has_prefix (target.c_str (), (outcome.dir + "/").c_str ()))
        target = target.substr (outcome.dir.size () + 1);
      else if (g_str_has_prefix (target.c_str (), "pipe:"))
        target = "pipe";
      result[fd] = target;
    }
  return result;
}

const std::map<int, std::string> inherited_streams = {
  { 0, "stdin" }, { 1, "stdout" }, { 2, "stderr" },
};

std::map<int, std::string> with_streams (std::map<int, std::string> extra)
{
  std::map<int, std::string> result = inherited_streams;
  for (const auto &[fd, target] : extra)
    result[fd] = target;
  return result;
}

/* Arguments that a careless protection loses or changes on the way. */
const std::vector<std::string> awkward_arguments = {
  "plain", "two words", "tab\there", "", "\"", "\"\"", "\\", "\\\\", "a\\\"b", "a\\\\\"b",
  "end\\", "end with space\\", "end with space\\\\", "three\\\\\\\"quote", "\" leading quote",
  "mid \"quoted part\" end", "line\nfeed", "vertical\vtab", "ünï cødé 漢字 😀",
  "C:\\my dir\\file", "not utf-8 \xff\xfe", "", "-",
};

TEST (HelperRun, ChildReceivesExactlyTheArgumentsGiven)
{
  for (const char *helper : both_helpers)
    for (bool separate_argv0 : { false, true })
      {
        SCOPED_TRACE (std::string (helper) + (separate_argv0 ? " with" : " without")
                      + " separate argv0");
        helper_call call = probe_call (helper);
        call.separate_argv0 = separate_argv0;
        /* A program name gets no backslash processing, so argv[0] is
         * spared the awkward ones. */
        std::vector<std::string> expected = { separate_argv0 ? "probe argv0" : probe_path };
        if (separate_argv0)
          call.child.push_back (expected[0]);
        call.child.insert (call.child.end (), awkward_arguments.begin (), awkward_arguments.end ());
        expected.insert (expected.end (), awkward_arguments.begin (), awkward_arguments.end ());

        helper_outcome outcome = call_helper (call);
        expect_started (outcome);
        EXPECT_EQ (outcome.probe.argv, expected);
      }
}

TEST (HelperRun, ProgramEntryIsStartedAndDoublesAsArgv0)
{
  g_text dir (g_dir_make_tmp ("launchling-link-XXXXXX", NULL));
  ASSERT_TRUE (dir);
  std::string program = std::string (dir.get ()) + "/probe with space";
  ASSERT_EQ (symlink (probe_path, program.c_str ()), 0);

  helper_call call = probe_call ();
  call.child = { program, "one" };
  helper_outcome outcome = call_helper (call);
  expect_started (outcome);
  EXPECT_EQ (outcome.probe.argv, (std::vector<std::string>{ program, "one" }));

  /* With separate_argv0 and nothing after the program, the child's command
   * line is empty, from which a Windows child's runtime takes the program
   * as argv[0]. */
  call.separate_argv0 = true;
  call.child = { program };
  outcome = call_helper (call);
  expect_started (outcome);
  EXPECT_EQ (outcome.probe.argv, (std::vector<std::string>{ program }));

  unlink (program.c_str ());
  g_rmdir (dir.get ());
}

/* A Windows child reads argv[0] without backslash rules, so it arrives as
 * given, a trailing backslash included; a quote in it cannot be carried,
 * and the start is refused rather than the child given other arguments. */
TEST (HelperRun, Argv0ReachesTheChildIntact)
{
  for (const char *helper : both_helpers)
    {
      SCOPED_TRACE (helper);
      helper_call call = probe_call (helper);
      call.separate_argv0 = true;
      for (const char *argv0 : { "a b\\", "C:\\my dir\\", "", "ünï\tcødé" })
        {
          call.child = { probe_path, argv0, "next" };
          helper_outcome outcome = call_helper (call);
          expect_started (outcome);
          EXPECT_EQ (outcome.probe.argv, (std::vector<std::string>{ argv0, "next" }));
        }

      for (const char *argv0 : { "a\"b", "\"", "end\\\"" })
        {
          call.child = { probe_path, argv0, "next" };
          expect_failure_record (call_helper (call), 2, EINVAL);
        }
    }
}

TEST (HelperRun, SearchesThePathOnlyWhenAsked)
{
  g_text probe_dir (g_path_get_dirname (probe_path));
  g_text probe_name (g_path_get_basename (probe_path));

  helper_call call = probe_call ();
  call.child = { probe_name.get () };
  call.environment["PATH"] = std::string ("/nonexistent:") + probe_dir.get ();
  call.search_path = "y";
  expect_started (call_helper (call));

  call.search_path = "n";
  expect_failure_record (call_helper (call), 3, ENOENT);

  call.search_path = "y";
  call.child = { "launchling-no-such-program" };
  expect_failure_record (call_helper (call), 3, ENOENT);

  call.search_path = "n";
  call.child = { "/nonexistent/program" };
  expect_failure_record (call_helper (call), 3, ENOENT);
}

TEST (HelperRun, WaitingModeReportsTheChildsStatus)
{
  helper_call call = probe_call ();
  call.environment["PROBE_EXIT"] = "5";
  helper_outcome outcome = call_helper (call);
  expect_started (outcome);
  EXPECT_EQ (outcome.value, 5);

  /* A child ended by a signal reports 128 + the signal number. */
  call.environment.erase ("PROBE_EXIT");
  call.environment["PROBE_SIGNAL"] = std::to_string (SIGTERM);
  outcome = call_helper (call);
  expect_started (outcome);
  EXPECT_EQ (outcome.value, 128 + SIGTERM);
}

TEST (HelperRun, NoWaitModeReportsTheChildAndLeavesItRunning)
{
  for (const char *mode : { "n", "" })
    {
      helper_call call = probe_call ();
      call.mode = mode;
      call.environment["PROBE_EXIT"] = "7";
      helper_outcome outcome = call_helper (call);
      expect_started (outcome);
      EXPECT_GT (outcome.value, 0);
      ASSERT_TRUE (outcome.child_status.has_value ()) << describe (outcome);
      EXPECT_EQ (*outcome.child_status, 7);
    }
}

TEST (HelperRun, MissingProgramEntryIsAFailedStart)
{
  for (const char *report : { "6", "6#" })
    {
      helper_call call = probe_call ();
      call.raw_entries = std::vector<std::string>{ report, "8", "-", "-", "-", "-", "y", "n", "w", "-" };
      expect_failure_record (call_helper (call), 2, EINVAL);
    }
}

TEST (HelperRun, ChangesToTheWorkingDirectory)
{
  for (std::string name : { "sub dir \"quoted\" end\\", "ünï cødé", "--", "-x" })
    {
      helper_call call = probe_call ();
      call.directories = { name };
      call.work_dir = name;
      helper_outcome outcome = call_helper (call);
      expect_started (outcome);
      EXPECT_EQ (outcome.probe.cwd, outcome.dir + "/" + name);
    }

  helper_call call = probe_call ();
  helper_outcome outcome = call_helper (call);
  expect_started (outcome);
  EXPECT_EQ (outcome.probe.cwd, outcome.dir);

  call.work_dir = "no such directory";
  expect_failure_record (call_helper (call), 1, ENOENT);
}

struct descriptor_case
{
  const char *name;
  std::map<int, std::string> files;
  const char *input, *output, *error, *fd_map;
  std::map<int, std::string> expected;
};

TEST (HelperRun, PutsTheChildsDescriptorsInPlace)
{
  const std::map<int, std::string> three_four_five = {
    { 3, "three" }, { 4, "four" }, { 5, "five" },
  };
  const descriptor_case cases[] = {
    { "null streams", {}, "z", "z", "z", "-",
      { { 0, "/dev/null" }, { 1, "/dev/null" }, { 2, "/dev/null" } } },
    { "numbered streams", three_four_five, "3", "4", "5", "-",
      { { 0, "three" }, { 1, "four" }, { 2, "five" } } },
    { "descriptor 0 named", {}, "junk", "0", "-", "-",
      { { 0, "stdin" }, { 1, "stdin" }, { 2, "stderr" } } },
    { "one source, two targets", three_four_five, "-", "-", "-", "3:5,4:5",
      with_streams ({ { 5, "four" } }) },
    { "swap", three_four_five, "-", "-", "-", "3:4,4:3",
      with_streams ({ { 3, "four" }, { 4, "three" } }) },
    { "empty target", three_four_five, "-", "-", "-", "5:",
      with_streams ({ { 0, "five" } }) },
    { "map overrides the error stream", { { 7, "seven" } }, "-", "-", "z", "7:2",
      { { 0, "stdin" }, { 1, "stdout" }, { 2, "seven" } } },
    { "map copies the output stream as set up", three_four_five, "-", "3", "-", "1:7",
      { { 0, "stdin" }, { 1, "three" }, { 2, "stderr" }, { 7, "three" } } },
    { "targets above the closing range", three_four_five, "-", "-", "-", "3:1000,4:1001",
      inherited_streams },
  };
  for (const descriptor_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      helper_call call = probe_call ();
      call.files = c.files;
      call.input = c.input;
      call.output = c.output;
      call.error = c.error;
      call.fd_map = c.fd_map;
      helper_outcome outcome = call_helper (call);
      expect_started (outcome);
      EXPECT_EQ (low_descriptors (outcome), c.expected);
    }
}

TEST (HelperRun, NullDeviceIsOpenedForTheStreamsDirection)
{
  helper_call call = probe_call ();
  call.input = call.output = call.error = "z";
  helper_outcome outcome = call_helper (call);
  expect_started (outcome);
  EXPECT_EQ (outcome.probe.fds[0].access, "r");
  EXPECT_EQ (outcome.probe.fds[1].access, "w");
  EXPECT_EQ (outcome.probe.fds[2].access, "w");
}

/* The null device's own descriptor is closed once copied onto its stream.
 * Opened for standard input where the helper has no standard error, it
 * takes number 2 and must not stay there as the child's standard error; with
 * the error stream given it takes 5, which a map source then names in
 * vain, as any number the caller did not give. */
TEST (HelperRun, NullDevicesOwnDescriptorIsClosedOnceCopied)
{
  helper_call call = probe_call ();
  call.input = "z";
  call.no_stderr = true;
  helper_outcome outcome = call_helper (call);
  expect_started (outcome);
  EXPECT_EQ (low_descriptors (outcome),
             (std::map<int, std::string>{ { 0, "/dev/null" }, { 1, "stdout" } }));

  call = probe_call ();
  call.files = { { 3, "three" }, { 4, "four" } };
  call.input = "z";
  call.fd_map = "5:7";
  call.close_others = "n";
  expect_failure_record (call_helper (call), 4, EBADF);
}

TEST (HelperRun, TargetsFromOneThousandUpSurviveTheClosingScan)
{
  helper_call call = probe_call ();
  call.files = { { 3, "three" }, { 4, "four" } };
  call.fd_map = "3:1000,4:1001";
  helper_outcome outcome = call_helper (call);
  expect_started (outcome);
  ASSERT_EQ (outcome.probe.fds.count (1000), 1u);
  ASSERT_EQ (outcome.probe.fds.count (1001), 1u);
  EXPECT_EQ (outcome.probe.fds[1000].target, outcome.dir + "/three");
  EXPECT_EQ (outcome.probe.fds[1001].target, outcome.dir + "/four");
}

/* Report 6, sync 8, no standard error (so no backup), map 3:10: the pipes
 * move to 11 and 12, descriptor 3 is copied to 13 and from there to 10. */
TEST (HelperRun, RelocatesAroundTheMapAsWorkedOut)
{
  helper_call call = probe_call ();
  call.no_stderr = true;
  call.files = { { 3, "three" } };
  call.fd_map = "3:10";

  /* The pipes as given (6, 8) and the copy (13) are closed in any case. */
  call.close_others = "n";
  helper_outcome outcome = call_helper (call);
  expect_started (outcome);
  EXPECT_EQ (low_descriptors (outcome),
             (std::map<int, std::string>{ { 0, "stdin" }, { 1, "stdout" }, { 3, "three" },
                                          { 10, "three" } }));

  call.close_others = "y";
  outcome = call_helper (call);
  expect_started (outcome);
  EXPECT_EQ (low_descriptors (outcome),
             (std::map<int, std::string>{ { 0, "stdin" }, { 1, "stdout" }, { 10, "three" } }));
}

TEST (HelperRun, ClosesOtherDescriptorsOnlyWhenAsked)
{
  helper_call call = probe_call ();
  call.files = { { 3, "three" }, { 4, "four" }, { 500, "five hundred" },
                 { 999, "last closed" }, { 1000, "first kept" } };

  /* The helper's own descriptors, its standard-error backup included, never
   * reach the child. */
  helper_outcome outcome = call_helper (call);
  expect_started (outcome);
  EXPECT_EQ (low_descriptors (outcome), inherited_streams);
  ASSERT_EQ (outcome.probe.fds.count (1000), 1u);
  EXPECT_EQ (outcome.probe.fds[1000].target, outcome.dir + "/first kept");

  /* Left open, the caller's descriptors are inherited, but not the pipes
   * it gave the helper. */
  call.close_others = "n";
  outcome = call_helper (call);
  expect_started (outcome);
  EXPECT_EQ (low_descriptors (outcome),
             with_streams ({ { 3, "three" }, { 4, "four" }, { 500, "five hundred" },
                             { 999, "last closed" } }));
}

struct gone_reader_case
{
  const char *name;
  std::vector<std::string> child;
  const char *fd_map;
  int status;
};

/* A caller that has gone away: the record finds no reader on the report
 * pipe.  The helper ends with the status of the record it tried to send
 * (0 after a start, 1 after a failure record), not by SIGPIPE. */
TEST (HelperRun, ReportPipeWithoutReaderKeepsTheStatus)
{
  const gone_reader_case cases[] = {
    { "started", { probe_path }, "-", 0 },
    { "program not found", { "/nonexistent/program" }, "-", 1 },
    { "descriptor failure", { probe_path }, "3:-1", 1 },
  };
  for (const char *helper : both_helpers)
    for (const gone_reader_case &c : cases)
      {
        SCOPED_TRACE (std::string (helper) + ": " + c.name);
        helper_call call = probe_call (helper);
        call.child = c.child;
        call.fd_map = c.fd_map;
        call.report_reader_gone = true;
        helper_outcome outcome = call_helper (call);
        EXPECT_FALSE (outcome.helper_signal.has_value ()) << describe (outcome);
        EXPECT_TRUE (outcome.helper_exited) << describe (outcome);
        EXPECT_EQ (outcome.helper_status, c.status) << describe (outcome);
        EXPECT_EQ (outcome.probe.ran, c.status == 0);
      }
}

/* The helper ignores SIGPIPE for its own writes; the child inherits
 * neither that nor a caller's ignored SIGPIPE. */
TEST (HelperRun, ChildStartsWithSigpipeAtItsDefaultAction)
{
  for (const char *helper : both_helpers)
    for (bool caller_ignores : { false, true })
      for (const char *mode : { "w", "n" })
        {
          SCOPED_TRACE (std::string (helper) + (caller_ignores ? ", SIGPIPE ignored" : "")
                        + ", mode " + mode);
          helper_call call = probe_call (helper);
          call.sigpipe_ignored = caller_ignores;
          call.mode = mode;
          helper_outcome outcome = call_helper (call);
          expect_started (outcome);
          EXPECT_EQ (outcome.probe.sigpipe, "default");
        }
}

/* The control entries 1 to 10 as the helper reads them, the program after
 * them; entry n is at index n - 1. */
std::vector<std::string> plain_entries ()
{
  return { "6", "8", "-", "-", "-", "-", "y", "n", "w", "-", probe_path };
}

struct entry_case
{
  int entry;
  const char *text;
};

TEST (HelperRun, DescriptorFailuresAreReported)
{
  /* Numbers beyond int saturate as the Windows runtime reads them, and map
   * values below it stay negative: neither wraps into a real descriptor
   * (the comments give the descriptor a wrap would make). */
  const entry_case cases[] = {
    { 10, "3:4,-1:5" },
    { 10, "3:-1" },
    /* The pipes cannot be moved above the largest descriptor number. */
    { 10, "3:2147483647" },
    { 10, "4:5,-4294967293:9" }, /* 3:9 */
    { 10, "3:-4294967287" }, /* 3:9 */
    { 3, "77" },
    { 3, "4294967296" },     /* 0: standard input left alone */
    { 3, "4294967299" },     /* 3 */
    { 4, "4294967297" },     /* 1 */
    { 5, "4294967298" },     /* 2 */
    { 2, "4294967304" },     /* 8: the synchronisation pipe itself */
  };
  for (const entry_case &c : cases)
    {
      SCOPED_TRACE (std::string ("entry ") + std::to_string (c.entry) + " " + c.text);
      helper_call call = probe_call ();
      call.files = { { 3, "three" }, { 4, "four" } };
      std::vector<std::string> entries = plain_entries ();
      entries[c.entry - 1] = c.text;
      call.raw_entries = entries;
      expect_failure_record (call_helper (call), 4, EBADF);
    }
}

/* A report entry beyond int names no descriptor, so no record can be sent;
 * wrapped, it would name descriptor 3 and the record would land in the
 * file there. */
TEST (HelperRun, ReportEntryBeyondIntNamesNoDescriptor)
{
  for (const char *report : { "4294967299", "4294967299#" })
    {
      SCOPED_TRACE (report);
      helper_call call = probe_call ();
      call.files = { { 3, "three" } };
      std::vector<std::string> entries = plain_entries ();
      entries[0] = report;
      call.raw_entries = entries;
      helper_outcome outcome = call_helper (call);
      EXPECT_EQ (outcome.record_bytes, 0u) << describe (outcome);
      EXPECT_TRUE (outcome.helper_exited) << describe (outcome);
      EXPECT_EQ (outcome.helper_status, 1) << describe (outcome);
      EXPECT_FALSE (outcome.probe.ran);
      gsize length = 99;
      g_text contents;
      ASSERT_TRUE (g_file_get_contents ((outcome.dir + "/three").c_str (), out_ptr (contents), &length, NULL));
      EXPECT_EQ (length, 0u);
    }
}

/* Every descriptor below the limit in use when the report pipe is to be
 * opened again.  The helper frees every descriptor it was given above 2,
 * so the pipes come as 1 (report) and 0 (sync), with no standard error
 * (so no backup) and descriptor 3 copied onto 2: highest 2, the pipes
 * move to 3 and 4, nothing is closed.  With a limit of 5 the re-open finds
 * no free number; the failure is told on the report pipe as it was. */
TEST (HelperRun, AFailedReopenOfTheReportPipeIsReported)
{
  helper_call call = probe_call ();
  call.report_fd = 1;
  call.sync_fd = 0;
  call.no_stderr = true;
  call.files = { { 3, "three" } };
  call.error = "3";
  call.close_others = "n";
  call.descriptor_limit = 5;
  expect_failure_record (call_helper (call), 4, EMFILE);

  /* One more number, and the same run starts the child. */
  call.descriptor_limit = 6;
  expect_started (call_helper (call));
}

struct invariant_case
{
  const char *name;
  std::optional<std::vector<std::string>> raw_entries;
  const char *work_dir;
  const char *fd_map;
  const char *file;
  const char *condition;
};

TEST (HelperRun, InvariantViolationsEndTheRunWithoutARecord)
{
  const invariant_case cases[] = {
    { "too few entries", std::vector<std::string>{ "6", "8", "-", "-", "-" }, "-", "-",
      "launchling-win32-helper.cpp", "argc >= ARG_COUNT" },
    { "source too large", std::nullopt, "-", "3:2147483648", "descriptor-map.cpp",
      "val <= G_MAXINT32" },
    { "empty map entry", std::nullopt, "-", "3:4,,5:6", "descriptor-map.cpp",
      "endptr != fdsv[i]" },
    { "control entry without UTF-8 form", std::nullopt, "bad \xff", "-",
      "launchling-win32-helper.cpp", "utf8_argv[ARG_WORK_DIR] != NULL" },
  };
  for (const char *helper : both_helpers)
    for (const invariant_case &c : cases)
      {
        SCOPED_TRACE (std::string (helper) + ": " + c.name);
        helper_call call = probe_call (helper);
        call.raw_entries = c.raw_entries;
        call.work_dir = c.work_dir;
        call.fd_map = c.fd_map;
        helper_outcome outcome = call_helper (call);

        EXPECT_EQ (outcome.record_bytes, 0u) << describe (outcome);
        /* Ended by exit, not by a signal that would dump core. */
        EXPECT_TRUE (outcome.helper_exited) << describe (outcome);
        EXPECT_EQ (outcome.helper_status, 1) << describe (outcome);
        EXPECT_FALSE (outcome.probe.ran);

        std::string entry = helper == gui_helper_path ? "WinMain" : "main";
        std::string expected = std::string (":") + entry + ": assertion failed: (" + c.condition + ")";
        EXPECT_NE (outcome.helper_stderr.find (expected), std::string::npos) << outcome.helper_stderr;
        EXPECT_NE (outcome.helper_stderr.find (c.file), std::string::npos) << outcome.helper_stderr;
        /* Named within the source tree, wherever the helper was built. */
        EXPECT_EQ (outcome.helper_stderr.rfind (std::string ("ERROR:helper/") + c.file + ":", 0), 0u)
            << outcome.helper_stderr;
      }
}

}
