/* The steps that every command handler shares, beginning with the
 * rewriting of the argument vector. */
#include <cstring>
#include <glib/gi18n.h>
#include <string>

#include "completion.h"
#include "connection-options.h"
#include "front-end.h"
#include "gutil.h"
#include "option-reading.h"
#include "terminal-text.h"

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
      g_text storage;
      g_printerr (_("Error: %s is not a valid bus name\n"), terminal_safe (dest, storage));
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
      g_text storage;
      g_printerr (_("Error: %s is not a valid object path\n"), terminal_safe (object_path, storage));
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

bool check_property_name (const char *value, g_text &interface_name, g_text &property_name)
{
  if (!split_at_last_dot (value, interface_name, property_name)
      || !g_dbus_is_interface_name (interface_name.get ()) || !g_dbus_is_member_name (property_name.get ()))
    {
      g_text storage;
      g_printerr (_("Error: Property name “%s” is invalid\n"), terminal_safe (value, storage));
      return false;
    }
  return true;
}

bool check_timeout (gint seconds)
{
  /* GIO refuses any other negative time-out (it would fail the call
   * without saying why). */
  if (seconds < -1)
    {
      g_printerr (_("Error: %d is not a valid timeout\n"), seconds);
      return false;
    }
  return true;
}

/* 0 and -1 (GIO's default, and the value when the option is absent) pass
 * unchanged; what does not fit in 32 bits waits as long as GIO can.  That
 * is G_MAXINT - 1: GIO reads G_MAXINT itself as no time-out at all. */
gint timeout_milliseconds (gint seconds)
{
  if (seconds <= 0)
    return seconds;
  if (seconds > G_MAXINT / 1000)
    return G_MAXINT - 1;
  return seconds * 1000;
}

int introspection_timeout_ms (gint call_timeout_ms)
{
  return call_timeout_ms > 0 && call_timeout_ms < TOOL_CALL_TIMEOUT_MS ? call_timeout_ms : TOOL_CALL_TIMEOUT_MS;
}

namespace {

/* What a run was given, released when it ends: the string options of the
 * handler's entries and of the connection group.  (A callback that keeps
 * a string holds it itself.) */
void release_string_options (const GOptionEntry *entries)
{
  release_option_strings (entries);
  release_connection_options ();
}

/* Releases the option strings when the handler's run ends, whichever way
 * it ends. */
struct option_strings_release
{
  const command_handler &handler;
  ~option_strings_release () { release_string_options (handler.entries); }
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

/* The options of the handler's context, in the order its parser looks
 * them up. */
option_table command_option_table (const command_handler &handler)
{
  return { { nullptr, handler.entries }, { CONNECTION_GROUP_NAME, connection_option_entries () } };
}

/* In a completion run, an option at the very end of the line whose value
 * is still to be typed would fail the parse, and a failed parse keeps
 * none of the values it read: take the option off the line.  In a group
 * of short options only its letter goes ("-yd" becomes "-y"); the
 * shortened word is kept with the run's vector, which outlives the
 * handler. */
void trim_option_missing_value (const option_table &table, int *argc, char ***argv)
{
  const command_line_reading line = read_command_line (table, *argc, *argv);
  if (line.options.empty () || !line.options.back ().value_missing)
    return;
  const option_use &last = line.options.back ();
  const char *word = (*argv)[last.word];
  if (word[1] != '-')
    {
      std::string shortened = word;
      shortened.erase (shortened.find (last.entry->short_name), 1);
      if (shortened != "-")
        {
          (*argv)[last.word] = keep_completion_word (shortened);
          return;
        }
    }
  remove_arg (last.word, argc, argv);
}

/* GLib's own help is off: a --help of ours, hidden, tells a request for
 * help from an unknown option. */
gboolean help_requested = FALSE;
const GOptionEntry help_entries[] = {
  { "help", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &help_requested, nullptr, nullptr },
  {}
};

/* A failed parse, or --help: what was wrong, if anything, then the
 * command's whole help, on standard error.  GLib's message quotes the
 * word as typed: escaped, a line feed in it keeps the message one line. */
void report_parse_failure (GOptionContext *context, const GError *error)
{
  if (!help_requested && error != nullptr)
    {
      g_text storage;
      g_printerr (_("Error parsing options: %s\n"), terminal_safe (error->message, storage));
    }
  g_text help (g_option_context_get_help (context, FALSE, nullptr));
  g_printerr ("%s", help.get ());
}

/* In a completion run, the value under the cursor decides before any
 * connection: an address gets its transports; a number, or "--name=" of
 * an option without a value, nothing.  Returns true when it did. */
bool complete_value_without_bus (const completion_position &position)
{
  if (position.value_of == nullptr)
    return position.value_attached;
  if (complete_connection_value (position.value_of))
    return true;
  return !value_has_candidates (position.value_of);
}

/* In a completion run without a connection, the options that choose one. */
void offer_endpoint_options (const handler_context &context)
{
  for (const GOptionEntry *entry = connection_option_entries (); entry->long_name != nullptr; entry++)
    context.offer_option (entry->long_name);
}

}  // namespace

bool run_command_handler (const command_entry &command, int *argc, char ***argv,
                          gboolean completion_mode, const char *completion_previous)
{
  const command_handler &handler = *command.handler;
  const option_table table = command_option_table (handler);
  help_requested = FALSE;
  completion_position position;
  if (completion_mode)
    position = read_completion_position (table, *argc, *argv, completion_previous,
                                         completion_cursor_of_run ());

  modify_argv0_for_command (argc, argv, command.word);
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
  if (!completion_mode)
    g_option_context_add_main_entries (context.get (), help_entries, "glib20");
  g_option_context_add_group (context.get (), make_connection_option_group ());

  if (completion_mode)
    trim_option_missing_value (table, argc, argv);

  g_unique<GError> error;
  const bool parsed = g_option_context_parse (context.get (), argc, argv, out_ptr (error));
  if (!completion_mode && (!parsed || help_requested))
    {
      report_parse_failure (context.get (), error.get ());
      return false;
    }
  error.reset ();
  if (!completion_mode && handler.check_options != nullptr && !handler.check_options ())
    return false;

  handler_context work_context{ argc, argv, nullptr, completion_mode,
                                completion_mode ? &position : nullptr };
  if (completion_mode && complete_value_without_bus (position))
    return true;
  if (!completion_mode && handler.connects_itself != nullptr && handler.connects_itself ())
    return handler.work (work_context);

  gboolean require_message_bus = handler.require_message_bus == nullptr || handler.require_message_bus ();
  g_ref<GDBusConnection> connection = adopt_ref (open_endpoint_connection (require_message_bus, out_ptr (error)));
  bool succeeded = false;
  if (!connection)
    {
      if (completion_mode)
        offer_endpoint_options (work_context);
      else
        report_connection_failure (error.get ());
    }
  else
    {
      work_context.connection = connection.get ();
      if (completion_mode)
        handler.complete (work_context);
      else
        succeeded = handler.work (work_context);
    }
  if (completion_mode && position.option_word)
    offer_remaining_options (table, connection_option_entries (), position);
  return succeeded;
}
