/* The fetch step of introspect: an object walk whose objects carry their
 * property values, and the rules for the children of a recursive
 * outline. */
#include "introspection-fetch.h"

#include <cstring>
#include <string>

#include "gutil.h"
#include "introspection-xml.h"
#include "object-walk.h"
#include "walk-limits.h"

namespace {

/* What becomes of a child node of a fetched object in the outline. */
enum child_disposition
{
  from_data,         /* shown as the parent's data describes it */
  fetched,           /* fetched and printed as an object of its own */
  outside_parent,    /* an absolute path outside the parent: a note */
  below_depth_limit, /* too deep to follow: the depth note, then from_data */
};

struct fetch_walk
{
  const introspect_request &request;
  const outline_sink &sink;
};

fetch_walk &fetch_of (object_walk &walk)
{
  return *static_cast<fetch_walk *> (walk_client_data (walk));
}

unsigned indent_of (const walk_object &object)
{
  return 2 * (unsigned) object.level;
}

/* One value from a Get reply (v). */
void on_get (object_walk &, walk_object &object, GVariant *reply, const GError *,
             unsigned interface_index, unsigned property_index)
{
  if (reply == nullptr)
    return;
  const GDBusInterfaceInfo *interface = object.record.node->interfaces[interface_index];
  GVariant *value = nullptr;
  g_variant_get (reply, "(v)", &value);
  g_hash_table_insert (object.record.property_values[interface_index].get (),
                       g_strdup (interface->properties[property_index]->name), value);
}

/* The values from a GetAll reply, or when GetAll fails one Get per
 * property.  Nothing here is reported: a property that cannot be read is
 * printed without a value. */
void on_get_all (object_walk &walk, walk_object &object, GVariant *reply, const GError *,
                 unsigned interface_index, unsigned)
{
  const GDBusInterfaceInfo *interface = object.record.node->interfaces[interface_index];
  GHashTable *values = object.record.property_values[interface_index].get ();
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
               G_VARIANT_TYPE ("(v)"), on_get, interface_index, j);
}

/* The child's fate by the prefix rule and the depth limit; the path to
 * fetch goes into text. */
void plan_child (walk_child &child, const walk_object &parent)
{
  const char *name = child.node->path;
  const char *parent_path = parent.record.path.c_str ();
  std::string path;
  if (name != nullptr && g_variant_is_object_path (name))
    {
      if (!g_str_has_prefix (name, parent_path))
        {
          g_text note (g_strdup_printf ("Skipping path %s that is not enclosed by parent %s\n",
                                        name, parent_path));
          child.disposition = outside_parent;
          child.text = note.get ();
          return;
        }
      path = name;
    }
  else if (name != nullptr && name[0] != '/')
    {
      /* A relative name of one element or more ("org/freedesktop/DBus", as
       * the bus daemon and sd-bus services report below "/"). */
      path = std::strcmp (parent_path, "/") == 0 ? std::string ("/") + name
                                                 : std::string (parent_path) + "/" + name;
    }
  /* A name that gives no object path cannot be asked for; it is shown as
   * the parent describes it rather than hidden. */
  if (path.empty () || !g_variant_is_object_path (path.c_str ()))
    {
      child.disposition = from_data;
      return;
    }
  if (beyond_depth_limit (path.c_str (), parent.level))
    {
      child.disposition = below_depth_limit;
      child.text = parent_path;
      return;
    }
  child.disposition = fetched;
  child.text = path;
}

void plan_children (object_walk &walk, walk_object &object)
{
  const introspect_request &request = fetch_of (walk).request;
  const GDBusNodeInfo *node = object.record.node.get ();
  if (node->nodes == nullptr)
    return;
  for (GDBusNodeInfo *const *child = node->nodes; *child != nullptr; child++)
    {
      walk_child planned;
      planned.node = *child;
      planned.disposition = from_data;
      if (request.recurse)
        plan_child (planned, object);
      object.children.push_back (std::move (planned));
    }
  /* A path met before (a child that names its parent, the same path
   * twice) is not fetched again: it is shown from the data here. */
  for (std::size_t i = 0; i < object.children.size (); i++)
    if (object.children[i].disposition == fetched
        && !walk_fetch_child (walk, object, i, object.children[i].text))
      object.children[i].disposition = from_data;
}

void introspected (object_walk &walk, walk_object &object)
{
  const introspect_request &request = fetch_of (walk).request;
  GDBusInterfaceInfo *const *interfaces = object.record.node->interfaces;
  for (unsigned i = 0; interfaces != nullptr && interfaces[i] != nullptr; i++)
    {
      g_ref<GHashTable> values;
      /* Interfaces left out of the outline are not asked for values. */
      bool printed = !request.only_properties
                     || (interfaces[i]->properties != nullptr && interfaces[i]->properties[0] != nullptr);
      if (printed && interfaces[i]->properties != nullptr)
        {
          values = adopt_ref (new_property_values ());
          walk_call (walk, object, "org.freedesktop.DBus.Properties", "GetAll",
                     g_variant_new ("(s)", interfaces[i]->name), nullptr, on_get_all, i, 0);
        }
      object.record.property_values.push_back (values);
    }
  plan_children (walk, object);
}

void report (const outline_sink &sink, const std::string &line)
{
  sink.flush (sink.data);
  g_printerr ("%s", line.c_str ());
}

bool print_object (object_walk &walk, const walk_object &object)
{
  const outline_sink &sink = fetch_of (walk).sink;
  if (object.state == walk_state::failed)
    {
      report (sink, object.error);
      return false;
    }
  return sink.object (sink.data, object.record, indent_of (object));
}

void print_child (object_walk &walk, const walk_object &parent, const walk_child &child)
{
  const outline_sink &sink = fetch_of (walk).sink;
  unsigned indent = indent_of (parent) + 2;
  switch (child.disposition)
    {
    case outside_parent:
      sink.note (sink.data, child.text.c_str ());
      return;
    case below_depth_limit:
      sink.flush (sink.data);
      report_object_tree_depth_limit (child.text.c_str ());
      break;
    case fetched:
      /* Past the walk's budget: shown as the parent describes it. */
      sink.flush (sink.data);
      report_object_budget_reached (INTROSPECT_OBJECT_BUDGET);
      break;
    default:
      break;
    }
  sink.child_from_data (sink.data, child.node, indent);
}

void print_closing (object_walk &walk, const walk_object &object)
{
  const outline_sink &sink = fetch_of (walk).sink;
  sink.closing (sink.data, indent_of (object));
}

void flush (object_walk &walk)
{
  const outline_sink &sink = fetch_of (walk).sink;
  sink.flush (sink.data);
}

const walk_client introspect_walk_client = { introspected, print_object, print_child, print_closing,
                                             flush };

}  // namespace

bool fetch_introspection (const introspect_request &request, const char *object_path,
                          const outline_sink &sink)
{
  fetch_walk data{ request, sink };
  walk_settings settings{ request.connection, request.destination, &introspect_walk_client, &data,
                          INTROSPECT_OBJECT_BUDGET };
  walk_outcome outcome = run_object_walk (settings, object_path);
  return outcome.first_fetched && !outcome.connection_lost;
}

GVariant *fetch_introspection_xml (const introspect_request &request, const char *object_path)
{
  return call_introspect_or_report (request.connection, request.destination, object_path);
}
