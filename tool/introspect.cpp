/* The introspect command: print a remote object's introspection data, as
 * received or as an outline with current property values. */
#include <cstdio>
#include <glib/gi18n.h>

#include "commands.h"
#include "completion.h"
#include "front-end.h"
#include "gutil.h"
#include "introspection-fetch.h"
#include "introspection-printer.h"
#include "standard-output.h"

namespace {

char *introspect_dest = nullptr;
char *introspect_object_path = nullptr;
gboolean introspect_print_xml = FALSE;
gboolean introspect_recurse = FALSE;
gboolean introspect_only_properties = FALSE;

const GOptionEntry introspect_entries[] = {
  { "dest", 'd', 0, G_OPTION_ARG_STRING, &introspect_dest, N_("Destination name to introspect"), nullptr },
  { "object-path", 'o', 0, G_OPTION_ARG_STRING, &introspect_object_path, N_("Object path to introspect"), nullptr },
  { "xml", 'x', 0, G_OPTION_ARG_NONE, &introspect_print_xml, N_("Print XML"), nullptr },
  { "recurse", 'r', 0, G_OPTION_ARG_NONE, &introspect_recurse, N_("Introspect children"), nullptr },
  { "only-properties", 'p', 0, G_OPTION_ARG_NONE, &introspect_only_properties, N_("Only print properties"), nullptr },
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

/* The outline as it is printed: gathered and handed to g_print in large
 * pieces, whenever the fetch waits for the bus and before anything can
 * appear on standard error (a child object's failure, the depth-limit
 * note), so that the outline appears as it is fetched and both streams
 * show what happened in order. */
struct outline_writer
{
  outline_options options;
  g_unique<GString> text{ g_string_sized_new (16384) };

  /* Written out early beyond this size, so that a huge outline is not
   * held. */
  static constexpr gsize FLUSH_SIZE = 65536;

  static outline_writer &of (void *data) { return *static_cast<outline_writer *> (data); }

  static void flush (void *data)
  {
    GString *text = of (data).text.get ();
    if (text->len == 0)
      return;
    g_print ("%s", text->str);
    g_string_truncate (text, 0);
  }
  static void flush_if_large (void *data)
  {
    if (of (data).text->len >= FLUSH_SIZE)
      flush (data);
  }
  static bool object (void *data, const introspection_record &record, unsigned indent)
  {
    bool body = print_record_opening (of (data).text.get (), record, indent, of (data).options);
    flush_if_large (data);
    return body;
  }
  static void child_from_data (void *data, const GDBusNodeInfo *node, unsigned indent)
  {
    print_node (of (data).text.get (), node, indent, of (data).options);
    flush_if_large (data);
  }
  static void closing (void *data, unsigned indent)
  {
    print_record_closing (of (data).text.get (), indent);
    flush_if_large (data);
  }
  static void note (void *data, const char *text)
  {
    g_string_append (of (data).text.get (), text);
    flush_if_large (data);
  }
};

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
  if (context.completion_mode)
    {
      complete_introspect (context);
      return true;
    }

  if (!check_destination (introspect_dest) || !check_object_path (introspect_object_path))
    return false;

  const introspect_request request = { context.connection, introspect_dest,
                                       (bool) introspect_recurse, (bool) introspect_only_properties };
  if (introspect_print_xml)
    return print_introspection_xml (request, introspect_object_path);

  outline_writer writer;
  writer.options.colorize = outline_in_colour ();
  writer.options.only_properties = introspect_only_properties;
  const outline_sink sink = { outline_writer::object, outline_writer::child_from_data,
                              outline_writer::closing, outline_writer::note, outline_writer::flush,
                              &writer };
  return fetch_introspection (request, introspect_object_path, sink);
}

const command_handler introspect_handler = {
  run_introspect_command, introspect_entries, nullptr, N_("Introspect a remote object."),
  nullptr, introspect_work,
};

}  // namespace

bool run_introspect_command (int *argc, char ***argv, gboolean completion_mode,
                             const char *completion_previous)
{
  return run_command_handler (introspect_handler, argc, argv, completion_mode, completion_previous);
}
