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

/* What the completion run of an unknown or missing command word offers. */
static const char command_word_candidates[] = "help \nemit \ncall \nintrospect \nmonitor \nwait \n";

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

struct command_entry
{
  const char *word;
  command_function run;
};

const command_entry command_table[] = {
  { "emit", run_emit_command },
  { "call", run_call_command },
  { "introspect", run_introspect_command },
  { "monitor", run_monitor_command },
  { "wait", run_wait_command },
};

command_function find_command (const char *word)
{
  for (const command_entry &entry : command_table)
    if (g_strcmp0 (word, entry.word) == 0)
      return entry.run;
  return nullptr;
}

}  // namespace

int main (int argc, char **argv)
{
  int exit_status = 1;
  gboolean completion_mode = FALSE;
  char *completion_previous = nullptr;

  install_output_handlers ();
  setlocale (LC_ALL, "");
  textdomain ("glib20");
  g_text locale_dir (_glib_get_locale_dir ());
  bindtextdomain ("glib20", locale_dir.get ());
  bind_textdomain_codeset ("glib20", "UTF-8");

  if (argc < 2)
    {
      show_command_overview (&argc, &argv, FALSE);
      return exit_status;
    }
  if (g_strcmp0 (argv[1], "help") == 0)
    {
      show_command_overview (&argc, &argv, TRUE);
      return finish_output () ? 0 : 1;
    }

  /* A completion run passes through here twice: first for "complete", then
   * for the command of the shell line. */
  for (;;)
    {
      if (g_strcmp0 (argv[1], "--help") == 0)
        {
          if (!completion_mode)
            show_command_overview (&argc, &argv, TRUE);
          exit_status = 0;
          break;
        }
      if (command_function run = find_command (argv[1]))
        {
          if (run (&argc, &argv, completion_mode, completion_previous))
            exit_status = 0;
          break;
        }
      if (win32_run_session_bus_offered && g_strcmp0 (argv[1], "_win32_run_session_bus") == 0)
        {
          exit_status = 0;
          g_win32_run_session_bus (nullptr, nullptr, nullptr, 0);
          break;
        }
      if (!completion_mode && argc == 4 && g_strcmp0 (argv[1], "complete") == 0)
        {
          if (!setup_completion_run (&argc, &argv, &completion_previous))
            break;
          exit_status = 0;
          completion_mode = TRUE;
          if (g_strcmp0 (argv[1], "help") == 0)
            break;
          continue;
        }

      if (completion_mode)
        {
          g_print ("%s", command_word_candidates);
        }
      else
        {
          g_printerr ("Unknown command '%s'\n", argv[1]);
          show_command_overview (&argc, &argv, FALSE);
        }
      break;
    }

  g_free (completion_previous);
  /* A result that did not reach standard output is a failure, in a
   * completion run too. */
  if (!finish_output ())
    exit_status = 1;
  return exit_status;
}
