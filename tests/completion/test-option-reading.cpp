/* Reading a command line with an option table: the reader against GLib's
 * own parser, and what the word under a completion cursor is. */
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "completion.h"
#include "gutil.h"
#include "option-reading.h"

namespace {

/* A table with every kind of option the commands use, and two options
 * with the same letter in different groups (as wait has -a twice). */
gchar *test_dest = nullptr;
gint test_timeout = -1;
gboolean test_flag = FALSE;
gboolean test_activate_given = FALSE;
gchar *test_activate = nullptr;
gboolean test_system = FALSE;
gchar *test_address = nullptr;

gboolean on_activate (const gchar *, const gchar *value, gpointer, GError **)
{
  test_activate_given = TRUE;
  g_free (test_activate);
  test_activate = g_strdup (value);
  return TRUE;
}

const GOptionEntry main_entries[] = {
  { "dest", 'd', 0, G_OPTION_ARG_STRING, &test_dest, "", nullptr },
  { "activate", 'a', G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK, (gpointer) on_activate, "", nullptr },
  { "timeout", 't', 0, G_OPTION_ARG_INT, &test_timeout, "", nullptr },
  { "flag", 'f', 0, G_OPTION_ARG_NONE, &test_flag, "", nullptr },
  {}
};
const GOptionEntry group_entries[] = {
  { "system", 'y', 0, G_OPTION_ARG_NONE, &test_system, "", nullptr },
  { "address", 'a', 0, G_OPTION_ARG_STRING, &test_address, "", nullptr },
  {}
};
const option_table table = { { nullptr, main_entries }, { "connection", group_entries } };

/* The values an option table ends up with, as one comparable text. */
std::string values (const char *dest, gint timeout, gboolean flag, gboolean activate_given,
                    const char *activate, gboolean system, const char *address)
{
  auto text = [] (const char *value) { return value != nullptr ? "'" + std::string (value) + "'" : "-"; };
  return "dest=" + text (dest) + " timeout=" + std::to_string (timeout) + " flag=" + std::to_string (flag)
         + " activate=" + (activate_given ? text (activate) : "no") + " system=" + std::to_string (system)
         + " address=" + text (address);
}

/* What GLib's parser makes of words (with unknown options ignored, as in
 * a completion run), or nothing when the parse fails. */
std::optional<std::string> parsed_by_glib (const std::vector<std::string> &words)
{
  g_clear_pointer (&test_dest, g_free);
  g_clear_pointer (&test_activate, g_free);
  g_clear_pointer (&test_address, g_free);
  test_timeout = -1;
  test_flag = test_system = test_activate_given = FALSE;

  /* Copies: ignoring an unknown letter of a group of short options, the
   * parser rewrites the word in place. */
  std::vector<std::string> copies (words);
  std::vector<char *> argv = { (char *) "prog" };
  for (std::string &word : copies)
    argv.push_back (word.data ());
  argv.push_back (nullptr);
  int argc = (int) argv.size () - 1;
  char **argv_data = argv.data ();

  g_unique<GOptionContext> context (g_option_context_new (nullptr));
  g_option_context_set_help_enabled (context.get (), FALSE);
  g_option_context_set_ignore_unknown_options (context.get (), TRUE);
  g_option_context_add_main_entries (context.get (), main_entries, nullptr);
  GOptionGroup *group = g_option_group_new ("connection", "", "", nullptr, nullptr);
  g_option_group_add_entries (group, group_entries);
  g_option_context_add_group (context.get (), group);
  if (!g_option_context_parse (context.get (), &argc, &argv_data, nullptr))
    return std::nullopt;
  return values (test_dest, test_timeout, test_flag, test_activate_given, test_activate, test_system,
                 test_address);
}

/* The same from the reader: the last value of each option counts. */
std::optional<std::string> read_by_table (const std::vector<std::string> &words)
{
  std::vector<const char *> argv = { "prog" };
  for (const std::string &word : words)
    argv.push_back (word.c_str ());
  command_line_reading reading = read_command_line (table, (int) argv.size (), argv.data ());
  if (reading.malformed)
    return std::nullopt;
  const char *dest = nullptr, *activate = nullptr, *address = nullptr;
  gint timeout = -1;
  gboolean flag = FALSE, activate_given = FALSE, system = FALSE;
  for (const option_use &use : reading.options)
    {
      if (use.value_missing)
        return std::nullopt;
      if (use.entry->arg_data == &test_dest)
        dest = use.value;
      else if (use.entry->arg_data == &test_timeout)
        timeout = atoi (use.value);
      else if (use.entry->arg_data == &test_flag)
        flag = TRUE;
      else if (use.entry->arg_data == (gpointer) on_activate)
        activate_given = TRUE, activate = use.value;
      else if (use.entry->arg_data == &test_system)
        system = TRUE;
      else if (use.entry->arg_data == &test_address)
        address = use.value;
    }
  return values (dest, timeout, flag, activate_given, activate, system, address);
}

TEST (OptionReading, ReadsAsGLibParses)
{
  const std::vector<std::string> cases[] = {
    { "-d", "x" }, { "--dest", "x" }, { "--dest=x" }, { "--dest=" }, { "--dest=a=b" },
    /* A value is the next word, whatever it looks like. */
    { "--dest", "--flag" }, { "-d", "-y" }, { "-d", "" },
    /* GLib attaches no value to a short option: -dx is -d and -x. */
    { "-dx", "y" }, { "-dy", "x" }, { "-yd", "x" }, { "-fy" },
    /* Two letters that take a value in one word fail the parse. */
    { "-dt", "x", "5" }, { "-ad", "x" }, { "-da", "x" },
    /* An optional value: attached, or a next word that is no option. */
    { "-a" }, { "-a", "x" }, { "-a", "-y" }, { "--activate" }, { "--activate", "x" },
    { "--activate", "-f" }, { "--activate=x" }, { "--activate=" },
    /* The main entries come first: -a is --activate, not --address. */
    { "--address", "x" }, { "--address=x" },
    /* A group's name, or the start of it, before an option of its own. */
    { "--connection-address", "x" }, { "--conn-address=x" }, { "--c-system" }, { "--connection-dest", "x" },
    { "--system=1" }, { "--flag=0" },
    { "-t", "5" }, { "--timeout=7" }, { "-t", "-3" },
    /* Missing values. */
    { "-d" }, { "--dest" }, { "-yd" }, { "--timeout" },
    /* Unknown options are passed over, without a value. */
    { "--bogus", "-d", "x" }, { "--bogus", "x" }, { "-qd", "x" }, { "--de", "x" },
    /* Positional words, the separator, the last value winning. */
    { "x", "--dest", "y", "z" }, { "--", "-d", "x" }, { "-", "-d", "x" }, { "--dest=a", "--dest", "b" },
  };
  for (const std::vector<std::string> &words : cases)
    {
      std::string label;
      for (const std::string &word : words)
        label += "[" + word + "]";
      EXPECT_EQ (read_by_table (words), parsed_by_glib (words)) << label;
    }
}

TEST (OptionReading, PositionalWordsAndTheSeparator)
{
  const char *argv[] = { "prog", "x", "--dest", "y", "--bogus", "-", "--", "-d", "z" };
  command_line_reading reading = read_command_line (table, 9, argv);
  EXPECT_EQ (reading.positional, (std::vector<int>{ 1, 5, 7, 8 }));
  EXPECT_EQ (reading.separator, 6);
  ASSERT_EQ (reading.options.size (), 1u);
  EXPECT_EQ (reading.options[0].word, 2);
  EXPECT_EQ (reading.options[0].value_word, 3);
}

/* The cursor of a request whose line is split as the tool splits it. */
completion_cursor cursor_in (const std::string &line, std::size_t cursor)
{
  int argc = 0;
  g_unique<char *> words;
  char **split = nullptr;
  if (!g_shell_parse_argv (line.c_str (), &argc, &split, nullptr))
    return {};
  words.reset (split);
  return find_completion_cursor (line.c_str (), cursor, argc, words.get ());
}

TEST (CompletionCursor, Table)
{
  struct cursor_case
  {
    std::string line;
    std::size_t cursor;
    int word;
    bool between_words;
    bool equals_typed;
  } cases[] = {
    { "busquill call --dest org", 24, 3, false, false },
    { "busquill call --dest org", 22, 3, false, false },
    /* On the blank after a word: that word. */
    { "busquill call --dest org", 20, 2, false, false },
    { "busquill call --dest ", 21, 3, true, false },
    { "busquill call  --dest", 14, 2, true, false },
    { "busquill", 0, 0, false, false },
    { " busquill", 0, 0, true, false },
    { "busquill call --dest=org.x", 26, 2, false, true },
    /* The '=' counts when it is before the cursor. */
    { "busquill call --dest=org.x", 18, 2, false, false },
    { "busquill call --address unix:path=/x", 36, 3, false, true },
    /* Quotes elsewhere are read as the shell reads them. */
    { "busquill call --dest 'a b' -o /x", 32, 5, false, false },
    /* A word that begins inside quotes or after an escaped blank cannot be
     * placed. */
    { "busquill call --dest 'a b'", 26, -1, false, false },
    { "busquill call a\\ b", 18, -1, false, false },
  };
  for (const cursor_case &c : cases)
    {
      completion_cursor found = cursor_in (c.line, c.cursor);
      SCOPED_TRACE (c.line + " @" + std::to_string (c.cursor));
      EXPECT_EQ (found.word, c.word);
      if (c.word >= 0)
        {
          EXPECT_EQ (found.between_words, c.between_words);
          EXPECT_EQ (found.equals_typed, c.equals_typed);
        }
    }
}

/* The position of the cursor at the end of line, told as one text. */
std::string position_at_end (const std::string &line)
{
  int argc = 0;
  char **split = nullptr;
  if (!g_shell_parse_argv (line.c_str (), &argc, &split, nullptr))
    return "unsplittable";
  g_unique<char *> words (split);
  g_text previous (find_completion_previous (line.c_str (), line.size ()));
  completion_cursor cursor = find_completion_cursor (line.c_str (), line.size (), argc, words.get ());
  completion_position position = read_completion_position (table, argc, words.get (), previous.get (), cursor);

  std::string told;
  if (position.value_of != nullptr)
    told = std::string (position.value_attached ? "attached " : "value ") + position.value_of->long_name
           + (position.value_empty ? " empty" : " typed");
  else if (position.value_attached)
    told = "attached nothing";
  else if (position.option_word)
    told = "option";
  else if (position.positional_word)
    told = "positional";
  else
    told = "nothing";
  told += " |";
  for (const GOptionEntry *entry : position.given)
    told += std::string (" ") + entry->long_name;
  return told + " | " + std::to_string (position.other_positional);
}

TEST (CompletionPosition, Table)
{
  const std::pair<std::string, std::string> cases[] = {
    /* Values, by every form that leaves the value to the cursor's word;
     * the option itself is given by the word before. */
    { "busquill x --dest ", "value dest empty | dest | 0" },
    { "busquill x -d ", "value dest empty | dest | 0" },
    { "busquill x -yd ", "value dest empty | system dest | 0" },
    { "busquill x -dy org", "value dest typed | dest system | 0" },
    { "busquill x -d org.ex", "value dest typed | dest | 0" },
    { "busquill x --dest=", "attached dest empty | | 0" },
    { "busquill x --dest=:1", "attached dest typed | | 0" },
    { "busquill x --conn-address=un", "attached address typed | | 0" },
    { "busquill x --connection-address ", "value address empty | address | 0" },
    { "busquill x -t ", "value timeout empty | timeout | 0" },
    /* A value is taken whatever it looks like... */
    { "busquill x -d -", "value dest typed | dest | 0" },
    /* ...but an optional one only from a word that is no option. */
    { "busquill x -a ", "value activate empty | activate | 0" },
    { "busquill x -a org", "value activate typed | activate | 0" },
    { "busquill x --activate -", "option | activate | 0" },
    /* A word with '=' that names no option that takes a value. */
    { "busquill x --flag=", "attached nothing | | 0" },
    { "busquill x --bogus=x", "attached nothing | | 0" },
    /* Options: given are those of the other words. */
    { "busquill x -", "option | | 0" },
    { "busquill x --system --de", "option | system | 0" },
    { "busquill x --system --dest", "option | system | 0" },
    { "busquill x -f -d org --dest", "option | flag dest | 0" },
    /* After the separator every word is positional. */
    { "busquill x -- -", "positional | | 0" },
    { "busquill x -- --dest ", "positional | | 1" },
    { "busquill x --system ", "positional | system | 0" },
    { "busquill x a.b c", "positional | | 1" },
    { "busquill x a.b --dest x ", "positional | dest | 1" },
    /* The word before counts as the line's last option, as before. */
    { "busquill x --dest a --flag ", "positional | dest flag | 0" },
    /* The program and the command word are not the command's words. */
    { "busquill", "nothing | | 0" },
    { "busquill x", "nothing | | 0" },
  };
  for (const auto &[line, told] : cases)
    EXPECT_EQ (position_at_end (line), told) << line;
}

}  // namespace
