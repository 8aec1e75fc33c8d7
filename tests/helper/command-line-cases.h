/* How Windows splits a command line, as a table shared by the tests of the
 * POSIX stand-in and the tests that run on Windows (under Wine): shell32's
 * CommandLineToArgvW, and the C runtime's (the UCRT's) split that gives a
 * child its argv.  Texts are UTF-8. */
#pragma once

#include <string>
#include <vector>

struct command_line_case
{
  const char *line;
  std::vector<std::string> shell32;
  std::vector<std::string> ucrt;
  /* Where Wine is known to split otherwise than Windows: why, and what
   * Wine's C runtime gives. */
  const char *wine_differs = nullptr;
  std::vector<std::string> wine_ucrt = {};
};

inline const std::vector<command_line_case> &command_line_cases ()
{
  static const std::vector<command_line_case> cases = {
    { "prog a b", { "prog", "a", "b" }, { "prog", "a", "b" } },
    { "prog  \t a\t\tb  ", { "prog", "a", "b" }, { "prog", "a", "b" } },
    /* Only space and tab separate. */
    { "prog a\nb c\vd", { "prog", "a\nb", "c\vd" }, { "prog", "a\nb", "c\vd" } },
    { "prog \"a b\" c", { "prog", "a b", "c" }, { "prog", "a b", "c" } },
    { "prog a\"b c\"d", { "prog", "ab cd" }, { "prog", "ab cd" } },
    { "prog \"\"", { "prog", "" }, { "prog", "" } },
    { "prog \"\" \"\"", { "prog", "", "" }, { "prog", "", "" } },
    /* Backslashes: literal unless a quote follows. */
    { "prog a\\b\\\\c", { "prog", "a\\b\\\\c" }, { "prog", "a\\b\\\\c" } },
    { "prog a\\\"b", { "prog", "a\"b" }, { "prog", "a\"b" } },
    { "prog a\\\\\"b c\"", { "prog", "a\\b c" }, { "prog", "a\\b c" } },
    { "prog a\\\\\\\"b", { "prog", "a\\\"b" }, { "prog", "a\\\"b" } },
    { "prog \"end\\\\\"", { "prog", "end\\" }, { "prog", "end\\" } },
    { "prog \"C:\\my dir\\\\\" x", { "prog", "C:\\my dir\\", "x" }, { "prog", "C:\\my dir\\", "x" } },
    /* Two quotes inside a quoted part give one; shell32 ends the part
     * there, the UCRT goes on inside it. */
    { "prog \"a\"\"b c\"", { "prog", "a\"b", "c" }, { "prog", "a\"b c" } },
    { "prog \"a\"\"b\" \"c\"\"\" d", { "prog", "a\"b c\"", "d" }, { "prog", "a\"b", "c\"", "d" } },
    { "prog \"\"\"\" x", { "prog", "\" x" }, { "prog", "\"", "x" } },
    /* The first argument: no backslash processing.  shell32 takes a quoted
     * start up to the next quote, else up to the first blank; the UCRT lets
     * quotes group up to the first blank outside them. */
    { "\"C:\\Program Files\\x\\\" arg", { "C:\\Program Files\\x\\", "arg" },
      { "C:\\Program Files\\x\\", "arg" },
      "Wine's C runtime reads a backslash before a quote in argv[0] as an escape",
      { "C:\\Program Files\\x\" arg" } },
    { "C:\\a\"b c\"d e", { "C:\\a\"b", "cd e" }, { "C:\\ab cd", "e" } },
    { "\"a\"b c", { "a", "b", "c" }, { "ab", "c" } },
    { "\"\" a", { "", "a" }, { "", "a" } },
    { "  lead x", { "", "lead", "x" }, { "", "lead", "x" } },
    { "ünï \"cødé 漢字\" 😀", { "ünï", "cødé 漢字", "😀" }, { "ünï", "cødé 漢字", "😀" } },
  };
  return cases;
}
