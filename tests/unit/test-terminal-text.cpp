/* terminal_safe: what a peer's text becomes before it reaches a terminal. */
#include <gtest/gtest.h>
#include <string>

#include "terminal-text.h"

namespace {

struct escape_case
{
  const char *text;
  const char *shown;
};

/* Each case through escape; text that needs nothing is handed back
 * itself, not copied. */
template <std::size_t N>
void expect_shown (const escape_case (&cases)[N], const char *(*escape) (const char *, g_text &))
{
  for (const escape_case &c : cases)
    {
      g_text storage;
      const char *shown = escape (c.text, storage);
      EXPECT_STREQ (shown, c.shown) << "text: " << c.text;
      if (std::string (c.text) == c.shown)
        {
          EXPECT_EQ (shown, c.text) << "text: " << c.text;
        }
    }
}

TEST (TerminalSafe, EscapesControlsInvisiblesAndBrokenUtf8Only)
{
  const escape_case cases[] = {
    /* Ordinary names and values pass unchanged, non-ASCII text included. */
    { "org.freedesktop.DBus", "org.freedesktop.DBus" },
    { "", "" },
    { "ünï cødé 漢字 😀", "ünï cødé 漢字 😀" },
    { "no-break\xc2\xa0space", "no-break\xc2\xa0space" },
    { "back\\slash \\x1b", "back\\slash \\x1b" },
    /* C0 controls, the line feed and tab among them, and DEL. */
    { "a\x1b[31mb", "a\\x1b[31mb" },
    { "\x1b]0;title\x07", "\\x1b]0;title\\x07" },
    { "\x01\t\n\r\x1f", "\\x01\\x09\\x0a\\x0d\\x1f" },
    { "del\x7f", "del\\x7f" },
    /* C1 controls, as UTF-8: CSI and the ends of the range. */
    { "\xc2\x9b" "2J", "\\u009b2J" },
    { "\xc2\x80\xc2\x9f", "\\u0080\\u009f" },
    { "\xc2\x9f", "\\u009f" },
    { "\xc2\xa0\xc2\x9f\xc2\xa0", "\xc2\xa0\\u009f\xc2\xa0" },
    /* Direction controls, each end of each range; the characters beside
     * the ranges are shown as they are. */
    { "\u202a\u202e", "\\u202a\\u202e" },
    { "\u2066\u2069", "\\u2066\\u2069" },
    { "\u200e\u200f\u061c", "\\u200e\\u200f\\u061c" },
    { "evil\u202etxt.exe", "evil\\u202etxt.exe" },
    { "\u202f\u2065\u061b\u061d", "\u202f\u2065\u061b\u061d" },
    /* Zero-width characters. */
    { "\u200b\u200d", "\\u200b\\u200d" },
    { "a\u2060b\ufeffc", "a\\u2060b\\ufeffc" },
    { "\u200a\u2010\u205f\ufefe\uff00", "\u200a\u2010\u205f\ufefe\uff00" },
    /* Every other format character (Cf), the line and paragraph
     * separators (Zl, Zp); above U+FFFF in the long form.  Unassigned code
     * points beside them are shown as they are. */
    { "soft\u00adhyphen\u180e", "soft\\u00adhyphen\\u180e" },
    { "\ufff9\ufffa\ufffb", "\\ufff9\\ufffa\\ufffb" },
    { "\u2061\u2064\u206a\u206f", "\\u2061\\u2064\\u206a\\u206f" },
    { "\u0600\u06dd\u070f\u08e2", "\\u0600\\u06dd\\u070f\\u08e2" },
    { "line\u2028para\u2029", "line\\u2028para\\u2029" },
    { "org.example\U000e0041", "org.example\\U000e0041" },
    { "\U000e0001\U000e0020\U000e007f", "\\U000e0001\\U000e0020\\U000e007f" },
    { "\U000110bd\U0001d173", "\\U000110bd\\U0001d173" },
    { "\U000e0000\U000e0002\U000e0080\u2065", "\U000e0000\U000e0002\U000e0080\u2065" },
    /* Controls in text that is otherwise non-ASCII. */
    { "é\x1b[0m", "é\\x1b[0m" },
    { "漢\xc2\x9b", "漢\\u009b" },
    /* Bytes that are not UTF-8: each on its own, a lone C1 byte too. */
    { "\x9b" "31m", "\\x9b31m" },
    { "bad\xff", "bad\\xff" },
    { "cut\xc3", "cut\\xc3" },
    { "\xc0\xaf", "\\xc0\\xaf" },
    { "\xed\xa0\x80", "\\xed\\xa0\\x80" },
    { "é\xff\x1b", "é\\xff\\x1b" },
  };
  expect_shown (cases, terminal_safe);

  g_text storage;
  EXPECT_EQ (terminal_safe (nullptr, storage), nullptr);
}

TEST (TerminalSafe, PeerMessagesKeepTheirLineBreaks)
{
  const escape_case cases[] = {
    { "Traceback (most recent call last):\n\tFile \"x.py\"\nValueError: no\n",
      "Traceback (most recent call last):\n\tFile \"x.py\"\nValueError: no\n" },
    { "Invalid arguments\n", "Invalid arguments\n" },
    { "\t\n", "\t\n" },
    /* The rest is escaped as in names. */
    { "line\r\n\x1b[2Jgone\x7f", "line\\x0d\n\\x1b[2Jgone\\x7f" },
    { "\n\xc2\x9b\u202e\u2028\U000e0041\xff", "\n\\u009b\\u202e\\u2028\\U000e0041\\xff" },
    { "\x0b\x0c", "\\x0b\\x0c" },
  };
  expect_shown (cases, terminal_safe_message);
}

TEST (TerminalSafe, PeerValuesInGVariantTextFollowTheSameRule)
{
  struct value_case
  {
    const char *text; /* a value's GVariant text */
    const char *shown;
  } cases[] = {
    /* GVariant escapes controls and format characters itself, not the
     * line and paragraph separators. */
    { "('a\u2028b\u2029c', 7)", "('a\\u2028b\\u2029c', 7)" },
    { "['\u00ad\U000e0041', '\u202e', '\u0007\u001b\u009b']",
      "['\\u00ad\\U000e0041', '\\u202e', '\\a\\u001b\\u009b']" },
    { "{'k\u2028': <'\u2029'>}", "{'k\\u2028': <'\\u2029'>}" },
    { "'ünï 漢字 😀'", "'ünï 漢字 😀'" },
  };
  for (const value_case &c : cases)
    {
      g_unique<GError> error;
      g_ref<GVariant> value = adopt_ref (g_variant_parse (nullptr, c.text, nullptr, nullptr, out_ptr (error)));
      ASSERT_TRUE (value) << c.text << ": " << error->message;
      g_unique<GString> out (g_string_new ("= "));
      append_peer_value (out.get (), value.get (), FALSE);
      EXPECT_STREQ (out->str + 2, c.shown) << c.text;
      /* Still GVariant text, of the same value. */
      g_ref<GVariant> again = adopt_ref (g_variant_parse (nullptr, out->str + 2, nullptr, nullptr, nullptr));
      ASSERT_TRUE (again) << out->str;
      EXPECT_TRUE (g_variant_equal (value.get (), again.get ())) << out->str;
    }
}

}  // namespace
