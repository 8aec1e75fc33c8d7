/* The command table, the general help and the two words that only print:
 * "help" (and "--help") and "--version". */
#include "commands.h"

#include <glib/gi18n.h>

#include "front-end.h"
#include "gutil.h"
#include "tool-assert.h"

void show_command_overview (int *argc, char ***argv, gboolean use_stdout)
{
  g_unique<GOptionContext> context (g_option_context_new (_("COMMAND")));
  g_option_context_set_help_enabled (context.get (), FALSE);
  g_option_context_parse (context.get (), argc, argv, nullptr);

  g_text program_name (*argc >= 1 ? g_path_get_basename ((*argv)[0]) : g_strdup ("busquill-tool"));
  g_text description (g_strdup_printf (
      _("Commands:\n"
        "  help         Shows this information\n"
        "  introspect   Introspect a remote object\n"
        "  monitor      Monitor a remote object\n"
        "  call         Invoke a method on a remote object\n"
        "  emit         Emit a signal\n"
        "  wait         Wait for a bus name to appear\n"
        "\n"
        "Use “%s COMMAND --help” to get help on each command.\n"),
      program_name.get ()));
  g_option_context_set_description (context.get (), description.get ());

  g_text help (g_option_context_get_help (context.get (), FALSE, nullptr));
  if (use_stdout)
    g_print ("%s", help.get ());
  else
    g_printerr ("%s", help.get ());
}

namespace {

/* "help" and "--help": the overview on standard output, nothing in a
 * completion run. */
bool run_help_command (int *argc, char ***argv, gboolean completion_mode, const char *)
{
  if (!completion_mode)
    show_command_overview (argc, argv, TRUE);
  return true;
}

/* "--version": the program and the version it was built as, nothing in a
 * completion run. */
bool run_version_command (int *, char ***, gboolean completion_mode, const char *)
{
  if (!completion_mode)
    g_print ("busquill %s\n", BUSQUILL_VERSION);
  return true;
}

const command_entry command_entries[] = {
  { "help", run_help_command, true },
  { "--help", run_help_command, false },
  { "--version", run_version_command, false },
  { "emit", run_emit_command, true },
  { "call", run_call_command, true },
  { "introspect", run_introspect_command, true },
  { "monitor", run_monitor_command, true },
  { "wait", run_wait_command, true },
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

const char *command_word (command_function run)
{
  for (const command_entry &entry : command_table)
    if (entry.run == run)
      return entry.word;
  tool_assert (!"a handler that the command table does not name");
  return nullptr;
}
