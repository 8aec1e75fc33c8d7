/* The pure pieces of completion: the cursor operand, the word before the
 * cursor, the request read from both operands, the parent of a partly
 * typed object path, and the depth of an object path. */
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "completion-line.h"
#include "walk-limits.h"
#include "gutil.h"

namespace {

struct previous_case
{
  const char *line;
  std::size_t cursor;
  std::optional<std::string> previous;
};

TEST (FindCompletionPrevious, Table)
{
  const previous_case cases[] = {
    /* The usual case: the cursor at the end, after a blank. */
    { "busquill call --session --dest ", 31, "--dest" },
    /* At the end of a word: that word is under the cursor. */
    { "busquill call --dest org.ex", 27, "--dest" },
    /* Inside a word: the word before it, not the part left of the cursor. */
    { "busquill call --dest org.ex", 23, "--dest" },
    { "busquill call --dest org.ex", 21, "--dest" },
    /* On the blank directly after a word: that word is under the cursor. */
    { "busquill call --dest org.ex --method", 27, "--dest" },
    { "busquill call --dest", 13, "busquill" },
    /* Between words, with blanks on both sides. */
    { "busquill call  --dest", 14, "call" },
    { "busquill   ", 10, "busquill" },
    /* Cursor 0: nothing before it. */
    { "busquill call", 0, std::nullopt },
    { "  busquill", 0, std::nullopt },
    /* In the first word, or in the blanks before it. */
    { "busquill call", 4, std::nullopt },
    { "busquill call", 8, std::nullopt },
    { "   busquill", 2, std::nullopt },
    { "   busquill", 5, std::nullopt },
    /* Every byte g_ascii_isspace knows is a blank; a vertical tab is not. */
    { "a\tb\n\f\rc ", 8, "c" },
    { "a\tb\n\f\rc", 6, "b" },
    { "a\tb\n\f\rc", 7, "b" },
    { "a\vb c", 5, "a\vb" },
    /* Quotes and backslashes are plain bytes here. */
    { "busquill call --dest 'a b' ", 27, "b'" },
    { "busquill call\\ x y", 16, "call\\" },
    /* Non-ASCII bytes belong to words. */
    { "busquill \xc3\xa9t\xc3\xa9 x", 16, "\xc3\xa9t\xc3\xa9" },
  };
  for (const previous_case &c : cases)
    {
      g_text previous (find_completion_previous (c.line, c.cursor));
      SCOPED_TRACE (std::string ("line \"") + c.line + "\", cursor " + std::to_string (c.cursor));
      if (c.previous)
        {
          ASSERT_NE (previous.get (), nullptr);
          EXPECT_EQ (previous.get (), *c.previous);
        }
      else
        {
          EXPECT_EQ (previous.get (), nullptr) << previous.get ();
        }
    }
}

TEST (ReadCompletionCursor, Table)
{
  const struct
  {
    const char *text;
    std::size_t line_length;
    std::optional<std::size_t> cursor;
  } cases[] = {
    { "0", 0, 0 },
    { "12", 12, 12 },
    /* As strtol reads it: leading blanks and a sign. */
    { " 7", 10, 7 },
    { "+7", 10, 7 },
    { "-0", 10, 0 },
    /* Not a whole number. */
    { "", 10, std::nullopt },
    { "x", 10, std::nullopt },
    { "7x", 10, std::nullopt },
    { "7 ", 10, std::nullopt },
    { "0x7", 10, std::nullopt },
    /* Outside the line. */
    { "11", 10, std::nullopt },
    { "-1", 10, std::nullopt },
    { "99999999999999999999999", 10, std::nullopt },
  };
  for (const auto &c : cases)
    {
      std::size_t cursor = 12345;
      const bool read = read_completion_cursor (c.text, c.line_length, &cursor);
      EXPECT_EQ (read, c.cursor.has_value ()) << '"' << c.text << '"';
      EXPECT_EQ (cursor, c.cursor.value_or (12345)) << '"' << c.text << '"';
    }
}

/* The request joins the split, the word before and the cursor; a request
 * that cannot be read leaves the one given untouched. */
TEST (ReadCompletionRequest, SplitPreviousAndCursor)
{
  completion_request request;
  ASSERT_TRUE (read_completion_request ("busquill call --dest 'a b' -o ", "30", request));
  ASSERT_EQ (request.word_count, 5);
  const char *expected[] = { "busquill", "call", "--dest", "a b", "-o", nullptr };
  for (int i = 0; i <= 5; i++)
    EXPECT_STREQ (request.words.get ()[i], expected[i]) << i;
  EXPECT_STREQ (request.previous.get (), "-o");
  EXPECT_EQ (request.cursor.word, 5);
  EXPECT_TRUE (request.cursor.between_words);

  const std::pair<const char *, const char *> unreadable[] = {
    { "busquill call", "14" }, { "busquill call", "x" }, { "busquill \"call", "5" }, { "", "0" },
  };
  for (const auto &[line, cursor] : unreadable)
    {
      EXPECT_FALSE (read_completion_request (line, cursor, request)) << line << " @" << cursor;
      EXPECT_EQ (request.word_count, 5);
      EXPECT_STREQ (request.previous.get (), "-o");
    }
}

TEST (ParentObjectPath, Table)
{
  const std::pair<const char *, const char *> cases[] = {
    { "/org/freedesktop/DBus", "/org/freedesktop" },
    { "/org", "/" },
    { "/", "/" },
    { "/org/", "/org" },
    { "/org/freedesktop/", "/org/freedesktop" },
    { "org", "org" },
    { "", "" },
    { "org/busquill", "org" },
    { "//", "/" },
  };
  for (const auto &[partial, parent] : cases)
    {
      g_text result (parent_object_path (partial));
      EXPECT_EQ (std::string (result.get ()), parent) << partial;
    }
}

TEST (ObjectPathDepth, CountsPathElements)
{
  const std::pair<const char *, int> cases[] = {
    { "/", 0 }, { "/org", 1 }, { "/org/busquill/Tree", 3 },
  };
  for (const auto &[path, depth] : cases)
    EXPECT_EQ (object_path_depth (path), depth) << path;
}

}  // namespace
