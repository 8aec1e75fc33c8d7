#include "command-line-cases.h"
#include "helper-caller.h"
#include "wide-text.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

namespace {

TEST (CommandLineSplitting, CommandLineToArgvWFollowsShell32)
{
  for (const command_line_case &c : command_line_cases ())
    EXPECT_EQ (split_line (c.line), c.shell32) << "line: " << c.line;

  /* An empty line names the program itself. */
  g_text own_path (g_file_read_link ("/proc/self/exe", NULL));
  EXPECT_EQ (split_line (""), (std::vector<std::string>{ own_path.get () }));
}

/* The start call hands its child one command line, the arguments joined by
 * a space; a single argument is the line as it stands. */
TEST (CommandLineSplitting, StartedChildSplitsItsLineAsTheUcrtDoes)
{
  g_text dir (g_dir_make_tmp ("launchling-split-XXXXXX", NULL));
  ASSERT_TRUE (dir);
  std::string report_path = std::string (dir.get ()) + "/probe-report";
  g_setenv ("PROBE_OUTPUT", report_path.c_str (), TRUE);
  std::vector<WCHAR> probe = to_wide (probe_path);

  for (const command_line_case &c : command_line_cases ())
    {
      std::vector<WCHAR> line = to_wide (c.line);
      const WCHAR *argv[] = { line.data (), nullptr };
      ASSERT_EQ (_wspawnv (P_WAIT, probe.data (), argv), 0) << "line: " << c.line;
      EXPECT_EQ (read_probe_report (report_path).argv, c.ucrt) << "line: " << c.line;
      g_unlink (report_path.c_str ());
    }

  /* From an empty line the child's runtime takes the program as argv[0]. */
  const WCHAR *no_arguments[] = { nullptr };
  ASSERT_EQ (_wspawnv (P_WAIT, probe.data (), no_arguments), 0);
  EXPECT_EQ (read_probe_report (report_path).argv, (std::vector<std::string>{ probe_path }));
  g_unlink (report_path.c_str ());

  g_unsetenv ("PROBE_OUTPUT");
  g_rmdir (dir.get ());
}

/* Our own command line, rebuilt from the process's arguments, must split
 * back into those arguments. */
TEST (CommandLineSplitting, OwnCommandLineGivesBackTheArguments)
{
  g_text contents;
  gsize length = 0;
  ASSERT_TRUE (g_file_get_contents ("/proc/self/cmdline", out_ptr (contents), &length, NULL));
  std::vector<std::string> expected;
  for (gsize start = 0; start < length; start += strlen (contents.get () + start) + 1)
    expected.push_back (contents.get () + start);

  int argc = -1;
  wide_argv_block argv (CommandLineToArgvW (GetCommandLineW (), &argc));
  ASSERT_TRUE (argv);
  std::vector<std::string> got;
  for (int i = 0; i < argc; i++)
    got.push_back (from_wide (argv[i]));
  EXPECT_EQ (got, expected);
}

}
