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
    { "\u2029\u202f\u2065\u206a\u061b\u061d", "\u2029\u202f\u2065\u206a\u061b\u061d" },
    /* Zero-width characters. */
    { "\u200b\u200d", "\\u200b\\u200d" },
    { "a\u2060b\ufeffc", "a\\u2060b\\ufeffc" },
    { "\u200a\u2010\u205f\u2061\ufefe\uff00", "\u200a\u2010\u205f\u2061\ufefe\uff00" },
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
  for (const escape_case &c : cases)
    {
      g_text storage;
      const char *shown = terminal_safe (c.text, storage);
      EXPECT_STREQ (shown, c.shown) << "text: " << c.text;
      /* Text that needs nothing is handed back itself, not copied. */
      if (std::string (c.text) == c.shown)
        {
          EXPECT_EQ (shown, c.text) << "text: " << c.text;
        }
    }

  g_text storage;
  EXPECT_EQ (terminal_safe (nullptr, storage), nullptr);
}

}  // namespace
