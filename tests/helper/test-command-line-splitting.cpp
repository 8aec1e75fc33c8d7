#include "wide-text.h"

#include <gtest/gtest.h>

namespace {

struct split_case
{
  const char *line;
  std::vector<std::string> expected;
};

TEST (CommandLineSplitting, FollowsTheWindowsRules)
{
  const split_case cases[] = {
    { "prog a b", { "prog", "a", "b" } },
    { "prog  \t a\t\tb  ", { "prog", "a", "b" } },
    { "prog \"a b\" c", { "prog", "a b", "c" } },
    { "prog a\"b c\"d", { "prog", "ab cd" } },
    { "prog \"\"", { "prog", "" } },
    { "prog \"\" \"\"", { "prog", "", "" } },
    /* Backslashes: literal unless a quote follows. */
    { "prog a\\b\\\\c", { "prog", "a\\b\\\\c" } },
    { "prog a\\\"b", { "prog", "a\"b" } },
    { "prog a\\\\\"b c\"", { "prog", "a\\b c" } },
    { "prog a\\\\\\\"b", { "prog", "a\\\"b" } },
    { "prog \"end\\\\\"", { "prog", "end\\" } },
    /* Two quotes inside a quoted part give one, and the part goes on. */
    { "prog \"a\"\"b c\"", { "prog", "a\"b c" } },
    /* No backslash processing in the program name, quotes only toggle. */
    { "\"C:\\Program Files\\x\\\" arg", { "C:\\Program Files\\x\\", "arg" } },
    { "C:\\a\"b c\"d e", { "C:\\ab cd", "e" } },
    { "\"\" a", { "", "a" } },
    { "", { "" } },
    { "ünï \"cødé 漢字\"", { "ünï", "cødé 漢字" } },
  };
  for (const split_case &c : cases)
    EXPECT_EQ (split_line (c.line), c.expected) << "line: " << c.line;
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
