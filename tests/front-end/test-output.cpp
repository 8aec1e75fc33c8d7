/* What reaches standard output is checked: a write that fails (a full
 * disk, a reader that has gone) fails the run, in every command, instead
 * of ending with 0 having written nothing. */
#include "harness.h"

namespace {

const char service_name[] = "org.busquill.OutputTest";

// The class passes itself to its base as the template argument, so the base can reach the static
// service_names () without an object.
class Output : public service_suite<Output>
{
public:
  static std::vector<std::string> service_names () { return { service_name }; }
};

struct output_case
{
  const char *label;
  std::vector<std::string> args;
  /* Whether the command has anything to write on standard output. */
  bool writes;
};

std::vector<output_case> output_cases ()
{
  // The line ends in a space, so the word to complete after --method is still empty. Its size is
  // passed as the cursor position below, which puts the cursor at the end, just as 11 is the
  // length of "busquill ca".
  const std::string call_line = std::string ("busquill call --session --dest ") + service_name
                                + " --object-path /org/busquill/Calls --method ";
  return {
    { "help", { "help" }, true },
    { "--help", { "--help" }, true },
    { "call", { "call", "--session", "--dest", service_name, "--object-path", "/org/busquill/Calls",
                "--method", "org.busquill.Calls.Describe", "42", "hello" }, true },
    { "introspect", { "introspect", "--session", "--dest", service_name, "--object-path",
                      "/org/example/Obj" }, true },
    { "introspect --xml", { "introspect", "--session", "--dest", service_name, "--object-path",
                            "/org/example/Obj", "--xml" }, true },
    { "complete", { "complete", call_line, std::to_string (call_line.size ()) }, true },
    { "complete (unknown word)", { "complete", "busquill ca", "11" }, true },
    { "emit", { "emit", "--session", "--object-path", "/org/busquill/Output",
                "--signal", "org.busquill.Output.Changed" }, false },
    { "wait", { "wait", "--session", "--timeout", "5", service_name }, false },
    /* The first line fails, and the monitor does not run on. */
    { "monitor", { "monitor", "--session", "--dest", service_name }, true },
  };
}

// Opening /dev/full succeeds and each write to it fails with ENOSPC. The whole of standard error
// is compared, so a command that reported the failure twice would not pass.
TEST_F (Output, FullDeviceFailsWithOneMessage)
{
  for (const output_case &c : output_cases ())
    {
      run_options options;
      options.stdout_file = "/dev/full";
      run_result r = run_busquill (c.args, options);
      if (c.writes)
        {
          EXPECT_EQ (r.status, 1) << c.label;
          EXPECT_EQ (r.err, "Error writing to standard output: No space left on device\n") << c.label;
        }
      else
        {
          // With nothing to write, the full device must not turn a successful run into a failure.
          EXPECT_EQ (r.status, 0) << c.label;
          EXPECT_EQ (r.err, "") << c.label;
        }
    }
}

// A reader that has gone shows in the exit status alone: 1 where there was output to lose, 0
// otherwise, and no message in either case.
TEST_F (Output, ReaderGoneFailsSilently)
{
  for (const output_case &c : output_cases ())
    {
      run_options options;
      options.stdout_reader_gone = true;
      run_result r = run_busquill (c.args, options);
      EXPECT_EQ (r.status, c.writes ? 1 : 0) << c.label;
      EXPECT_EQ (r.err, "") << c.label;
    }
}

TEST_F (Output, ClosedDescriptorIsReported)
{
  // The control run: the same redirection to a device that accepts writes must succeed.
  run_options options;
  options.stdout_file = "/dev/null";
  run_result fine = run_busquill ({ "help" }, options);
  EXPECT_EQ (fine.status, 0);
  EXPECT_EQ (fine.err, "");

  // The shell takes the word after its script as $0, here the path of busquill. >&- closes
  // descriptor 1, and exec replaces the shell, so the status is busquill's own.
  run_result closed = run_program ({ "/bin/sh", "-c", std::string ("exec \"$0\" help >&-"),
                                     busquill_path () });
  EXPECT_EQ (closed.status, 1);
  EXPECT_EQ (closed.err, "Error writing to standard output: Bad file descriptor\n");
}

}  // namespace
