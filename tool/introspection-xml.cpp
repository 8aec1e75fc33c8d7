/* A first, cheap pass over introspection XML with GLib's own markup
 * tokenizer, so that what GIO's introspection parser then sees is shaped
 * the way it can cope with. */
#include "introspection-xml.h"

#include <glib/gi18n.h>

#include "front-end.h"
#include "gutil.h"
#include "terminal-text.h"

#include <cstring>
#include <vector>

namespace {

struct nesting_check
{
  /* One entry per open element: whether it is a <node>. */
  std::vector<bool> open_is_node;
  bool rejected = false;
};

void reject (GMarkupParseContext *context, nesting_check *check, GError **error,
             const char *reason)
{
  int line = 0, column = 0;
  g_markup_parse_context_get_position (context, &line, &column);
  g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, "%d:%d: %s", line, column,
               reason);
  check->rejected = true;
}

void check_start_element (GMarkupParseContext *context, const char *element_name, const char **,
                          const char **, gpointer user_data, GError **error)
{
  nesting_check *check = static_cast<nesting_check *> (user_data);
  bool is_node = std::strcmp (element_name, "node") == 0;
  if (check->open_is_node.size () >= (size_t) INTROSPECTION_NESTING_LIMIT)
    {
      g_text reason (g_strdup_printf ("elements are nested more than %d levels deep",
                                      INTROSPECTION_NESTING_LIMIT));
      reject (context, check, error, reason.get ());
      return;
    }
  if (is_node && !check->open_is_node.empty () && !check->open_is_node.back ())
    {
      reject (context, check, error,
              "<node> elements can only be embedded in <node> elements or stand at the top");
      return;
    }
  check->open_is_node.push_back (is_node);
}

void check_end_element (GMarkupParseContext *, const char *, gpointer user_data, GError **)
{
  nesting_check *check = static_cast<nesting_check *> (user_data);
  if (!check->open_is_node.empty ())
    check->open_is_node.pop_back ();
}

const GMarkupParser nesting_parser = { check_start_element, check_end_element, nullptr, nullptr,
                                       nullptr };

}  // namespace

GDBusNodeInfo *parse_introspection_xml (const char *xml, GError **error)
{
  /* The same tokenizer settings as GIO's parser: elements with a namespace
   * prefix are skipped with everything inside them. */
  nesting_check check;
  g_unique<GMarkupParseContext> context (g_markup_parse_context_new (
      &nesting_parser, G_MARKUP_IGNORE_QUALIFIED, &check, nullptr));
  g_unique<GError> check_error;
  if (g_markup_parse_context_parse (context.get (), xml, -1, out_ptr (check_error)))
    g_markup_parse_context_end_parse (context.get (), out_ptr (check_error));
  if (check.rejected)
    {
      g_propagate_error (error, check_error.release ());
      return nullptr;
    }
  /* Text the tokenizer itself rejects is left to GIO, which stops at the
   * same place with its own message. */
  return g_dbus_node_info_new_for_xml (xml, error);
}

GVariant *call_introspect (GDBusConnection *connection, const char *bus_name,
                           const char *object_path, GError **error)
{
  return g_dbus_connection_call_sync (connection, bus_name, object_path,
                                      "org.freedesktop.DBus.Introspectable", "Introspect",
                                      nullptr, G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                      TOOL_CALL_TIMEOUT_MS, nullptr, error);
}

std::string introspect_failure_text (const GError *error)
{
  /* The message of an error reply is the peer's text. */
  g_text storage;
  g_text line (g_strdup_printf (_("Error: %s\n"), terminal_safe (error->message, storage)));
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
