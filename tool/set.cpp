/* The set command: write one property of a remote object, the value
 * parsed as the type that the object's introspection data declares for
 * it, and wrapped in a variant for Properties.Set. */
#include <glib/gi18n.h>

#include "commands.h"
#include "completion.h"
#include "front-end.h"
#include "gutil.h"
#include "parameters.h"
#include "terminal-text.h"

namespace {

gchar *set_dest = nullptr;
gchar *set_object_path = nullptr;
gchar *set_property = nullptr;
gint set_timeout = -1;
gboolean set_interactive = FALSE;
gboolean set_json = FALSE;

const GOptionEntry set_entries[] = {
  { "dest", 'd', 0, G_OPTION_ARG_STRING, &set_dest, N_("Destination name to set the property on"), nullptr },
  { "object-path", 'o', 0, G_OPTION_ARG_STRING, &set_object_path, N_("Object path to set the property on"), nullptr },
  { "property", 'p', 0, G_OPTION_ARG_STRING, &set_property, N_("Interface and property name"),
    N_("INTERFACE.PROPERTY") },
  { "timeout", 't', 0, G_OPTION_ARG_INT, &set_timeout, N_("Timeout in seconds"), nullptr },
  { "interactive", 'i', 0, G_OPTION_ARG_NONE, &set_interactive, N_("Allow interactive authorization"), nullptr },
  /* Accepted for scripts that pass it to every command: success prints
   * nothing either way. */
  { "json", 0, 0, G_OPTION_ARG_NONE, &set_json, N_("Print JSON (nothing on success)"), nullptr },
  {}
};

void complete_set (const handler_context &context)
{
  if (complete_destination_and_path (context, set_dest, set_object_path))
    return;
  if (context.value_wanted ("property") || context.value_typed ("property"))
    list_property_candidates (context.connection, set_dest, set_object_path,
                              G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE);
  else if (set_property == nullptr)
    context.offer_option ("property");
}

/* The value words among argv[1] .. argv[argc - 1], the first "--" not
 * counted (build_parameter_tuple skips it). */
int count_value_words (int argc, char **argv)
{
  int count = 0;
  bool dashes_skipped = false;
  for (int i = 1; i < argc; i++)
    if (!dashes_skipped && g_strcmp0 (argv[i], "--") == 0)
      dashes_skipped = true;
    else
      count++;
  return count;
}

/* The type the introspection data declares for the property, as the one
 * entry of an expected-type list; nullptr (every type allowed) when the
 * data cannot be had or does not describe it.  Returns false after
 * refusing a property that the data says cannot be written. */
bool fetch_property_type (GDBusConnection *connection, const char *interface_name,
                          const char *property_name, g_ref<GPtrArray> &expected_types)
{
  g_ref<GDBusInterfaceInfo> interface = adopt_ref (fetch_interface_info (
      connection, set_dest, set_object_path, interface_name,
      introspection_timeout_ms (timeout_milliseconds (set_timeout))));
  if (!interface)
    return true;
  GDBusPropertyInfo *property = g_dbus_interface_info_lookup_property (interface.get (), property_name);
  if (property == nullptr)
    return true;
  if ((property->flags & G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE) == 0)
    {
      g_text storage;
      g_printerr (_("Error: Property %s is not writable\n"), terminal_safe (set_property, storage));
      return false;
    }
  if (!g_variant_type_string_is_valid (property->signature))
    return true;
  expected_types = adopt_ref (g_ptr_array_new_with_free_func ((GDestroyNotify) g_variant_type_free));
  g_ptr_array_add (expected_types.get (), g_variant_type_new (property->signature));
  return true;
}

bool set_work (handler_context &context)
{
  if (!check_destination (set_dest) || !check_object_path (set_object_path))
    return false;
  if (set_property == nullptr)
    {
      g_printerr (_("Error: Property name is not specified\n"));
      return false;
    }
  g_text interface_name, property_name;
  if (!check_property_name (set_property, interface_name, property_name))
    return false;
  if (!check_timeout (set_timeout))
    return false;
  const int value_words = count_value_words (*context.argc, *context.argv);
  if (value_words == 0)
    {
      g_printerr (_("Error: Value is not specified\n"));
      return false;
    }
  if (value_words > 1)
    {
      g_printerr (_("Error: Too many arguments.\n"));
      return false;
    }

  g_ref<GPtrArray> expected_types;
  if (!fetch_property_type (context.connection, interface_name.get (), property_name.get (), expected_types))
    return false;
  g_ref<GVariant> parsed = adopt_ref (build_parameter_tuple (*context.argc, *context.argv,
                                                             expected_types.get ()));
  if (!parsed)
    return false;
  g_ref<GVariant> value = adopt_ref (g_variant_get_child_value (parsed.get (), 0));

  g_unique<GError> error;
  GDBusCallFlags flags = set_interactive ? G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION
                                         : G_DBUS_CALL_FLAGS_NONE;
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_sync (
      context.connection, set_dest, set_object_path, "org.freedesktop.DBus.Properties", "Set",
      g_variant_new ("(ssv)", interface_name.get (), property_name.get (), value.get ()),
      G_VARIANT_TYPE_UNIT, flags, timeout_milliseconds (set_timeout), nullptr, out_ptr (error)));
  if (!reply)
    {
      print_error (error.get ());
      return false;
    }
  return true;
}

}  // namespace

const command_handler set_command = {
  set_entries, N_("[OPTION…] VALUE"), N_("Set a property of a remote object."), nullptr, set_work,
  complete_set,
};
