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
#include "introspection-xml.h"
#include "standard-output.h"
#include "terminal-text.h"
#include "walk-limits.h"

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

/* Trailing option words of a completion run, in the order they are trimmed. */
const char *const introspect_trailing_words[] = { "--dest", "--object-path", nullptr };
constexpr unsigned COMPLETING_DEST = 0;
constexpr unsigned COMPLETING_OBJECT_PATH = 1;

void complete_introspect (const handler_context &context)
{
  if (complete_destination_and_path (context, introspect_dest, introspect_object_path,
                                     context.value_wanted (COMPLETING_DEST),
                                     context.value_wanted (COMPLETING_OBJECT_PATH)))
    return;
  if (!introspect_recurse)
    print_word_candidate ("--recurse");
  if (!introspect_only_properties)
    print_word_candidate ("--only-properties");
}

/* The outline as it is printed: gathered and handed to g_print in large
 * pieces, and always before anything can appear on standard error (a
 * child object's failure, the depth-limit note), so that both streams
 * show what happened in order. */
struct outline_writer
{
  g_unique<GString> text{ g_string_sized_new (16384) };

  /* Written out early beyond this size, so that a huge outline is not
   * held. */
  static constexpr gsize FLUSH_SIZE = 65536;

  void flush ()
  {
    if (text->len == 0)
      return;
    g_print ("%s", text->str);
    g_string_truncate (text.get (), 0);
  }
  void flush_if_large ()
  {
    if (text->len >= FLUSH_SIZE)
      flush ();
  }
};

/* Fetches object_path and prints its outline at indent, with the children
 * that plan_children gives; fetched_depth counts the fetched objects it is
 * nested in, itself included.  Returns false after reporting that the
 * object's data could not be had. */
bool introspect_object (const introspect_request &request, const outline_options &options,
                        outline_writer &writer, const char *object_path, unsigned indent,
                        int fetched_depth)
{
  introspection_record record;
  writer.flush ();
  if (!fetch_introspection_record (request, object_path, record))
    return false;

  GString *out = writer.text.get ();
  if (!print_record_opening (out, record, indent, options))
    return true;
  for (const child_plan &child : plan_children (request, record, fetched_depth))
    {
      switch (child.disposition)
        {
        case child_disposition::from_data:
          print_node (out, child.node, indent + 2, options);
          break;
        case child_disposition::outside_parent:
          g_string_append (out, child.text.c_str ());
          break;
        case child_disposition::below_depth_limit:
          {
            writer.flush ();
            g_text storage;
            report_object_tree_depth_limit (terminal_safe (child.text.c_str (), storage));
            if (child.node != nullptr)
              print_node (out, child.node, indent + 2, options);
            break;
          }
        case child_disposition::fetched:
          /* A child that fails has been reported; the outline goes on. */
          introspect_object (request, options, writer, child.text.c_str (), indent + 2,
                             fetched_depth + 1);
          break;
        }
      writer.flush_if_large ();
    }
  print_record_closing (out, indent);
  writer.flush_if_large ();
  return true;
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
bool print_introspection_xml (GDBusConnection *connection, const char *object_path)
{
  g_ref<GVariant> reply = adopt_ref (call_introspect_or_report (connection, introspect_dest, object_path));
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

  if (introspect_print_xml)
    return print_introspection_xml (context.connection, introspect_object_path);

  const introspect_request request = { context.connection, introspect_dest,
                                       (bool) introspect_recurse, (bool) introspect_only_properties };
  outline_options options;
  options.colorize = outline_in_colour ();
  options.only_properties = introspect_only_properties;
  outline_writer writer;
  bool fetched = introspect_object (request, options, writer, introspect_object_path, 0, 1);
  writer.flush ();
  return fetched;
}

const command_handler introspect_handler = {
  "introspect", introspect_entries, nullptr, N_("Introspect a remote object."),
  introspect_trailing_words, nullptr, introspect_work,
};

}  // namespace

bool run_introspect_command (int *argc, char ***argv, gboolean completion_mode,
                             const char *completion_previous)
{
  return run_command_handler (introspect_handler, argc, argv, completion_mode, completion_previous);
}
