/* What --json writes for numbers and strings, byte for byte: strict JSON
 * that reads back as what was sent. */
#include <gtest/gtest.h>
#include <cstring>
#include <regex>
#include <string>

#include "json-value.h"

namespace {

std::string document_text (JsonNode *root)
{
  json_line_writer writer;
  g_unique<GString> line (g_string_new (nullptr));
  append_json_document (line.get (), writer, root);
  EXPECT_EQ (std::strchr (line->str, '\n'), line->str + line->len - 1) << line->str;
  return std::string (line->str, line->len - 1);
}

std::string value_text (GVariant *value)
{
  g_ref<GVariant> held = adopt_ref (g_variant_ref_sink (value));
  g_ref<JsonNode> root = adopt_ref (json_value_data_node (held.get ()));
  return document_text (root.get ());
}

std::string string_text (const char *text)
{
  g_ref<JsonNode> root = adopt_ref (json_node_new (JSON_NODE_VALUE));
  json_node_set_string (root.get (), text);
  return document_text (root.get ());
}

TEST (JsonValue, EveryFiniteDoubleIsAJsonNumberThatReadsBackEqual)
{
  const struct
  {
    double number;
    const char *text;
  } cases[] = {
    /* After an exponent json-glib's ".0" made no number. */
    { 1e20, "1e+20" },
    { 1e308, "1e+308" },
    { -1e100, "-1e+100" },
    { 1e17, "1e+17" },
    { 5e-324, "4.9406564584124654e-324" },
    /* What was JSON stays as it was. */
    { -0.0, "-0.0" },
    { 0.1, "0.10000000000000001" },
    { 3.0, "3.0" },
    { 9007199254740993.0, "9007199254740992.0" },
    { 1e16, "10000000000000000.0" },
    { 1.7976931348623157e308, "1.7976931348623157e+308" },
    { 1e-7, "9.9999999999999995e-08" },
  };
  const std::regex json_number ("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][-+]?[0-9]+)?");
  for (const auto &c : cases)
    {
      std::string text = value_text (g_variant_new_double (c.number));
      EXPECT_EQ (text, c.text);
      EXPECT_TRUE (std::regex_match (text, json_number)) << text;
      double back = g_ascii_strtod (text.c_str (), nullptr);
      EXPECT_EQ (std::memcmp (&back, &c.number, sizeof back), 0) << text;
    }

  /* In arrays read in place and among other tokens, the same. */
  const double numbers[] = { 1e20, -1e100, 2.5 };
  EXPECT_EQ (value_text (g_variant_new_fixed_array (G_VARIANT_TYPE_DOUBLE, numbers, 3, sizeof (double))),
             "[1e+20,-1e+100,2.5]");
  EXPECT_EQ (value_text (g_variant_new_parsed ("({'e': 1e20}, 'x1e+20.0', [1e308], true, 1e20)")),
             R"j([{"e":1e+20},"x1e+20.0",[1e+308],true,1e+20])j");
  EXPECT_EQ (value_text (g_variant_new_parsed ("[nan, inf, -inf]")), "[null,null,null]");
}

TEST (JsonValue, StringsEscapeWhatTheTextOutputEscapes)
{
  const struct
  {
    const char *text;
    const char *json;
  } cases[] = {
    /* JSON's own escapes as json-glib writes them. */
    { "\"\\/\b\f\n\r\t\x01\x7f", R"j("\"\\/\b\f\n\r\t\u0001\u007f")j" },
    { "é 日本 😀", "\"é 日本 😀\"" },
    { "", "\"\"" },
    /* U+001F, which json-glib leaves raw. */
    { "\x1f", R"j("\u001f")j" },
    { "a\x1f\x1f" "b", R"j("a\u001f\u001fb")j" },
    /* C1 controls, direction, format and invisible code points, the
     * separators; above U+FFFF as a surrogate pair. */
    { "\u009b2J\u0080", R"j("\u009b2J\u0080")j" },
    { "evil\u202etxt\u2028\u2029", R"j("evil\u202etxt\u2028\u2029")j" },
    { "Get\u3164 \u00ad\u200b\ufeff", R"j("Get\u3164 \u00ad\u200b\ufeff")j" },
    { "\u2764\ufe0f\ue000", R"j("❤\ufe0f\ue000")j" },
    { "\U000f0000\U000e0041\U0010ffff", R"j("\udb80\udc00\udb40\udc41\udbff\udfff")j" },
    /* A byte that is not UTF-8 has no JSON escape. */
    { "bad\xff\xc3", R"j("bad\ufffd\ufffd")j" },
  };
  for (const auto &c : cases)
    EXPECT_EQ (string_text (c.text), c.json) << c.text;

  /* Member names too. */
  EXPECT_EQ (value_text (g_variant_new_parsed ("{'k\u202e\x1f': 'v\u3164'}")), R"j({"k\u202e\u001f":"v\u3164"})j");

  /* Long runs, in one pass. */
  std::string many (1000000, '\x1f');
  std::string json = string_text (many.c_str ());
  ASSERT_EQ (json.size (), 2 + 6 * many.size ());
  EXPECT_EQ (json.substr (0, 13), R"j("\u001f\u001f)j");
}

}  // namespace
