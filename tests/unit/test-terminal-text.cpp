/* terminal_safe: what a peer's text becomes before it reaches a terminal. */
#include <gtest/gtest.h>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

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
    { "a\x1b[31mb", "a\\u001b[31mb" },
    { "\x1b]0;title\x07", "\\u001b]0;title\\u0007" },
    { "\x01\t\n\r\x1f", "\\u0001\\u0009\\u000a\\u000d\\u001f" },
    { "del\x7f", "del\\u007f" },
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
    { "\u202f\u061b\u061d", "\u202f\u061b\u061d" },
    /* Zero-width characters. */
    { "\u200b\u200d", "\\u200b\\u200d" },
    { "a\u2060b\ufeffc", "a\\u2060b\\ufeffc" },
    { "\u200a\u2010\u205f\ufefc\uff01", "\u200a\u2010\u205f\ufefc\uff01" },
    /* Every other format character (Cf), the line and paragraph
     * separators (Zl, Zp); above U+FFFF in the long form. */
    { "soft\u00adhyphen\u180e", "soft\\u00adhyphen\\u180e" },
    { "\ufff9\ufffa\ufffb", "\\ufff9\\ufffa\\ufffb" },
    { "\u2061\u2064\u206a\u206f", "\\u2061\\u2064\\u206a\\u206f" },
    { "\u0600\u06dd\u070f\u08e2", "\\u0600\\u06dd\\u070f\\u08e2" },
    { "line\u2028para\u2029", "line\\u2028para\\u2029" },
    { "org.example\U000e0041", "org.example\\U000e0041" },
    { "\U000e0001\U000e0020\U000e007f", "\\U000e0001\\U000e0020\\U000e007f" },
    { "\U000110bd\U0001d173", "\\U000110bd\\U0001d173" },
    /* What a terminal shows as nothing, or as a box: the default
     * ignorable code points (Hangul fillers, the grapheme joiner, variation
     * selectors, Khmer inherent vowels, Mongolian selectors, the reserved
     * ones among them), private use, unassigned code points and
     * noncharacters; their neighbours are shown. */
    { "Get\u3164", "Get\\u3164" },
    { "\u115f\u1160\u3164\uffa0\u034f", "\\u115f\\u1160\\u3164\\uffa0\\u034f" },
    { "\u115e\u1161\u3165\uffa1\u034e\u0350", "\u115e\u1161\u3165\uffa1\u034e\u0350" },
    { "\ufe00\ufe0f\U000e0100\U000e01ef", "\\ufe00\\ufe0f\\U000e0100\\U000e01ef" },
    { "\ufe10\u17b3\u17b6\u180a\u1810", "\ufe10\u17b3\u17b6\u180a\u1810" },
    { "\u17b4\u17b5\u180b\u180f", "\\u17b4\\u17b5\\u180b\\u180f" },
    { "\ue000\uf8ff\U000f0000\U0010fffd", "\\ue000\\uf8ff\\U000f0000\\U0010fffd" },
    { "\u0378\u2065\U000e0000\U000e0080\U000e01f0", "\\u0378\\u2065\\U000e0000\\U000e0080\\U000e01f0" },
    { "\ufdd0\ufdef\ufffe\uffff\U0001fffe\U0010ffff",
      "\\ufdd0\\ufdef\\ufffe\\uffff\\U0001fffe\\U0010ffff" },
    { "\ufdcf\ufdf0\ufffd\U0001f600", "\ufdcf\ufdf0\ufffd\U0001f600" },
    /* Controls in text that is otherwise non-ASCII. */
    { "é\x1b[0m", "é\\u001b[0m" },
    { "漢\xc2\x9b", "漢\\u009b" },
    /* Bytes that are not UTF-8: each on its own, a lone C1 byte too. */
    { "\x9b" "31m", "\\x9b31m" },
    { "bad\xff", "bad\\xff" },
    { "cut\xc3", "cut\\xc3" },
    { "\xc0\xaf", "\\xc0\\xaf" },
    { "\xed\xa0\x80", "\\xed\\xa0\\x80" },
    { "é\xff\x1b", "é\\xff\\u001b" },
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
    { "line\r\n\x1b[2Jgone\x7f", "line\\u000d\n\\u001b[2Jgone\\u007f" },
    { "\n\xc2\x9b\u202e\u2028\U000e0041\xff", "\n\\u009b\\u202e\\u2028\\U000e0041\\xff" },
    { "\x0b\x0c", "\\u000b\\u000c" },
    { "No such method 'Get\u3164'\n", "No such method 'Get\\u3164'\n" },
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
    /* Inside strings what the names escape besides is text: an emoji's
     * variation selector, private-use glyphs, a Hangul filler. */
    { "['❤\ufe0f', '\ue000\U000f0000', 'Get\u3164', '\\n\\t']",
      "['❤\ufe0f', '\ue000\U000f0000', 'Get\u3164', '\\n\\t']" },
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

/* The first line of a file of the Unicode Character Database, which names
 * it and its version, and the value of each code point it lists. */
struct ucd_file
{
  std::string title;
  std::vector<std::pair<char32_t, std::string>> values;
};

bool read_ucd_file (const std::string &path, ucd_file &file)
{
  std::ifstream in (path);
  if (!in || !std::getline (in, file.title))
    return false;
  const std::regex data ("^([0-9A-F]{4,6})(?:\\.\\.([0-9A-F]{4,6}))?\\s*;\\s*([A-Za-z_]+)");
  std::smatch match;
  for (std::string line; std::getline (in, line);)
    if (std::regex_search (line, match, data))
      {
        char32_t first = (char32_t) std::stoul (match[1], nullptr, 16);
        char32_t last = match[2].matched ? (char32_t) std::stoul (match[2], nullptr, 16) : first;
        for (char32_t c = first; c <= last; c++)
          file.values.emplace_back (c, match[3]);
      }
  return true;
}

/* The generated table against the files it was made from, code point by
 * code point. */
TEST (EscapedCodePoints, TableIsTheUnicodeDataOfItsVersion)
{
  ucd_file categories, properties;
  if (!read_ucd_file (UNICODE_DATA_DIR "/extracted/DerivedGeneralCategory.txt", categories)
      || !read_ucd_file (UNICODE_DATA_DIR "/DerivedCoreProperties.txt", properties))
    GTEST_SKIP () << "the Unicode Character Database is not in " UNICODE_DATA_DIR " (Debian's unicode-data)";
  if (categories.title.find ("-15.0.0.") == std::string::npos
      || properties.title.find ("-15.0.0.") == std::string::npos)
    GTEST_SKIP () << "the table is of Unicode 15.0.0; " UNICODE_DATA_DIR " holds " << categories.title;

  std::vector<bool> in_names (0x110000), in_values (0x110000);
  for (const auto &[c, category] : categories.values)
    {
      in_names[c] = category == "Cc" || category == "Cf" || category == "Co" || category == "Cn"
                    || category == "Zl" || category == "Zp";
      in_values[c] = category == "Cc" || category == "Cf" || category == "Zl" || category == "Zp";
    }
  for (const auto &[c, property] : properties.values)
    if (property == "Default_Ignorable_Code_Point")
      in_names[c] = true;

  unsigned wrong = 0;
  for (char32_t c = 0; c < 0x110000 && wrong < 10; c++)
    if (escaped_in_names (c) != in_names[c] || escaped_in_values (c) != in_values[c])
      {
        ADD_FAILURE () << "U+" << std::hex << (unsigned) c << ": names " << escaped_in_names (c)
                       << ", values " << escaped_in_values (c);
        wrong++;
      }
}

}  // namespace
