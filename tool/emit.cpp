/* The emit command: emit one signal, broadcast or to one unique name, with
 * a body built from the positional words, and make sure it has left the
 * process. */
#include <cstring>
#include <glib/gi18n.h>

#include "commands.h"
#include "completion.h"
#include "front-end.h"
#include "gutil.h"
#include "parameters.h"
#include "terminal-text.h"

namespace {

gchar *emit_dest = nullptr;
gchar *emit_object_path = nullptr;
gchar *emit_signal = nullptr;

const GOptionEntry emit_entries[] = {
  { "dest", 'd', 0, G_OPTION_ARG_STRING, &emit_dest, N_("Optional destination for signal (unique name)"), nullptr },
  { "object-path", 'o', 0, G_OPTION_ARG_STRING, &emit_object_path, N_("Object path to emit signal on"), nullptr },
  { "signal", 's', 0, G_OPTION_ARG_STRING, &emit_signal, N_("Signal and interface name"), nullptr },
  {}
};

/* A broadcast needs no bus: without a destination, an explicit address may
 * be a plain peer. */
bool emit_requires_message_bus ()
{
  return emit_dest != nullptr;
}

/* The listers need a destination, so without one only the option words
 * are offered. */
void complete_emit (const handler_context &context)
{
  /* After "--" every word is a parameter word, which has no candidates. */
  if (context.completion->after_separator)
    return;
  if (context.value_wanted ("dest"))
    {
      list_bus_name_candidates (context.connection, FALSE);
      return;
    }
  if (emit_dest != nullptr && context.value_typed ("dest"))
    {
      list_bus_name_candidates (context.connection, emit_dest[0] == ':');
      return;
    }
  /* Both options are offered here; the run goes on. */
  if (emit_dest == nullptr && emit_object_path == nullptr)
    context.offer_option ("dest");
  if (context.value_wanted ("object-path") && emit_dest != nullptr)
    {
      list_object_path_candidates (context.connection, emit_dest, "/");
      return;
    }
  if (emit_object_path == nullptr)
    {
      context.offer_option ("object-path");
      return;
    }
  if (context.value_typed ("object-path"))
    {
      if (emit_dest != nullptr)
        {
          g_text parent (parent_object_path (emit_object_path));
          list_object_path_candidates (context.connection, emit_dest, parent.get ());
        }
      return;
    }
  const bool signal_value = context.value_wanted ("signal") || context.value_typed ("signal");
  if (context.value_wanted ("signal") && emit_dest != nullptr)
    {
      list_member_candidates (context.connection, emit_dest, emit_object_path, member_kinds::signals);
      return;
    }
  if (emit_signal == nullptr)
    {
      if (!signal_value)
        context.offer_option ("signal");
      return;
    }
  if (emit_dest != nullptr && context.value_typed ("signal"))
    list_member_candidates (context.connection, emit_dest, emit_object_path, member_kinds::signals);
}

bool emit_work (handler_context &context)
{
  if (emit_dest != nullptr && !g_dbus_is_unique_name (emit_dest))
    {
      g_text storage;
      g_printerr (_("Error: %s is not a valid unique bus name.\n"), terminal_safe (emit_dest, storage));
      return false;
    }
  if (!check_object_path (emit_object_path))
    return false;
  if (emit_signal == nullptr)
    {
      g_printerr (_("Error: Signal name is not specified\n"));
      return false;
    }
  g_text interface_name, signal_name;
  if (!split_at_last_dot (emit_signal, interface_name, signal_name))
    {
      g_text storage;
      g_printerr (_("Error: Signal name “%s” is invalid\n"), terminal_safe (emit_signal, storage));
      return false;
    }
  if (!g_dbus_is_interface_name (interface_name.get ()))
    {
      g_text storage;
      g_printerr (_("Error: %s is not a valid interface name\n"), terminal_safe (interface_name.get (), storage));
      return false;
    }
  if (!g_dbus_is_member_name (signal_name.get ()))
    {
      g_text storage;
      g_printerr (_("Error: %s is not a valid member name\n"), terminal_safe (signal_name.get (), storage));
      return false;
    }

  g_ref<GVariant> body = adopt_ref (build_parameter_tuple (*context.argc, *context.argv, nullptr));
  if (!body)
    return false;

  g_unique<GError> error;
  if (!g_dbus_connection_emit_signal (context.connection, emit_dest, emit_object_path,
                                      interface_name.get (), signal_name.get (), body.get (),
                                      out_ptr (error)))
    {
      print_error (error.get ());
      return false;
    }
  /* Emitting only queues the message; the process must not end before it
   * is written. */
  if (!g_dbus_connection_flush_sync (context.connection, nullptr, out_ptr (error)))
    {
      g_text storage;
      g_printerr (_("Error flushing connection: %s\n"), terminal_safe_message (error->message, storage));
      return false;
    }
  return true;
}

}  // namespace

const command_handler emit_command = {
  emit_entries, nullptr, N_("Emit a signal."),
  emit_requires_message_bus, emit_work, complete_emit,
};
