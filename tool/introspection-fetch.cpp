/* The fetch step of introspect: an object walk whose objects carry their
 * property values, and the rules for the children of a recursive
 * outline. */
#include "introspection-fetch.h"

#include <string>

#include "gutil.h"
#include "introspection-xml.h"
#include "object-path.h"
#include "object-walk.h"
#include "walk-limits.h"

namespace {

/* The records of the property calls: which interface of the object's data
 * (and which of its properties) a reply is for. */
struct all_properties
{
  unsigned interface_index;
};

struct one_property
{
  unsigned interface_index;
  unsigned property_index;
};

/* One value from a Get reply (v). */
void on_get (walk_scheduler &, walk_object &object, GVariant *reply, const GError *, const one_property &asked)
{
  if (reply == nullptr)
    return;
  const GDBusInterfaceInfo *interface = object.record.node->interfaces[asked.interface_index];
  GVariant *value = nullptr;
  g_variant_get (reply, "(v)", &value);
  g_hash_table_insert (object.record.property_values[asked.interface_index].get (),
                       g_strdup (interface->properties[asked.property_index]->name), value);
}

/* The values from a GetAll reply, or when GetAll fails one Get per
 * property.  Nothing here is reported: a property that cannot be read is
 * printed without a value. */
void on_get_all (walk_scheduler &walk, walk_object &object, GVariant *reply, const GError *,
                 const all_properties &asked)
{
  const GDBusInterfaceInfo *interface = object.record.node->interfaces[asked.interface_index];
  GHashTable *values = object.record.property_values[asked.interface_index].get ();
  if (reply != nullptr)
    {
      if (!g_variant_is_of_type (reply, G_VARIANT_TYPE ("(a{sv})")))
        return;
      g_ref<GVariant> dictionary = adopt_ref (g_variant_get_child_value (reply, 0));
      GVariantIter iter;
      g_variant_iter_init (&iter, dictionary.get ());
      const char *name = nullptr;
      GVariant *value = nullptr;
      /* A name that comes twice keeps its later value. */
      while (g_variant_iter_next (&iter, "{&sv}", &name, &value))
        g_hash_table_insert (values, g_strdup (name), value);
      return;
    }
  for (unsigned j = 0; interface->properties[j] != nullptr; j++)
    walk_call (walk, object, "org.freedesktop.DBus.Properties", "Get",
               g_variant_new ("(ss)", interface->name, interface->properties[j]->name),
               G_VARIANT_TYPE ("(v)"), on_get, one_property{ asked.interface_index, j });
}

/* The planning of a recursive outline: which children are objects, and
 * their property values.  The sink is the walk's output itself. */
class introspect_planner final : public walk_planner
{
public:
  explicit introspect_planner (const introspect_request &request) : request_ (request) {}

  /* The child's fate by the prefix rule. */
  walk_child_plan plan_child (const walk_object &parent, const GDBusNodeInfo &child) override
  {
    walk_child_plan plan;
    const char *name = child.path;
    if (!request_.recurse || name == nullptr)
      return plan;
    const std::string &parent_path = parent.record.path;
    if (g_variant_is_object_path (name) && !g_str_has_prefix (name, parent_path.c_str ()))
      {
        plan.kind = walk_child_kind::outside_parent;
        return plan;
      }
    /* A name that gives no object path cannot be asked for; it is shown as
     * the parent describes it rather than hidden. */
    plan.path = child_object_path (parent_path.c_str (), name);
    if (plan.path.empty ())
      plan.kind = walk_child_kind::invalid_path;
    return plan;
  }

  void introspected (walk_scheduler &walk, walk_object &object) override
  {
    GDBusInterfaceInfo *const *interfaces = object.record.node->interfaces;
    for (unsigned i = 0; interfaces != nullptr && interfaces[i] != nullptr; i++)
      {
        g_ref<GHashTable> values;
        /* Interfaces left out of the outline are not asked for values. */
        bool printed = !request_.only_properties
                       || (interfaces[i]->properties != nullptr && interfaces[i]->properties[0] != nullptr);
        if (printed && interfaces[i]->properties != nullptr)
          {
            values = adopt_ref (new_property_values ());
            walk_call (walk, object, "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new ("(s)", interfaces[i]->name), nullptr, on_get_all, all_properties{ i });
          }
        object.record.property_values.push_back (values);
      }
  }

private:
  const introspect_request &request_;
};

}  // namespace

std::string child_object_path (const char *parent_path, const char *name)
{
  if (name == nullptr || *name == '\0')
    return {};
  if (g_variant_is_object_path (name))
    return name;
  if (name[0] == '/' || parent_path == nullptr)
    return {};
  /* A relative name of one element or more ("org/freedesktop/DBus", as the
   * bus daemon and sd-bus services report below "/"). */
  std::string path = join_child_path (parent_path, name);
  if (!g_variant_is_object_path (path.c_str ()))
    path.clear ();
  return path;
}

std::string outside_parent_note (const walk_object &parent, const GDBusNodeInfo &child)
{
  g_text note (g_strdup_printf ("Skipping path %s that is not enclosed by parent %s\n", child.path,
                                parent.record.path.c_str ()));
  return note.get ();
}

bool fetch_introspection (const introspect_request &request, const char *object_path,
                          introspect_sink &sink)
{
  introspect_planner planner (request);
  walk_settings settings{ request.connection, request.destination, &planner, &sink, INTROSPECT_OBJECT_BUDGET };
  settings.transport = request.transport;
  walk_outcome outcome = run_object_walk (settings, object_path);
  return outcome.first_fetched && !outcome.connection_lost;
}

GVariant *fetch_introspection_xml (const introspect_request &request, const char *object_path)
{
  return call_introspect_or_report (request.connection, request.destination, object_path);
}
