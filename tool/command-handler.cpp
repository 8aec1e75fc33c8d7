/* The steps that every command handler shares, beginning with the
 * rewriting of the argument vector. */
#include <cstring>
#include <glib/gi18n.h>

#include "connection-options.h"
#include "front-end.h"
#include "gutil.h"
#include "option-reading.h"

void remove_arg (int num, int *argc, char ***argv)
{
  tool_assert (num <= (*argc));
  for (int n = num; (*argv)[n] != nullptr; n++)
    (*argv)[n] = (*argv)[n + 1];
  (*argv)[*argc] = nullptr;
  (*argc)--;
}

void modify_argv0_for_command (int *argc, char ***argv, const char *command)
{
  tool_assert (*argc > 1);
  tool_assert (g_strcmp0 ((*argv)[1], command) == 0);
  remove_arg (1, argc, argv);

  /* The old argv[0] and the new one live until the process ends. */
  g_text program_name (g_path_get_basename ((*argv)[0]));
  (*argv)[0] = g_strdup_printf ("%s %s", program_name.get (), command);
}

bool check_destination (const char *dest)
{
  if (dest == nullptr)
    {
      g_printerr (_("Error: Destination is not specified\n"));
      return false;
    }
  if (!g_dbus_is_name (dest))
    {
      g_printerr (_("Error: %s is not a valid bus name\n"), dest);
      return false;
    }
  return true;
}

bool check_object_path (const char *object_path)
{
  if (object_path == nullptr)
    {
      g_printerr (_("Error: Object path is not specified\n"));
      return false;
    }
  return check_optional_object_path (object_path);
}

bool check_optional_object_path (const char *object_path)
{
  if (object_path != nullptr && !g_variant_is_object_path (object_path))
    {
      g_printerr (_("Error: %s is not a valid object path\n"), object_path);
      return false;
    }
  return true;
}

bool split_at_last_dot (const char *value, g_text &interface_name, g_text &member_name)
{
  const char *dot = strrchr (value, '.');
  if (dot == nullptr)
    return false;
  interface_name.reset (g_strndup (value, dot - value));
  member_name.reset (g_strdup (dot + 1));
  return true;
}

namespace {

/* In a completion run, an option word at the very end of the line means
 * that its value is being typed: take it off so that parsing does not fail
 * on the missing value, and remember which one it was. */
unsigned trim_trailing_option_words (const char *const *words, int *argc, char ***argv)
{
  unsigned wanted = 0;
  if (words == nullptr)
    return 0;
  for (unsigned i = 0; words[i] != nullptr; i++)
    {
      if (*argc >= 2 && g_strcmp0 ((*argv)[*argc - 1], words[i]) == 0)
        {
          remove_arg (*argc - 1, argc, argv);
          wanted |= 1u << i;
        }
    }
  return wanted;
}

/* What a run was given, released when it ends: the string options of the
 * handler's entries and of the connection group, and the strings that
 * callbacks keep. */
void release_string_options (const GOptionEntry *entries, char **const *callback_strings)
{
  release_option_strings (entries);
  for (char **const *string = callback_strings; string != nullptr && *string != nullptr; string++)
    g_clear_pointer (*string, g_free);
  release_connection_options ();
}

/* Releases the option strings when the handler's run ends, whichever way
 * it ends. */
struct option_strings_release
{
  const command_handler &handler;
  ~option_strings_release () { release_string_options (handler.entries, handler.callback_strings); }
};

/* GLib's usage line puts its own translated "[OPTION…]" before the
 * parameter string, so a parameter string that begins with those words
 * (the catalogue's "[OPTION…] BUS-NAME" does) drops them and the blank
 * after them, in every language.  A translation that does not begin so is
 * kept whole. */
const char *usage_parameter_string (const char *parameter_string)
{
  const char *translated = _(parameter_string);
  const char *options_word = _("[OPTION…]");
  std::size_t length = std::strlen (options_word);
  if (std::strncmp (translated, options_word, length) == 0 && translated[length] == ' ')
    return translated + length + 1;
  return translated;
}

}  // namespace

bool run_command_handler (const command_handler &handler, int *argc, char ***argv,
                          gboolean completion_mode, const char *completion_previous)
{
  modify_argv0_for_command (argc, argv, command_word (handler.entry));
  /* Declared first, so the strings go after the connection and the
   * context. */
  option_strings_release release_options{ handler };

  g_unique<GOptionContext> context (g_option_context_new (
      handler.parameter_string != nullptr ? usage_parameter_string (handler.parameter_string) : nullptr));
  if (completion_mode)
    g_option_context_set_ignore_unknown_options (context.get (), TRUE);
  g_option_context_set_help_enabled (context.get (), FALSE);
  g_option_context_set_summary (context.get (), _(handler.summary));
  g_option_context_add_main_entries (context.get (), handler.entries, "glib20");
  g_option_context_add_group (context.get (), make_connection_option_group ());

  handler_context work_context{ argc, argv, nullptr, completion_mode, completion_previous, 0 };
  if (completion_mode)
    work_context.wanted = trim_trailing_option_words (handler.trailing_words, argc, argv);

  if (!g_option_context_parse (context.get (), argc, argv, nullptr) && !completion_mode)
    {
      g_text help (g_option_context_get_help (context.get (), FALSE, nullptr));
      g_printerr ("%s", help.get ());
      return false;
    }

  gboolean require_message_bus = handler.require_message_bus == nullptr || handler.require_message_bus ();
  g_unique<GError> error;
  g_ref<GDBusConnection> connection = adopt_ref (open_endpoint_connection (require_message_bus, out_ptr (error)));
  if (!connection)
    {
      report_connection_failure (error.get (), completion_mode, completion_previous);
      return false;
    }

  work_context.connection = connection.get ();
  return handler.work (work_context);
}
