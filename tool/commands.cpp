/* The command table, the general help and the two words that only print:
 * "help" (and "--help") and "--version". */
#include "commands.h"

#include <algorithm>
#include <glib/gi18n.h>
#include <vector>

#include "completion.h"
#include "front-end.h"
#include "gutil.h"

namespace {

/* "help" and "--help": the overview on standard output, nothing in a
 * completion run. */
bool print_help (int *argc, char ***argv, gboolean completion_mode)
{
  if (!completion_mode)
    show_command_overview (argc, argv, TRUE);
  return true;
}

/* "--version": the program and the version it was built as, nothing in a
 * completion run. */
bool print_version (int *, char ***, gboolean completion_mode)
{
  if (!completion_mode)
    g_print ("busquill %s\n", BUSQUILL_VERSION);
  return true;
}

/* The completion offers the first six words in the order that shells
 * have always been given them, which is not the order of the help. */
const command_entry command_entries[] = {
  { "help", N_("Shows this information"), 0, nullptr, print_help },
  { "introspect", N_("Introspect a remote object"), 3, &introspect_command },
  { "monitor", N_("Monitor a remote object"), 4, &monitor_command },
  { "call", N_("Invoke a method on a remote object"), 2, &call_command },
  { "emit", N_("Emit a signal"), 1, &emit_command },
  { "wait", N_("Wait for a bus name to appear"), 5, &wait_command },
  { "list", N_("List the names on the bus"), 6, &list_command },
  { "get", N_("Print properties of a remote object"), 7, &get_command },
  { "set", N_("Set a property of a remote object"), 8, &set_command },
  { "tree", N_("Show the object paths of a remote service"), 9, &tree_command },
  { "--help", nullptr, 0, nullptr, print_help },
  { "--version", nullptr, 0, nullptr, print_version },
};

}  // namespace

const std::span<const command_entry> command_table (command_entries);

const command_entry *find_command (const char *word)
{
  for (const command_entry &entry : command_table)
    if (g_strcmp0 (word, entry.word) == 0)
      return &entry;
  return nullptr;
}

void print_command_candidates ()
{
  std::vector<const command_entry *> listed;
  for (const command_entry &entry : command_table)
    if (entry.overview_line != nullptr)
      listed.push_back (&entry);
  std::stable_sort (listed.begin (), listed.end (), [] (const command_entry *a, const command_entry *b) {
    return a->candidate_place < b->candidate_place;
  });
  for (const command_entry *entry : listed)
    print_word_candidate (entry->word);
}

void show_command_overview (int *argc, char ***argv, gboolean use_stdout)
{
  g_unique<GOptionContext> context (g_option_context_new (_("COMMAND")));
  g_option_context_set_help_enabled (context.get (), FALSE);
  g_option_context_parse (context.get (), argc, argv, nullptr);

  g_text program_name (*argc >= 1 ? g_path_get_basename ((*argv)[0]) : g_strdup ("busquill-tool"));
  g_unique<GString> description (g_string_new (_("Commands:\n")));
  for (const command_entry &entry : command_table)
    if (entry.overview_line != nullptr)
      g_string_append_printf (description.get (), "  %-13s%s\n", entry.word, _(entry.overview_line));
  g_string_append_c (description.get (), '\n');
  g_string_append_printf (description.get (), _("Use “%s COMMAND --help” to get help on each command.\n"),
                          program_name.get ());
  g_option_context_set_description (context.get (), description->str);

  g_text help (g_option_context_get_help (context.get (), FALSE, nullptr));
  if (use_stdout)
    g_print ("%s", help.get ());
  else
    g_printerr ("%s", help.get ());
}
