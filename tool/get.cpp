/* The get command: print properties of a remote object by name, each the
 * value that Properties.Get returns, in GVariant text with types or as
 * JSON, one line per property in the order asked. */
#include <glib/gi18n.h>
#include <vector>

#include "commands.h"
#include "completion.h"
#include "concurrent-calls.h"
#include "front-end.h"
#include "gutil.h"
#include "json-value.h"
#include "standard-output.h"
#include "terminal-text.h"

namespace {

// Reads each named property with its own Properties.Get call, sends the calls concurrently and
// prints the answers in the order asked. The option parser fills these statics, which both the
// completion step and the work step read. The work step checks every option and name before the
// first Get goes out, then hands each answered call to the text or the JSON printer.
gchar *get_dest = nullptr;
gchar *get_object_path = nullptr;
gchar **get_properties = nullptr;
gboolean get_json = FALSE;

const GOptionEntry get_entries[] = {
  { "dest", 'd', 0, G_OPTION_ARG_STRING, &get_dest, N_("Destination name to read properties of"), nullptr },
  { "object-path", 'o', 0, G_OPTION_ARG_STRING, &get_object_path, N_("Object path to read properties of"), nullptr },
  { "property", 'p', 0, G_OPTION_ARG_STRING_ARRAY, &get_properties,
    N_("Interface and property name; may be given more than once"), N_("INTERFACE.PROPERTY") },
  { "json", 0, 0, G_OPTION_ARG_NONE, &get_json, N_("Print JSON lines"), nullptr },
  {}
};

void complete_get (const handler_context &context)
{
  if (complete_destination_and_path (context, get_dest, get_object_path))
    return;
  if (context.value_wanted ("property") || context.value_typed ("property"))
    list_property_candidates (context.connection, get_dest, get_object_path,
                              G_DBUS_PROPERTY_INFO_FLAGS_READABLE);
  else if (get_properties == nullptr || context.completion->option_word)
    /* --property may be given again. */
    context.offer_option ("property");
}

/* One property asked for, by its two names. */
struct property_request
{
  g_text interface_name;
  g_text property_name;
};

/* The value of a property in Get's reply: the content of its variant. */
g_ref<GVariant> property_value (GVariant *reply)
{
  // The reply has type (v), so child 0 is the variant box and the second step opens it: (<uint32
  // 5>,) yields uint32 5.
  g_ref<GVariant> boxed = adopt_ref (g_variant_get_child_value (reply, 0));
  return adopt_ref (g_variant_get_variant (boxed.get ()));
}

void print_property_text (const concurrent_call &call)
{
  // Needs a call that has a reply; get_work tests for one first.
  g_ref<GVariant> value = property_value (call.reply.get ());
  g_unique<GString> printed (g_string_new (nullptr));
  append_peer_value (printed.get (), value.get (), TRUE);
  g_print ("%s\n", printed->str);
}

/* --json: the typed value, or {"error": MESSAGE} with the message as it
 * came. */
void print_property_json (const concurrent_call &call)
{
  g_unique<GString> line (g_string_new (nullptr));
  json_writer writer (line.get ());
  if (call.reply)
    {
      g_ref<GVariant> value = property_value (call.reply.get ());
      write_typed_value (writer, value.get ());
    }
  else
    {
      writer.begin_object ();
      writer.member ("error");
      // A call without a reply carries an error, so message can be read here.
      writer.string (call.error->message);
      writer.end_object ();
    }
  writer.end_line ();
  write_output_unconverted (line->str, line->len);
}

bool get_work (handler_context &context)
{
  if (!check_destination (get_dest) || !check_object_path (get_object_path))
    return false;
  if (get_properties == nullptr)
    {
      g_printerr (_("Error: Property name is not specified\n"));
      return false;
    }
  // Parsing leaves the program name in argv[0], so a count above 1 means stray words.
  if (*context.argc > 1)
    {
      g_printerr (_("Error: Too many arguments.\n"));
      return false;
    }
  std::vector<property_request> requests;
  for (char **value = get_properties; *value != nullptr; value++)
    {
      // This reference holds only until the next emplace_back, which may move the elements.
      property_request &request = requests.emplace_back ();
      if (!check_property_name (*value, request.interface_name, request.property_name))
        return false;
    }

  std::vector<concurrent_call> calls;
  calls.reserve (requests.size ());
  // The calls borrow get_dest and get_object_path, while g_variant_new copies the two names into
  // the parameters.
  for (const property_request &request : requests)
    calls.emplace_back (get_dest, get_object_path, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new ("(ss)", request.interface_name.get (), request.property_name.get ()),
                        G_VARIANT_TYPE ("(v)"));
  make_concurrent_calls (context.connection, calls);

  bool all_read = true;
  for (const concurrent_call &call : calls)
    {
      if (get_json)
        print_property_json (call);
      else if (call.reply)
        print_property_text (call);
      // A failed read doesn't stop the rest. If the second of three fails, text mode prints two
      // values and JSON mode three lines, the second an error object; either way the error is also
      // reported here and the command fails.
      if (!call.reply)
        {
          print_error (call.error.get ());
          all_read = false;
        }
      // Once output has failed, the remaining answers are dropped.
      if (output_failed ())
        return false;
    }
  return all_read;
}

}  // namespace

const command_handler get_command = {
  get_entries, nullptr, N_("Print properties of a remote object."), nullptr, get_work, complete_get,
};
