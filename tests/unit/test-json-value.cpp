/* What --json writes for numbers and strings, byte for byte: strict JSON
 * that reads back as what was sent. */
#include <gtest/gtest.h>
#include <cstring>
#include <regex>
#include <string>

#include "gutil.h"
#include "json-value.h"

namespace {

/* One line written by write, without its newline. */
template <typename Write> std::string document_text (Write write)
{
  // The writer appends to this GString, which is declared first so that it outlives the writer.
  g_unique<GString> line (g_string_new (nullptr));
  json_writer writer (line.get ());
  write (writer);
  writer.end_line ();
  // strchr finds the first newline, so this holds only if the single newline is the last byte. A
  // line break inside a string must therefore come out escaped, or one document would span two
  // lines.
  EXPECT_EQ (std::strchr (line->str, '\n'), line->str + line->len - 1) << line->str;
  return std::string (line->str, line->len - 1);
}

std::string value_text (GVariant *value)
{
  // Callers pass a newly built, still floating value. Sinking turns the floating reference into a
  // full one, which held then releases. A value that the caller already owned would gain an extra
  // reference here and leak.
  g_ref<GVariant> held = adopt_ref (g_variant_ref_sink (value));
  return document_text ([&] (json_writer &writer) { write_value_data (writer, held.get ()); });
}

// The text ends at its first NUL byte, so the cases built on this helper cannot hold a NUL inside
// a string.
std::string string_text (const char *text)
{
  return document_text ([&] (json_writer &writer) { writer.string (text); });
}

// The callbacks ask only for values and members, so each comma and colon in the expected text is
// the writer's own work. A wrong state after closing a nested container would show as a missing or
// doubled comma.
TEST (JsonWriter, PutsTheSeparatorsWhereverTheValuesNest)
{
  EXPECT_EQ (document_text ([] (json_writer &w) {
               w.begin_object ();
               w.end_object ();
             }),
             "{}");
  EXPECT_EQ (document_text ([] (json_writer &w) {
               w.begin_array ();
               w.end_array ();
             }),
             "[]");
  /* Containers empty and full, first, inside and last; a value written
   * before; every kind of scalar. */
  EXPECT_EQ (document_text ([] (json_writer &w) {
               w.begin_object ();
               w.member ("a");
               w.begin_array ();
               w.begin_object ();
               w.end_object ();
               w.begin_array ();
               w.end_array ();
               w.begin_array ();
               w.integer (1);
               w.begin_object ();
               w.member ("x");
               w.null ();
               w.end_object ();
               w.end_array ();
               w.end_array ();
               w.member ("o");
               w.begin_object ();
               w.end_object ();
               w.member ("kept");
               // This text is already JSON and goes in as it stands, without quotes or escapes,
               // yet the writer must still treat it as one value: the colon comes before it and a
               // comma before the next member.
               w.written_value (R"j({"k":[1,2]})j");
               w.member ("s");
               w.string_or_null ("t");
               w.member ("none");
               w.string_or_null (nullptr);
               w.member ("b");
               w.boolean (false);
               w.member ("d");
               w.number (-2.5);
               w.end_object ();
             }),
             R"j({"a":[{},[],[1,{"x":null}]],"o":{},"kept":{"k":[1,2]},"s":"t","none":null,"b":false,"d":-2.5})j");

  /* Lines one after another into the same text. */
  g_unique<GString> text (g_string_new ("x"));
  // The text already holds "x", which shows that the writer appends and puts no separator before
  // its first value. The second array also starts without a comma, so end_line must leave the
  // writer ready for a new document.
  json_writer writer (text.get ());
  for (int i = 0; i < 2; i++)
    {
      writer.begin_array ();
      writer.boolean (true);
      writer.integer (i);
      writer.end_array ();
      writer.end_line ();
    }
  EXPECT_STREQ (text->str, "x[true,0]\n[true,1]\n");
}

TEST (JsonWriter, IntegersAreExactAndATBeyondSignedIsItsDigits)
{
  EXPECT_EQ (document_text ([] (json_writer &w) {
               w.begin_array ();
               w.integer (0);
               w.integer (-1);
               w.integer (G_MININT64);
               w.integer (G_MAXINT64);
               // The largest signed 64-bit value is still written as a number, here ending in 807.
               // One more, ending in 808, becomes a quoted string of its digits, and so does the
               // unsigned maximum.
               w.unsigned_integer ((guint64) G_MAXINT64);
               w.unsigned_integer ((guint64) G_MAXINT64 + 1);
               w.unsigned_integer (G_MAXUINT64);
               w.end_array ();
             }),
             R"j([0,-1,-9223372036854775808,9223372036854775807,9223372036854775807,"9223372036854775808","18446744073709551615"])j");
}

TEST (JsonValue, TypedValuesAndBodies)
{
  // Each value is the text of a variant, so the loop can unwrap it and pass on exactly the type
  // shown in the angle brackets. Variants nested deeper keep a type and data object of their own,
  // as the members a and b do. A maybe becomes an array of no elements or one: nothing gives []
  // and just 7 gives [7].
  const struct
  {
    const char *value;
    const char *json;
  } cases[] = {
    { "<@a{sv} {}>", R"j({"type":"a{sv}","data":{}})j" },
    { "<{'a': <int32 1>, 'b': <@as []>}>", R"j({"type":"a{sv}","data":{"a":{"type":"i","data":1},"b":{"type":"as","data":[]}}})j" },
    /* Keys that make no member names, and repeated ones: pairs. */
    { "<{1: 'one'}>", R"j({"type":"a{is}","data":[[1,"one"]]})j" },
    { "<@a{ss} [{'k', 'x'}, {'k', 'y'}]>", R"j({"type":"a{ss}","data":[["k","x"],["k","y"]]})j" },
    { "<(uint64 18446744073709551615, @mi nothing, just byte 7, objectpath '/a', signature 'ai')>",
      R"j({"type":"(tmimyog)","data":["18446744073709551615",[],[7],"/a","ai"]})j" },
    { "<[@ay [1, 2], []]>", R"j({"type":"aay","data":[[1,2],[]]})j" },
  };
  for (const auto &c : cases)
    {
      g_ref<GVariant> variant = adopt_ref (g_variant_new_parsed (c.value));
      // g_variant_get_variant returns a new reference, so value and variant are released
      // separately.
      g_ref<GVariant> value = adopt_ref (g_variant_get_variant (variant.get ()));
      EXPECT_EQ (document_text ([&] (json_writer &w) { write_typed_value (w, value.get ()); }), c.json) << c.value;
    }

  // A body is a tuple, but its type is written without the outer parentheses: "si", not "(si)".
  // The callback opens and closes the object because write_body_members adds only the members. A
  // null body must give an empty type and an empty array.
  g_ref<GVariant> body = adopt_ref (g_variant_new_parsed ("('a', 5)"));
  auto body_text = [] (GVariant *b) {
    return document_text ([&] (json_writer &w) {
      w.begin_object ();
      write_body_members (w, b);
      w.end_object ();
    });
  };
  EXPECT_EQ (body_text (body.get ()), R"j({"type":"si","data":["a",5]})j");
  EXPECT_EQ (body_text (nullptr), R"j({"type":"","data":[]})j");
}

TEST (JsonValue, EveryFiniteDoubleIsAJsonNumberThatReadsBackEqual)
{
  // The expected texts have up to 17 significant digits, enough for a double to read back as the
  // same value, which is why 0.1 ends in a 1. The literal 9007199254740993.0 has no exact double
  // and is already ...992 before it is written. A whole number without an exponent gets ".0"; one
  // with an exponent does not.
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
  // This is the JSON number grammar: no leading zeros, at least one digit after a point, and
  // nothing after the exponent. Since regex_match needs the whole text to fit, "1e+20.0" fails.
  const std::regex json_number ("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][-+]?[0-9]+)?");
  for (const auto &c : cases)
    {
      std::string text = value_text (g_variant_new_double (c.number));
      EXPECT_EQ (text, c.text);
      EXPECT_TRUE (std::regex_match (text, json_number)) << text;
      // g_ascii_strtod ignores the locale, so a decimal comma in the user's settings cannot change
      // the result.
      double back = g_ascii_strtod (text.c_str (), nullptr);
      // Comparing bytes tells -0.0 from 0.0, which == would call equal.
      EXPECT_EQ (std::memcmp (&back, &c.number, sizeof back), 0) << text;
    }

  /* In arrays read in place and among other tokens, the same. */
  const double numbers[] = { 1e20, -1e100, 2.5 };
  EXPECT_EQ (value_text (g_variant_new_fixed_array (G_VARIANT_TYPE_DOUBLE, numbers, 3, sizeof (double))),
             "[1e+20,-1e+100,2.5]");
  // The string holds text that looks like a number with a stray ".0". It must come through
  // unchanged, so number formatting may not be applied by searching the finished line.
  EXPECT_EQ (value_text (g_variant_new_parsed ("({'e': 1e20}, 'x1e+20.0', [1e308], true, 1e20)")),
             R"j([{"e":1e+20},"x1e+20.0",[1e+308],true,1e+20])j");
  // JSON has no spelling for NaN or the infinities, so each becomes null and the array keeps its
  // length.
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
  // Each control byte grows to the six characters of its escape, so a million of them give
  // 6,000,002 bytes with the two quotes.
  std::string json = string_text (many.c_str ());
  ASSERT_EQ (json.size (), 2 + 6 * many.size ());
  // Thirteen characters are the opening quote and two whole escapes.
  EXPECT_EQ (json.substr (0, 13), R"j("\u001f\u001f)j");
}

}  // namespace
