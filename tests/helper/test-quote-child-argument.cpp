/*
 * Tests the quoting of a child's arguments and of its argv[0] in two ways: against tables of exact
 * expected text, and by building a whole command line that CommandLineToArgvW splits again. Cases
 * are written as UTF-8, widened for the quoting functions and converted back, so comparisons and
 * failure messages stay in UTF-8. The tables pin the exact form, and the round trip shows that the
 * splitter recovers the original strings.
 */
#include "quote-child-argument.h"
#include "wide-text.h"

#include <gtest/gtest.h>

namespace {

std::string quoted (const std::string &argument)
{
  std::vector<WCHAR> wide = to_wide (argument);
  wide_string result = quote_child_argument (wide.data ());
  return from_wide (result.get ());
}

struct quote_case
{
  const char *argument;
  const char *expected;
};

TEST (QuoteChildArgument, ProtectsExactlyWhatTheSplitterWouldChange)
{
  // Backslashes are special only before a quote: three and a quote become seven and a quote, twice
  // three plus one for the quote itself.
  const quote_case cases[] = {
    { "plain", "plain" },
    { "two words", "\"two words\"" },
    { "tab\there", "\"tab\there\"" },
    { " ", "\" \"" },
    /* Only space and tab cause wrapping. */
    { "line\nfeed", "line\nfeed" },
    { "vertical\vtab", "vertical\vtab" },
    { "say\"hi", "say\\\"hi" },
    { "\"", "\\\"" },
    { "a\\\\\\\"b", "a\\\\\\\\\\\\\\\"b" },
    /* A trailing run is doubled only where a closing quote follows it. */
    { "a b\\\\", "\"a b\\\\\\\\\"" },
    { "ab\\\\", "ab\\\\" },
    { "C:\\dir\\file", "C:\\dir\\file" },
    { "C:\\my dir\\file", "\"C:\\my dir\\file\"" },
    { "\\\\server\\share", "\\\\server\\share" },
    { "ünï cødé", "\"ünï cødé\"" },
    /* Unquoted, an empty argument would vanish from the command line. */
    { "", "\"\"" },
  };
  for (const quote_case &c : cases)
    EXPECT_EQ (quoted (c.argument), c.expected) << "argument: " << c.argument;
}

/* argv[0] is read without backslash rules, so it is only wrapped: a
 * trailing backslash stays one, and a quote cannot be carried at all. */
TEST (QuoteChildArgument, Argv0IsWrappedWithoutEscapes)
{
  const quote_case cases[] = {
    { "probe", "\"probe\"" },
    { "C:\\my dir\\", "\"C:\\my dir\\\"" },
    { "a b\\\\", "\"a b\\\\\"" },
    { "", "\"\"" },
    { "ünï 😀", "\"ünï 😀\"" },
  };
  for (const quote_case &c : cases)
    {
      std::vector<WCHAR> wide = to_wide (c.argument);
      wide_string result = quote_child_argv0 (wide.data ());
      // A refused argv[0] gives an empty result, so stop before from_wide is handed a null
      // pointer.
      ASSERT_TRUE (result) << "argv[0]: " << c.argument;
      EXPECT_EQ (from_wide (result.get ()), c.expected) << "argv[0]: " << c.argument;
    }
  for (const char *refused : { "a\"b", "\"", "x\\\"" })
    EXPECT_FALSE (quote_child_argv0 (to_wide (refused).data ())) << "argv[0]: " << refused;
}

TEST (QuoteChildArgument, RoundTripsThroughTheWindowsSplitter)
{
  // Empty arguments stand in the middle and at the end, so a dropped one would shift or shorten
  // the list.
  const std::vector<std::string> arguments = {
    "plain", "two words", "tab\there", "", "\"", "\"\"", "\\", "\\\\", "a\\\"b",
    "a\\\\\"b", "end\\", "end with space\\", "end with space\\\\", "\" leading quote",
    "mid \"quoted part\" end", "line\nfeed", "ünï cødé 漢字 😀", "C:\\my dir\\", "",
  };
  // The final backslash lands right before the closing quote; if it escaped that quote, the
  // arguments after it would be split wrongly.
  const std::string program = "C:\\my dir\\program ünï\\";
  std::vector<WCHAR> wide_program = to_wide (program);
  std::string line = from_wide (quote_child_argv0 (wide_program.data ()).get ());
  for (const std::string &argument : arguments)
    line += " " + quoted (argument);

  std::vector<std::string> expected = { program };
  expected.insert (expected.end (), arguments.begin (), arguments.end ());
  EXPECT_EQ (split_line (line), expected) << "line: " << line;
}

}
