/* busquill: the entry, the command dispatch, the general help and the
 * rewriting of the argument vector that every command does first. */
#include <clocale>
#include <glib/gi18n.h>

#include "commands.h"
#include "completion.h"
#include "front-end.h"
#include "gutil.h"
#include "standard-output.h"
#include "win32-platform.h"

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

using command_function = bool (*) (int *, char ***, gboolean, const char *);

/* "help" and "--help": the overview on standard output, nothing in a
 * completion run. */
bool run_help_command (int *argc, char ***argv, gboolean completion_mode, const char *)
{
  if (!completion_mode)
    show_command_overview (argc, argv, TRUE);
  return true;
}

struct command_entry
{
  const char *word;
  command_function run;
  /* Offered by the completion of the command word. */
  bool listed;
};

/* The command words, in the order of the completion candidates.  The help
 * text lists them too, as one translatable text. */
const command_entry command_table[] = {
  { "help", run_help_command, true },
  { "--help", run_help_command, false },
  { "emit", run_emit_command, true },
  { "call", run_call_command, true },
  { "introspect", run_introspect_command, true },
  { "monitor", run_monitor_command, true },
  { "wait", run_wait_command, true },
};

command_function find_command (const char *word)
{
  for (const command_entry &entry : command_table)
    if (g_strcmp0 (word, entry.word) == 0)
      return entry.run;
  return nullptr;
}

/* Runs the command that argv[1] names and returns the exit status.  A
 * completion run comes through here twice: first for "complete", then for
 * the command of the shell line. */
int dispatch (int *argc, char ***argv, gboolean completion_mode, g_text &completion_previous)
{
  const char *word = (*argv)[1];
  const int failure_status = completion_mode ? 0 : 1;

  if (command_function run = find_command (word))
    return run (argc, argv, completion_mode, completion_previous.get ()) ? 0 : failure_status;
  if (win32_run_session_bus_offered && g_strcmp0 (word, "_win32_run_session_bus") == 0)
    {
      g_win32_run_session_bus (nullptr, nullptr, nullptr, 0);
      return 0;
    }
  if (!completion_mode && *argc == 4 && g_strcmp0 (word, "complete") == 0)
    {
      if (!setup_completion_run (argc, argv, out_ptr (completion_previous)))
        return 1;
      return dispatch (argc, argv, TRUE, completion_previous);
    }

  if (completion_mode)
    {
      for (const command_entry &entry : command_table)
        if (entry.listed)
          print_word_candidate (entry.word);
      return 0;
    }
  g_printerr ("Unknown command '%s'\n", word);
  show_command_overview (argc, argv, FALSE);
  return 1;
}

}  // namespace

int main (int argc, char **argv)
{
  install_output_handlers ();
  setlocale (LC_ALL, "");
  textdomain ("glib20");
  g_text locale_dir (_glib_get_locale_dir ());
  bindtextdomain ("glib20", locale_dir.get ());
  bind_textdomain_codeset ("glib20", "UTF-8");

  if (argc < 2)
    {
      show_command_overview (&argc, &argv, FALSE);
      return 1;
    }

  /* The word before the cursor, in a completion run. */
  g_text completion_previous;
  int exit_status = dispatch (&argc, &argv, FALSE, completion_previous);
  completion_previous.reset ();
  /* A result that did not reach standard output is a failure, in a
   * completion run too. */
  if (!finish_output ())
    exit_status = 1;
  return exit_status;
}
