/* The fetch step of introspect: the Introspect call, the property values,
 * and the rules for the children of a recursive outline. */
#include "introspection-fetch.h"

#include <cstring>

#include "front-end.h"
#include "gutil.h"
#include "introspection-xml.h"
#include "walk-limits.h"

namespace {

/* Fills property_values from GetAll, or property by property from Get when
 * GetAll fails.  Nothing here is reported: a property that cannot be read
 * is printed without a value. */
void fetch_property_values (const introspect_request &request, const char *object_path,
                            const GDBusInterfaceInfo *interface, GHashTable *property_values)
{
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_sync (
      request.connection, request.destination, object_path, "org.freedesktop.DBus.Properties",
      "GetAll", g_variant_new ("(s)", interface->name), nullptr, G_DBUS_CALL_FLAGS_NONE,
      TOOL_CALL_TIMEOUT_MS, nullptr, nullptr));
  if (reply)
    {
      if (!g_variant_is_of_type (reply.get (), G_VARIANT_TYPE ("(a{sv})")))
        return;
      g_ref<GVariant> dictionary = adopt_ref (g_variant_get_child_value (reply.get (), 0));
      GVariantIter iter;
      g_variant_iter_init (&iter, dictionary.get ());
      const char *name = nullptr;
      GVariant *value = nullptr;
      /* A name that comes twice keeps its later value. */
      while (g_variant_iter_next (&iter, "{&sv}", &name, &value))
        g_hash_table_insert (property_values, g_strdup (name), value);
      return;
    }

  for (GDBusPropertyInfo *const *property = interface->properties; *property != nullptr; property++)
    {
      g_ref<GVariant> got = adopt_ref (g_dbus_connection_call_sync (
          request.connection, request.destination, object_path, "org.freedesktop.DBus.Properties",
          "Get", g_variant_new ("(ss)", interface->name, (*property)->name), G_VARIANT_TYPE ("(v)"),
          G_DBUS_CALL_FLAGS_NONE, TOOL_CALL_TIMEOUT_MS, nullptr, nullptr));
      if (!got)
        continue;
      GVariant *value = nullptr;
      g_variant_get (got.get (), "(v)", &value);
      g_hash_table_insert (property_values, g_strdup ((*property)->name), value);
    }
}

/* A relative child name must be one path element. */
bool is_path_element (const char *name)
{
  if (name == nullptr || *name == '\0')
    return false;
  for (const char *p = name; *p != '\0'; p++)
    if (!g_ascii_isalnum (*p) && *p != '_')
      return false;
  return true;
}

child_plan plan_child (const GDBusNodeInfo *child, const char *object_path)
{
  if (child->path != nullptr && g_variant_is_object_path (child->path))
    {
      if (!g_str_has_prefix (child->path, object_path))
        {
          g_text note (g_strdup_printf ("Skipping path %s that is not enclosed by parent %s\n",
                                        child->path, object_path));
          return { child, child_disposition::outside_parent, note.get () };
        }
      return { child, child_disposition::fetched, child->path };
    }
  /* A name that gives no object path cannot be asked for; it is shown as
   * the parent describes it rather than hidden. */
  if (!is_path_element (child->path))
    return { child, child_disposition::from_data, {} };

  std::string path = std::strcmp (object_path, "/") == 0 ? std::string ("/") + child->path
                                                         : std::string (object_path) + "/" + child->path;
  /* Paths go no deeper than the path lister walks. */
  if (object_path_depth (path.c_str ()) > OBJECT_TREE_DEPTH_LIMIT)
    return { child, child_disposition::below_depth_limit, object_path };
  return { child, child_disposition::fetched, path };
}

}  // namespace

bool fetch_introspection_record (const introspect_request &request, const char *object_path,
                                 introspection_record &record)
{
  g_ref<GVariant> reply = adopt_ref (call_introspect_or_report (request.connection,
                                                                request.destination, object_path));
  if (!reply)
    return false;
  const char *xml = nullptr;
  g_variant_get (reply.get (), "(&s)", &xml);
  record.node = adopt_ref (parse_introspection_xml_or_report (xml));
  if (!record.node)
    return false;
  record.path = object_path;

  record.property_values.clear ();
  if (record.node->interfaces == nullptr)
    return true;
  for (GDBusInterfaceInfo *const *interface = record.node->interfaces; *interface != nullptr; interface++)
    {
      g_ref<GHashTable> values;
      /* Interfaces left out of the outline are not asked for values. */
      bool printed = !request.only_properties
                     || ((*interface)->properties != nullptr && (*interface)->properties[0] != nullptr);
      if (printed && (*interface)->properties != nullptr)
        {
          values = adopt_ref (new_property_values ());
          fetch_property_values (request, object_path, *interface, values.get ());
        }
      record.property_values.push_back (values);
    }
  return true;
}

std::vector<child_plan> plan_children (const introspect_request &request,
                                       const introspection_record &parent, int fetched_depth)
{
  std::vector<child_plan> plans;
  const GDBusNodeInfo *node = parent.node.get ();
  if (node->nodes == nullptr)
    return plans;
  /* A peer can describe a tree that never ends or a child that is its
   * parent: the outline stops at the depth the path lister stops at
   * rather than exhaust the stack. */
  if (request.recurse && fetched_depth >= OBJECT_TREE_DEPTH_LIMIT && node->nodes[0] != nullptr)
    {
      plans.push_back ({ nullptr, child_disposition::below_depth_limit,
                         node->path != nullptr ? node->path : parent.path });
      return plans;
    }
  for (GDBusNodeInfo *const *child = node->nodes; *child != nullptr; child++)
    plans.push_back (request.recurse ? plan_child (*child, parent.path.c_str ())
                                     : child_plan{ *child, child_disposition::from_data, {} });
  return plans;
}
