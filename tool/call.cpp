/* The call command: invoke one method on a remote object with a body built
 * from the positional words, and print the reply with type annotations, or
 * as JSON. */
#include <cstring>
#include <glib/gi18n.h>

#include "commands.h"
#include "completion.h"
#include "front-end.h"
#include "gutil.h"
#include "json-value.h"
#include "parameters.h"
#include "standard-output.h"
#include "terminal-text.h"

namespace {

gchar *call_dest = nullptr;
gchar *call_object_path = nullptr;
gchar *call_method = nullptr;
gint call_timeout = -1;
gboolean call_interactive = FALSE;
gboolean call_json = FALSE;

const GOptionEntry call_entries[] = {
  { "dest", 'd', 0, G_OPTION_ARG_STRING, &call_dest, N_("Destination name to invoke method on"), nullptr },
  { "object-path", 'o', 0, G_OPTION_ARG_STRING, &call_object_path, N_("Object path to invoke method on"), nullptr },
  { "method", 'm', 0, G_OPTION_ARG_STRING, &call_method, N_("Method and interface name"), nullptr },
  { "timeout", 't', 0, G_OPTION_ARG_INT, &call_timeout, N_("Timeout in seconds"), nullptr },
  { "interactive", 'i', 0, G_OPTION_ARG_NONE, &call_interactive, N_("Allow interactive authorization"), nullptr },
  { "json", 0, 0, G_OPTION_ARG_NONE, &call_json, N_("Print the reply as JSON"), nullptr },
  {}
};

/* The rows after the destination and path ones: the method. */
void complete_call (const handler_context &context)
{
  /* After "--" every word is a parameter word, which has no candidates. */
  if (context.completion->after_separator)
    return;
  if (complete_destination_and_path (context, call_dest, call_object_path))
    return;
  if (context.value_wanted ("method"))
    list_member_candidates (context.connection, call_dest, call_object_path, member_kinds::methods);
  else if (call_method == nullptr)
    context.offer_option ("method");
  else if (context.value_typed ("method"))
    list_member_candidates (context.connection, call_dest, call_object_path, member_kinds::methods);
}

/* The method's declared in-argument types; when Introspect runs out of
 * time, the words are parsed with their inferred types. */
g_ref<GPtrArray> fetch_call_in_types (const char *interface_name, const char *method_name,
                                      GDBusConnection *connection, gint call_timeout_ms)
{
  return adopt_ref (fetch_method_in_types (connection, call_dest, call_object_path, interface_name,
                                           method_name, introspection_timeout_ms (call_timeout_ms)));
}

/* After an InvalidArgs answer, the signature the method declares, when
 * the body sent had another one: when it had that one, the service
 * refused a value, not the types, and the hint would only mislead.  An
 * entry without a usable type would make the signature wrong, so no hint
 * is given then. */
void print_invalid_args_hint (const GPtrArray *in_types, GVariant *body)
{
  g_unique<GString> declared (g_string_new (nullptr));
  for (guint i = 0; i < in_types->len; i++)
    {
      const GVariantType *type = (const GVariantType *) g_ptr_array_index (in_types, i);
      if (type == nullptr)
        return;
      g_string_append_len (declared.get (), g_variant_type_peek_string (type),
                           g_variant_type_get_string_length (type));
    }
  /* The body is a tuple: its signature is its type without the parentheses. */
  const char *sent = g_variant_get_type_string (body);
  const gsize sent_length = std::strlen (sent) - 2;
  if (declared->len == sent_length && std::strncmp (declared->str, sent + 1, sent_length) == 0)
    return;

  if (in_types->len == 0)
    g_printerr ("(According to introspection data, you need to pass no arguments)\n");
  else
    g_printerr ("(According to introspection data, you need to pass '%s')\n", declared->str);
}

/* --json: {"type": OUT-SIGNATURE, "data": [VALUES]} on one line, in UTF-8
 * whatever the console's character set: it is for programs. */
void print_reply_json (GVariant *reply)
{
  g_unique<GString> line (g_string_new (nullptr));
  json_writer writer (line.get ());
  writer.begin_object ();
  write_body_members (writer, reply);
  writer.end_object ();
  writer.end_line ();
  write_output_unconverted (line->str, line->len);
}

bool call_work (handler_context &context)
{
  if (!check_destination (call_dest) || !check_object_path (call_object_path))
    return false;
  if (call_method == nullptr)
    {
      g_printerr (_("Error: Method name is not specified\n"));
      return false;
    }
  g_text interface_name, method_name;
  if (!split_at_last_dot (call_method, interface_name, method_name)
      || !g_dbus_is_interface_name (interface_name.get ()) || !g_dbus_is_member_name (method_name.get ()))
    {
      g_text storage;
      g_printerr (_("Error: Method name “%s” is invalid\n"), terminal_safe (call_method, storage));
      return false;
    }

  if (!check_timeout (call_timeout))
    return false;

  /* The declared types only matter to words, so a call without words asks
   * for them only when it needs them for the hint.  Without introspection
   * data every word gets its inferred type. */
  const gint timeout_ms = timeout_milliseconds (call_timeout);
  const bool has_words = has_parameter_words (*context.argc, *context.argv);
  g_ref<GPtrArray> in_types;
  if (has_words)
    in_types = fetch_call_in_types (interface_name.get (), method_name.get (), context.connection, timeout_ms);

  g_ref<GVariant> body = adopt_ref (build_parameter_tuple (*context.argc, *context.argv, in_types.get ()));
  if (!body)
    return false;

  g_unique<GError> error;
  GDBusCallFlags flags = call_interactive ? G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION
                                          : G_DBUS_CALL_FLAGS_NONE;
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_sync (
      context.connection, call_dest, call_object_path, interface_name.get (), method_name.get (),
      body.get (), nullptr, flags, timeout_ms, nullptr, out_ptr (error)));
  if (!reply)
    {
      print_error (error.get ());
      if (!g_error_matches (error.get (), G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS))
        return false;
      if (!has_words)
        in_types = fetch_call_in_types (interface_name.get (), method_name.get (), context.connection,
                                        timeout_ms);
      if (in_types)
        print_invalid_args_hint (in_types.get (), body.get ());
      return false;
    }

  if (call_json)
    {
      print_reply_json (reply.get ());
      return true;
    }
  g_unique<GString> printed (g_string_new (nullptr));
  append_peer_value (printed.get (), reply.get (), TRUE);
  g_print ("%s\n", printed->str);
  return true;
}

}  // namespace

const command_handler call_command = {
  call_entries, nullptr, N_("Invoke a method on a remote object."),
  nullptr, call_work, complete_call,
};
