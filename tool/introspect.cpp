/* The introspect command: print a remote object's introspection data, as
 * received or as an outline with current property values. */
#include "introspect.h"

#include <cstdio>
#include <glib/gi18n.h>

#include "commands.h"
#include "completion.h"
#include "front-end.h"
#include "gutil.h"
#include "introspection-printer.h"
#include "introspection-xml.h"
#include "terminal-text.h"

char *introspect_dest = nullptr;
gboolean introspect_print_xml = FALSE;
gboolean introspect_recurse = FALSE;
gboolean introspect_only_properties = FALSE;

namespace {

char *introspect_object_path = nullptr;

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

bool introspect_work (handler_context &context)
{
  if (context.completion_mode)
    {
      complete_introspect (context);
      return true;
    }

  if (!check_destination (introspect_dest) || !check_object_path (introspect_object_path))
    return false;

  bool colorize = g_log_writer_supports_color (fileno (stdout));
  return introspect_object (context.connection, introspect_object_path, 0, colorize);
}

const command_handler introspect_handler = {
  "introspect", introspect_entries, nullptr, N_("Introspect a remote object."),
  introspect_trailing_words, nullptr, introspect_work,
};

}  // namespace

bool introspect_object (GDBusConnection *connection, const char *object_path, unsigned indent,
                        bool colorize)
{
  g_ref<GVariant> reply = adopt_ref (call_introspect_or_report (connection, introspect_dest, object_path));
  if (!reply)
    return false;

  const char *xml = nullptr;
  g_variant_get (reply.get (), "(&s)", &xml);
  if (introspect_print_xml)
    {
      g_print ("%s", xml);
      return true;
    }

  g_ref<GDBusNodeInfo> node = adopt_ref (parse_introspection_xml_or_report (xml));
  if (!node)
    return false;
  print_node (connection, introspect_dest, node.get (), indent, colorize, object_path,
              introspect_recurse);
  return true;
}

bool run_introspect_command (int *argc, char ***argv, gboolean completion_mode,
                             const char *completion_previous)
{
  return run_command_handler (introspect_handler, argc, argv, completion_mode, completion_previous);
}
