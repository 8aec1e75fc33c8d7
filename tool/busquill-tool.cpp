/* busquill: the entry and the command dispatch. */
#include <clocale>
#include <glib/gi18n.h>

#include "commands.h"
#include "completion.h"
#include "front-end.h"
#include "gutil.h"
#include "standard-output.h"
#include "terminal-text.h"
#include "win32-platform.h"

namespace {

/* Runs the command that argv[1] names and returns the exit status.  A
 * completion run comes through here twice: first for "complete", then for
 * the command of the shell line. */
int dispatch (int *argc, char ***argv, gboolean completion_mode, g_text &completion_previous)
{
  const char *word = (*argv)[1];
  const int failure_status = completion_mode ? 0 : 1;

  if (const command_entry *command = find_command (word))
    {
      const bool succeeded = command->handler != nullptr
                                 ? run_command_handler (*command, argc, argv, completion_mode,
                                                        completion_previous.get ())
                                 : command->print (argc, argv, completion_mode);
      return succeeded ? 0 : failure_status;
    }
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
      print_command_candidates ();
      return 0;
    }
  g_text storage;
  g_printerr ("Unknown command '%s'\n", terminal_safe (word, storage));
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
