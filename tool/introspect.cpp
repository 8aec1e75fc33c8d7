/* The introspect command: print a remote object's introspection data, as
 * received, or as an outline with current property values, or as JSON
 * lines. */
#include <cstdio>
#include <glib/gi18n.h>

#include "commands.h"
#include "completion.h"
#include "front-end.h"
#include "gutil.h"
#include "introspection-fetch.h"
#include "introspection-json-writer.h"
#include "outline-writer.h"
#include "standard-output.h"

namespace {

char *introspect_dest = nullptr;
char *introspect_object_path = nullptr;
gboolean introspect_print_xml = FALSE;
gboolean introspect_recurse = FALSE;
gboolean introspect_only_properties = FALSE;
gboolean introspect_json = FALSE;

const GOptionEntry introspect_entries[] = {
  { "dest", 'd', 0, G_OPTION_ARG_STRING, &introspect_dest, N_("Destination name to introspect"), nullptr },
  { "object-path", 'o', 0, G_OPTION_ARG_STRING, &introspect_object_path, N_("Object path to introspect"), nullptr },
  { "xml", 'x', 0, G_OPTION_ARG_NONE, &introspect_print_xml, N_("Print XML"), nullptr },
  { "recurse", 'r', 0, G_OPTION_ARG_NONE, &introspect_recurse, N_("Introspect children"), nullptr },
  { "only-properties", 'p', 0, G_OPTION_ARG_NONE, &introspect_only_properties, N_("Only print properties"), nullptr },
  { "json", 0, 0, G_OPTION_ARG_NONE, &introspect_json, N_("Print JSON lines"), nullptr },
  {}
};

void complete_introspect (const handler_context &context)
{
  if (complete_destination_and_path (context, introspect_dest, introspect_object_path))
    return;
  if (!introspect_recurse)
    context.offer_option ("recurse");
  if (!introspect_only_properties)
    context.offer_option ("only-properties");
}

/* Colour on a terminal that shows it, unless the user has asked programs
 * not to colour their output (NO_COLOR set and not empty). */
bool outline_in_colour ()
{
  const char *no_color = g_getenv ("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0')
    return false;
  return g_log_writer_supports_color (fileno (stdout));
}

/* --xml: the data exactly as received, nothing added, no child fetched. */
bool print_introspection_xml (const introspect_request &request, const char *object_path)
{
  g_ref<GVariant> reply = adopt_ref (fetch_introspection_xml (request, object_path));
  if (!reply)
    return false;
  g_ref<GVariant> text = adopt_ref (g_variant_get_child_value (reply.get (), 0));
  gsize length = 0;
  const char *xml = g_variant_get_string (text.get (), &length);
  /* Byte for byte: g_print would convert it to the locale's character set
   * (every character beyond ASCII a '?' in the C locale). */
  write_output_unconverted (xml, length);
  return true;
}

bool introspect_work (handler_context &context)
{
  if (introspect_print_xml && introspect_json)
    {
      g_printerr (_("Error: --xml and --json cannot be used together\n"));
      return false;
    }
  if (!check_destination (introspect_dest) || !check_object_path (introspect_object_path))
    return false;

  const introspect_request request = { context.connection, introspect_dest,
                                       (bool) introspect_recurse, (bool) introspect_only_properties };
  if (introspect_print_xml)
    return print_introspection_xml (request, introspect_object_path);
  if (introspect_json)
    {
      introspection_json_writer writer (introspect_only_properties);
      return fetch_introspection (request, introspect_object_path, writer);
    }

  outline_options options;
  options.colorize = outline_in_colour ();
  options.only_properties = introspect_only_properties;
  outline_writer writer (options);
  return fetch_introspection (request, introspect_object_path, writer);
}

}  // namespace

const command_handler introspect_command = {
  introspect_entries, nullptr, N_("Introspect a remote object."),
  nullptr, introspect_work, complete_introspect,
};
