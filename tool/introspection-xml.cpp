/* A first, cheap pass over introspection XML with GLib's own markup
 * tokenizer, so that what GIO's introspection parser then sees is shaped
 * the way it can cope with. */
#include "introspection-xml.h"

#include <glib/gi18n.h>

#include "front-end.h"
#include "gutil.h"
#include "terminal-text.h"

#include <cstring>

namespace {

/* What the check follows of the text.  GIO's parser keeps the methods,
 * signals and properties it has read in one list for the whole text,
 * emptied at each </interface>; an interface that starts while another
 * one has members in that list takes them as its own (an interface of a
 * child <node> written inside the outer interface), and should a method,
 * signal or property of the outer one still be open, the parser crashes
 * when it ends. */
struct shape_check
{
  int depth = 0;
  int open_interfaces = 0;
  int members_since_interface_end = 0;
  bool rejected = false;
  /* An <arg> names itself as GIO's parser names one without a name. */
  bool argument_named_like_made_up = false;
};

void reject (GMarkupParseContext *context, shape_check *check, GError **error,
             const char *reason)
{
  int line = 0, column = 0;
  g_markup_parse_context_get_position (context, &line, &column);
  g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, "%d:%d: %s", line, column,
               reason);
  check->rejected = true;
}

bool is_member (const char *element_name)
{
  return std::strcmp (element_name, "method") == 0 || std::strcmp (element_name, "signal") == 0
         || std::strcmp (element_name, "property") == 0;
}

void check_start_element (GMarkupParseContext *context, const char *element_name,
                          const char **attribute_names, const char **attribute_values,
                          gpointer user_data, GError **error)
{
  shape_check *check = static_cast<shape_check *> (user_data);
  if (check->depth >= INTROSPECTION_NESTING_LIMIT)
    {
      g_text reason (g_strdup_printf ("elements are nested more than %d levels deep",
                                      INTROSPECTION_NESTING_LIMIT));
      reject (context, check, error, reason.get ());
      return;
    }
  if (std::strcmp (element_name, "interface") == 0)
    {
      if (check->open_interfaces > 0 && check->members_since_interface_end > 0)
        {
          reject (context, check, error,
                  "an <interface> inside another <interface> must come before its methods, "
                  "signals and properties");
          return;
        }
      check->open_interfaces++;
    }
  else if (is_member (element_name))
    check->members_since_interface_end++;
  else if (std::strcmp (element_name, "arg") == 0)
    for (int i = 0; attribute_names[i] != nullptr; i++)
      if (std::strcmp (attribute_names[i], "name") == 0 && made_up_argument_name (attribute_values[i]))
        check->argument_named_like_made_up = true;
  check->depth++;
}

void check_end_element (GMarkupParseContext *, const char *element_name, gpointer user_data,
                        GError **)
{
  shape_check *check = static_cast<shape_check *> (user_data);
  if (std::strcmp (element_name, "interface") == 0)
    {
      check->open_interfaces--;
      check->members_since_interface_end = 0;
    }
  check->depth--;
}

const GMarkupParser shape_parser = { check_start_element, check_end_element, nullptr, nullptr,
                                     nullptr };

}  // namespace

bool made_up_argument_name (const char *name)
{
  if (name == nullptr || !g_str_has_prefix (name, "arg_") || name[4] == '\0')
    return false;
  for (const char *digit = name + 4; *digit != '\0'; digit++)
    if (!g_ascii_isdigit (*digit))
      return false;
  return true;
}

GDBusNodeInfo *parse_introspection_xml (const char *xml, GError **error)
{
  bool made_up = false;
  return parse_introspection_xml (xml, error, made_up);
}

GDBusNodeInfo *parse_introspection_xml (const char *xml, GError **error, bool &argument_names_made_up)
{
  /* The same tokenizer settings as GIO's parser: elements with a namespace
   * prefix are skipped with everything inside them. */
  shape_check check;
  g_unique<GMarkupParseContext> context (g_markup_parse_context_new (
      &shape_parser, G_MARKUP_IGNORE_QUALIFIED, &check, nullptr));
  g_unique<GError> check_error;
  if (g_markup_parse_context_parse (context.get (), xml, -1, out_ptr (check_error)))
    g_markup_parse_context_end_parse (context.get (), out_ptr (check_error));
  if (check.rejected)
    {
      g_propagate_error (error, check_error.release ());
      return nullptr;
    }
  argument_names_made_up = !check.argument_named_like_made_up;
  /* Text the tokenizer itself rejects is left to GIO, which stops at the
   * same place with its own message. */
  return g_dbus_node_info_new_for_xml (xml, error);
}

GVariant *call_introspect (GDBusConnection *connection, const char *bus_name,
                           const char *object_path, GError **error, int timeout_ms)
{
  return g_dbus_connection_call_sync (connection, bus_name, object_path,
                                      "org.freedesktop.DBus.Introspectable", "Introspect",
                                      nullptr, G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                      timeout_ms, nullptr, error);
}

std::string introspect_failure_text (const GError *error)
{
  /* The message of an error reply is the peer's text. */
  g_text storage;
  g_text line (g_strdup_printf (_("Error: %s\n"), terminal_safe_message (error->message, storage)));
  return line.get ();
}

std::string parse_failure_text (const GError *error)
{
  /* The parser's messages quote the peer's text. */
  g_text storage;
  g_text line (g_strdup_printf (_("Error parsing introspection XML: %s\n"),
                                terminal_safe (error->message, storage)));
  return line.get ();
}

namespace {

/* A report's translated format ("…%s\n") filled with a message, without
 * the newline, and valid UTF-8 whatever the message holds, as JSON must
 * be. */
std::string message_for_programs (const char *format, const char *message)
{
  g_text valid (g_utf8_make_valid (message, -1));
  g_text line (g_strdup_printf (format, valid.get ()));
  std::string text = line.get ();
  if (!text.empty () && text.back () == '\n')
    text.pop_back ();
  return text;
}

}  // namespace

std::string introspect_failure_message (const GError *error)
{
  return message_for_programs (_("Error: %s\n"), error->message);
}

std::string parse_failure_message (const GError *error)
{
  return message_for_programs (_("Error parsing introspection XML: %s\n"), error->message);
}

GVariant *call_introspect_or_report (GDBusConnection *connection, const char *bus_name,
                                     const char *object_path)
{
  g_unique<GError> error;
  GVariant *reply = call_introspect (connection, bus_name, object_path, out_ptr (error));
  if (reply == nullptr)
    g_printerr ("%s", introspect_failure_text (error.get ()).c_str ());
  return reply;
}

GDBusNodeInfo *parse_introspection_xml_or_report (const char *xml)
{
  g_unique<GError> error;
  GDBusNodeInfo *node = parse_introspection_xml (xml, out_ptr (error));
  if (node == nullptr)
    g_printerr ("%s", parse_failure_text (error.get ()).c_str ());
  return node;
}
