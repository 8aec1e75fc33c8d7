/* build_parameter_tuple without a bus: the words, the expected types, the
 * body it builds and what it prints on standard error. */
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "gutil.h"
#include "parameters.h"

namespace {

std::string captured_err;

void capture_printerr (const gchar *text)
{
  captured_err += text;
}

struct parse_outcome
{
  std::optional<std::string> body; /* printed with types; nullopt on failure */
  std::string err;
};

/* types: nullopt for no list; an entry of "" stands for "no expected type". */
parse_outcome parse (const std::vector<std::string> &words,
                     const std::optional<std::vector<std::string>> &types)
{
  std::vector<char *> argv{ const_cast<char *> ("busquill call") };
  for (const std::string &word : words)
    argv.push_back (const_cast<char *> (word.c_str ()));
  argv.push_back (nullptr);

  g_ref<GPtrArray> list;
  if (types)
    {
      list = adopt_ref (g_ptr_array_new_with_free_func ((GDestroyNotify) g_variant_type_free));
      for (const std::string &type : *types)
        g_ptr_array_add (list.get (), type.empty () ? nullptr : g_variant_type_new (type.c_str ()));
    }

  captured_err.clear ();
  GPrintFunc old = g_set_printerr_handler (capture_printerr);
  g_ref<GVariant> body = adopt_ref (build_parameter_tuple ((int) argv.size () - 1, argv.data (), list.get ()));
  g_set_printerr_handler (old);

  parse_outcome outcome;
  outcome.err = captured_err;
  if (body)
    {
      EXPECT_FALSE (g_variant_is_floating (body.get ()));
      g_text printed (g_variant_print (body.get (), TRUE));
      outcome.body = printed.get ();
    }
  return outcome;
}

struct parse_case
{
  std::vector<std::string> words;
  std::optional<std::vector<std::string>> types;
  std::string body;
  std::string err;
};

TEST (BuildParameterTuple, Bodies)
{
  using types = std::vector<std::string>;
  const parse_case cases[] = {
    { {}, std::nullopt, "()", "" },
    { {}, types{}, "()", "" },
    { { "hello" }, std::nullopt, "('hello',)", "" },
    { { "42", "hello" }, types{ "i", "s" }, "(42, 'hello')", "" },
    { { "42" }, std::nullopt, "(42,)", "" },
    { { "42" }, types{ "s" }, "('42',)", "" },
    { { "42" }, types{ "t" }, "(uint64 42,)", "" },
    { { "/a/b" }, types{ "o" }, "(objectpath '/a/b',)", "" },
    { { "'quoted'" }, std::nullopt, "('quoted',)", "" },
    { { "say \"hi\"" }, std::nullopt, "('say \"hi\"',)", "" },
    { { "it's \"x\"" }, std::nullopt, "(\"it's \\\"x\\\"\",)", "" },
    /* The backslash reaches the string syntax: \t is a tab. */
    { { "tab\\there" }, std::nullopt, "('tab\\there',)", "" },
    { { "" }, std::nullopt, "('',)", "" },
    { { "[1, 2]" }, std::nullopt, "([1, 2],)", "" },
    /* Only the first "--" is skipped, wherever it stands. */
    { { "--", "-5" }, std::nullopt, "(-5,)", "" },
    { { "1", "--", "-5", "--" }, std::nullopt, "(1, -5, '--')", "" },
    { { "--", "--" }, std::nullopt, "('--',)", "" },
    /* The "--" does not take a position among the expected types. */
    { { "--", "7", "8" }, types{ "y", "s" }, "(byte 0x07, '8')", "" },
    /* A surplus is parsed with inferred types after one warning. */
    { { "1", "a", "2", "b" }, types{ "i", "s" }, "(1, 'a', 2, 'b')",
      "Warning: Introspection data indicates 2 parameters but more was passed\n" },
    { { "7" }, types{}, "(7,)",
      "Warning: Introspection data indicates 0 parameters but more was passed\n" },
    /* An entry without a type leaves that word to inference. */
    { { "5", "42", "6" }, types{ "", "s", "" }, "(5, '42', 6)", "" },
  };
  for (const parse_case &c : cases)
    {
      std::string label = c.words.empty () ? "(no words)" : c.words[0];
      parse_outcome outcome = parse (c.words, c.types);
      ASSERT_TRUE (outcome.body.has_value ()) << label << ": " << outcome.err;
      EXPECT_EQ (*outcome.body, c.body) << label;
      EXPECT_EQ (outcome.err, c.err) << label;
    }
}

TEST (BuildParameterTuple, WordsThatParseInNeitherForm)
{
  using types = std::vector<std::string>;
  struct failure_case
  {
    std::vector<std::string> words;
    std::optional<types> expected;
    std::string err;
  };
  const failure_case cases[] = {
    /* The context is that of the word as typed, not of its quoted form. */
    { { "abc" }, types{ "u" }, "Error parsing parameter 1 of type “u”: unknown keyword:\n  abc\n  ^^^\n\n" },
    { { "--", "1", "abc", "never-looked-at" }, types{ "u", "a{sv}" },
      "Error parsing parameter 2 of type “a{sv}”: unknown keyword:\n  abc\n  ^^^\n\n" },
    /* A trailing backslash escapes the closing quote of the retry. */
    { { "ok", "oops\\" }, std::nullopt, "Error parsing parameter 2: unknown keyword:\n  oops\\\n  ^^^^ \n\n" },
    { { "1", "2", "x\\" }, types{ "i" },
      "Warning: Introspection data indicates 1 parameters but more was passed\n"
      "Error parsing parameter 3: expected value:\n  x\\\n  ^ \n\n" },
    { { "x\\" }, types{ "" }, "Error parsing parameter 1: expected value:\n  x\\\n  ^ \n\n" },
  };
  for (const failure_case &c : cases)
    {
      parse_outcome outcome = parse (c.words, c.expected);
      EXPECT_FALSE (outcome.body.has_value ()) << c.words.back ();
      EXPECT_EQ (outcome.err, c.err) << c.words.back ();
    }
}

/* Counts what GLib logs: a word, however broken, must never make GLib
 * warn (its critical warnings mean a call was misused). */
int glib_warnings = 0;

void count_glib_warning (const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
  glib_warnings++;
  ADD_FAILURE () << "GLib warned: " << message;
}

TEST (BuildParameterTuple, TextThatIsNotUtf8OrNamesNoCharacter)
{
  using types = std::vector<std::string>;
  struct failure_case
  {
    std::string word;
    std::optional<types> expected;
    std::string err;
  };
  const failure_case cases[] = {
    /* Raw bytes that are not UTF-8: in a bare word (so in its quoted
     * retry), in a literal, inside a container, in a dictionary key. */
    { "a\xff" "b", std::nullopt, "Error parsing parameter 1: text is not valid UTF-8:\n  a\\xffb\n   ^^^^ \n\n" },
    { "\xc3", types{ "s" }, "Error parsing parameter 1 of type “s”: text is not valid UTF-8:\n  \\xc3\n  ^^^^\n\n" },
    { "['\xc9']", std::nullopt, "Error parsing parameter 1: string is not valid UTF-8:\n  ['\\xc9']\n    ^^^^  \n\n" },
    { "{'k\xed\xa0\x80': 1}", std::nullopt,
      "Error parsing parameter 1: string is not valid UTF-8:\n  {'k\\xed\\xa0\\x80': 1}\n     ^^^^             \n\n" },
    /* Escapes that name a surrogate or lie beyond U+10FFFF, quoted or
     * bare (the retry quotes it), in a variant. */
    { "'\\ud800'", std::nullopt,
      "Error parsing parameter 1: invalid 4-character unicode escape:\n  '\\ud800'\n     ^^^^ \n\n" },
    { "\"\\uDFFF\"", types{ "s" },
      "Error parsing parameter 1 of type “s”: invalid 4-character unicode escape:\n  \"\\uDFFF\"\n     ^^^^ \n\n" },
    { "'\\U00110000'", std::nullopt,
      "Error parsing parameter 1: invalid 8-character unicode escape:\n  '\\U00110000'\n     ^^^^^^^^ \n\n" },
    { "'\\UFFFFFFFF'", std::nullopt,
      "Error parsing parameter 1: invalid 8-character unicode escape:\n  '\\UFFFFFFFF'\n     ^^^^^^^^ \n\n" },
    { "'\\U0000D800'", std::nullopt,
      "Error parsing parameter 1: invalid 8-character unicode escape:\n  '\\U0000D800'\n     ^^^^^^^^ \n\n" },
    { "<'x\\ud800'>", std::nullopt,
      "Error parsing parameter 1: invalid 4-character unicode escape:\n  <'x\\ud800'>\n       ^^^^  \n\n" },
    /* A bare escape fails as a word and, quoted, as a string: the
     * context shown is the word's, as for every word that parses in
     * neither form. */
    { "\\udc00", std::nullopt, "Error parsing parameter 1: expected value:\n  \\udc00\n  ^     \n\n" },
  };
  guint handler = g_log_set_handler ("GLib", (GLogLevelFlags) (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                                     count_glib_warning, nullptr);
  for (const failure_case &c : cases)
    {
      parse_outcome outcome = parse ({ c.word }, c.expected);
      EXPECT_FALSE (outcome.body.has_value ()) << c.word;
      EXPECT_EQ (outcome.err, c.err) << c.word;
    }
  g_log_remove_handler ("GLib", handler);

  /* What stays valid: the escapes' neighbours, byte strings of any bytes,
   * an escaped backslash before "ud800". */
  const parse_case valid[] = {
    { { "'\\ud7ff\\ue000\\U0010FFFF'" }, std::nullopt, "('\\ud7ff\xee\x80\x80\\U0010ffff',)", "" },
    { { "b'\xff\\ud800'" }, std::nullopt, "(b'\\377ud800',)", "" },
    { { "'\\\\ud800'" }, std::nullopt, "('\\\\ud800',)", "" },
    { { "'é' ", "ünï" }, std::nullopt, "('é', 'ünï')", "" },
  };
  for (const parse_case &c : valid)
    {
      parse_outcome outcome = parse (c.words, c.types);
      ASSERT_TRUE (outcome.body.has_value ()) << c.words[0] << ": " << outcome.err;
      EXPECT_EQ (*outcome.body, c.body) << c.words[0];
      EXPECT_EQ (outcome.err, c.err) << c.words[0];
    }
}

/* n copies of text. */
std::string repeated (const std::string &text, int n)
{
  std::string result;
  for (int i = 0; i < n; i++)
    result += text;
  return result;
}

/* Nested n deep: open n times, then the core, then close n times. */
std::string nested (const std::string &open, int n, const std::string &core, const std::string &close)
{
  return repeated (open, n) + core + repeated (close, n);
}

TEST (BuildParameterTuple, BodiesThatDBusCannotCarry)
{
  struct refusal_case
  {
    std::vector<std::string> words;
    std::string err; /* "" when the body is sent */
  };
  const std::string error = "Error: Parameter ";
  const refusal_case cases[] = {
    { { "just 5" }, error + "1 of type “mi” cannot be sent over D-Bus: D-Bus has no maybe type\n" },
    { { "1", "@mi nothing" }, error + "2 of type “mi” cannot be sent over D-Bus: D-Bus has no maybe type\n" },
    { { "[<just 'x'>]" }, error + "1 of type “av” cannot be sent over D-Bus: D-Bus has no maybe type\n" },
    { { "{1, 2}" },
      error + "1 of type “{ii}” cannot be sent over D-Bus: a dictionary entry can only be an element of an array\n" },
    { { "(1, {1, 2})" },
      error + "1 of type “(i{ii})” cannot be sent over D-Bus: a dictionary entry can only be an element of an array\n" },
    { { "<{'a', 1}>" },
      error + "1 of type “v” cannot be sent over D-Bus: a dictionary entry can only be an element of an array\n" },
    { { "{1: 2}" }, "" },
    { { "()" }, error + "1 of type “()” cannot be sent over D-Bus: D-Bus has no empty structure\n" },
    { { "[()]" }, error + "1 of type “a()” cannot be sent over D-Bus: D-Bus has no empty structure\n" },
    /* 32 arrays one inside another, 32 structures nested, 32 dictionary
     * entries nested (each its own count, as the bus daemon keeps them),
     * 64 levels of containers in all, variants included. */
    { { nested ("[", 32, "1", "]") }, "" },
    { { nested ("[", 33, "1", "]") },
      error + "1 of type “" + repeated ("a", 33) + "i” cannot be sent over D-Bus: arrays nested more than 32 deep\n" },
    { { nested ("[", 33, "<1>", "]") },
      error + "1 of type “" + repeated ("a", 33) + "v” cannot be sent over D-Bus: arrays nested more than 32 deep\n" },
    { { nested ("(", 32, "1", ",)") }, "" },
    { { nested ("(", 33, "1", ",)") },
      error + "1 of type “" + nested ("(", 33, "i", ")")
          + "” cannot be sent over D-Bus: structures nested more than 32 deep\n" },
    { { "[{1, " + nested ("(", 32, "1", ",)") + "}]" }, "" },
    { { "[{1, " + nested ("(", 33, "1", ",)") + "}]" },
      error + "1 of type “a{i" + nested ("(", 33, "i", ")")
          + "}” cannot be sent over D-Bus: structures nested more than 32 deep\n" },
    { { nested ("[(", 32, "1", ",)]") }, "" },
    { { nested ("[(", 32, "<1>", ",)]") },
      error + "1 of type “" + nested ("a(", 32, "v", ")")
          + "” cannot be sent over D-Bus: containers nested more than 64 deep\n" },
    { { nested ("<", 64, "1", ">") }, "" },
    { { nested ("<", 65, "1", ">") }, error + "1 of type “v” cannot be sent over D-Bus: containers nested more than 64 deep\n" },
    /* A dictionary {1: ...} is an array of entries: two levels each. */
    { { nested ("[{1:", 21, "1", "}]") }, "" },
    { { nested ("[{1:", 22, "1", "}]") },
      error + "1 of type “" + nested ("aa{i", 22, "i", "}")
          + "” cannot be sent over D-Bus: containers nested more than 64 deep\n" },
    { { "[{1:" + nested ("<", 61, "1", ">") + "}]" }, "" },
    { { "[{1:" + nested ("<", 62, "1", ">") + "}]" },
      error + "1 of type “aa{iv}” cannot be sent over D-Bus: containers nested more than 64 deep\n" },
    /* A variant's contents are a signature of their own. */
    { { nested ("(", 30, "<" + nested ("(", 32, "1", ",)") + ">", ",)") }, "" },
    { { "<" + nested ("(", 33, "1", ",)") + ">" },
      error + "1 of type “v” cannot be sent over D-Bus: structures nested more than 32 deep\n" },
    /* 255 bytes of signature, in one value or across the body. */
    { { "(" + repeated ("1,", 252) + "1)" }, "" },
    { { "(" + repeated ("1,", 253) + "1)" },
      error + "1 of type “(" + repeated ("i", 254)
          + ")” cannot be sent over D-Bus: the signature of the message would be longer than 255 bytes\n" },
    { { "<(" + repeated ("1,", 253) + "1)>" },
      error + "1 of type “v” cannot be sent over D-Bus: the signature of a variant's value is longer than 255 bytes\n" },
    { { "(" + repeated ("1,", 252) + "1)", "2" },
      error + "2 of type “i” cannot be sent over D-Bus: the signature of the message would be longer than 255 bytes\n" },
  };
  for (const refusal_case &c : cases)
    {
      parse_outcome outcome = parse (c.words, std::nullopt);
      const std::string label = c.words.back ().substr (0, 40);
      EXPECT_EQ (outcome.body.has_value (), c.err.empty ()) << label;
      EXPECT_EQ (outcome.err, c.err) << label;
    }
}

TEST (ParseAsQuotedString, QuotesOnlyTheDoubleQuote)
{
  struct quoted_case
  {
    const char *word;
    const char *type;
    const char *value; /* the string it yields, or nullptr on failure */
  };
  const quoted_case cases[] = {
    { "plain", nullptr, "plain" },
    { "a\"b", "s", "a\"b" },
    { "a\\nb", nullptr, "a\nb" },
    { "", nullptr, "" },
    { "end\\", nullptr, nullptr },
    { "42", "i", nullptr },
  };
  for (const quoted_case &c : cases)
    {
      g_unique<GVariantType> type (c.type ? g_variant_type_new (c.type) : nullptr);
      g_unique<GError> error;
      g_ref<GVariant> value = adopt_ref (parse_as_quoted_string (type.get (), c.word, out_ptr (error)));
      if (c.value == nullptr)
        {
          EXPECT_FALSE (value) << c.word;
          EXPECT_TRUE (error) << c.word;
          continue;
        }
      ASSERT_TRUE (value) << c.word << ": " << (error ? error->message : "");
      EXPECT_STREQ (g_variant_get_string (value.get (), nullptr), c.value) << c.word;
    }
}

}  // namespace
