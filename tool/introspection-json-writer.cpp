/* introspect --json: the nodes of the outline as JSON Lines. */
#include "introspection-json-writer.h"

#include "introspection-xml.h"
#include "tool-assert.h"

namespace {

void add_member_name (JsonBuilder *builder, const char *name)
{
  json_builder_set_member_name (builder, name);
}

void add_string_member (JsonBuilder *builder, const char *name, const char *value)
{
  json_builder_set_member_name (builder, name);
  json_add_string_or_null (builder, value);
}

void add_annotations (JsonBuilder *builder, GDBusAnnotationInfo *const *annotations)
{
  json_builder_begin_array (builder);
  for (; annotations != nullptr && *annotations != nullptr; annotations++)
    {
      const GDBusAnnotationInfo *annotation = *annotations;
      json_builder_begin_object (builder);
      add_string_member (builder, "name", annotation->key);
      add_string_member (builder, "value", annotation->value);
      /* Nested annotations are rare: only an annotation that has some
       * carries the member. */
      if (annotation->annotations != nullptr && annotation->annotations[0] != nullptr)
        {
          add_member_name (builder, "annotations");
          add_annotations (builder, annotation->annotations);
        }
      json_builder_end_object (builder);
    }
  json_builder_end_array (builder);
}

/* How the lists of a node are written: what the parser did to its
 * argument names, and whether only properties are shown. */
struct node_style
{
  bool argument_names_made_up;
  bool only_properties;
};

void add_arguments (JsonBuilder *builder, GDBusArgInfo *const *arguments, const node_style &style)
{
  json_builder_begin_array (builder);
  for (; arguments != nullptr && *arguments != nullptr; arguments++)
    {
      const char *name = (*arguments)->name;
      /* GIO's parser names an argument that has no name: it has none. */
      if (style.argument_names_made_up && made_up_argument_name (name))
        name = nullptr;
      json_builder_begin_object (builder);
      add_string_member (builder, "name", name);
      add_string_member (builder, "type", (*arguments)->signature);
      add_member_name (builder, "annotations");
      add_annotations (builder, (*arguments)->annotations);
      json_builder_end_object (builder);
    }
  json_builder_end_array (builder);
}

void add_methods (JsonBuilder *builder, GDBusMethodInfo *const *methods, const node_style &style)
{
  json_builder_begin_array (builder);
  for (; methods != nullptr && *methods != nullptr; methods++)
    {
      json_builder_begin_object (builder);
      add_string_member (builder, "name", (*methods)->name);
      add_member_name (builder, "in");
      add_arguments (builder, (*methods)->in_args, style);
      add_member_name (builder, "out");
      add_arguments (builder, (*methods)->out_args, style);
      add_member_name (builder, "annotations");
      add_annotations (builder, (*methods)->annotations);
      json_builder_end_object (builder);
    }
  json_builder_end_array (builder);
}

void add_signals (JsonBuilder *builder, GDBusSignalInfo *const *signals, const node_style &style)
{
  json_builder_begin_array (builder);
  for (; signals != nullptr && *signals != nullptr; signals++)
    {
      json_builder_begin_object (builder);
      add_string_member (builder, "name", (*signals)->name);
      add_member_name (builder, "args");
      add_arguments (builder, (*signals)->args, style);
      add_member_name (builder, "annotations");
      add_annotations (builder, (*signals)->annotations);
      json_builder_end_object (builder);
    }
  json_builder_end_array (builder);
}

const char *access_name (GDBusPropertyInfoFlags flags)
{
  switch ((unsigned) flags)
    {
    case G_DBUS_PROPERTY_INFO_FLAGS_READABLE:
      return "read";
    case G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE:
      return "write";
    case G_DBUS_PROPERTY_INFO_FLAGS_READABLE | G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE:
      return "readwrite";
    default:
      return nullptr;
    }
}

/* values: from property name to current value, or nullptr. */
void add_properties (JsonBuilder *builder, GDBusPropertyInfo *const *properties, GHashTable *values)
{
  json_builder_begin_array (builder);
  for (; properties != nullptr && *properties != nullptr; properties++)
    {
      const GDBusPropertyInfo *property = *properties;
      const char *access = access_name (property->flags);
      /* The introspection parser gives every property read or write access. */
      tool_assert (access != nullptr);
      json_builder_begin_object (builder);
      add_string_member (builder, "name", property->name);
      add_string_member (builder, "type", property->signature);
      add_string_member (builder, "access", access);
      if (GVariant *value = values != nullptr ? (GVariant *) g_hash_table_lookup (values, property->name) : nullptr)
        {
          add_member_name (builder, "value");
          json_add_typed_value (builder, value);
        }
      add_member_name (builder, "annotations");
      add_annotations (builder, property->annotations);
      json_builder_end_object (builder);
    }
  json_builder_end_array (builder);
}

void add_interface (JsonBuilder *builder, const GDBusInterfaceInfo *interface, GHashTable *values,
                    const node_style &style)
{
  json_builder_begin_object (builder);
  add_string_member (builder, "name", interface->name);
  add_member_name (builder, "annotations");
  add_annotations (builder, interface->annotations);
  if (!style.only_properties)
    {
      add_member_name (builder, "methods");
      add_methods (builder, interface->methods, style);
      add_member_name (builder, "signals");
      add_signals (builder, interface->signals, style);
    }
  add_member_name (builder, "properties");
  add_properties (builder, interface->properties, values);
  json_builder_end_object (builder);
}

bool has_properties (const GDBusInterfaceInfo *interface)
{
  return interface->properties != nullptr && interface->properties[0] != nullptr;
}

}  // namespace

const char *introspection_json_writer::enclosing_path () const
{
  return open_objects_.empty () ? nullptr : open_objects_.back ().path.c_str ();
}

void introspection_json_writer::write_line (const char *path, const char *parent, bool fetched,
                                            const GDBusNodeInfo *node, const g_ref<GHashTable> *values,
                                            bool argument_names_made_up, const char *error)
{
  const node_style style = { argument_names_made_up, only_properties_ };
  JsonBuilder *builder = json_.builder.get ();
  json_builder_begin_object (builder);
  add_string_member (builder, "path", path);
  add_string_member (builder, "parent", parent);
  add_member_name (builder, "fetched");
  json_builder_add_boolean_value (builder, fetched);
  add_member_name (builder, "annotations");
  add_annotations (builder, node != nullptr ? node->annotations : nullptr);
  add_member_name (builder, "interfaces");
  json_builder_begin_array (builder);
  GDBusInterfaceInfo *const *interfaces = node != nullptr ? node->interfaces : nullptr;
  for (unsigned i = 0; interfaces != nullptr && interfaces[i] != nullptr; i++)
    if (!only_properties_ || has_properties (interfaces[i]))
      add_interface (builder, interfaces[i], values != nullptr ? values[i].get () : nullptr, style);
  json_builder_end_array (builder);
  if (error != nullptr)
    add_string_member (builder, "error", error);
  json_builder_end_object (builder);
  append_json_line (out_.text (), json_);
  out_.written ();
}

bool introspection_json_writer::object (const introspection_record &record, unsigned)
{
  write_line (record.path.c_str (), enclosing_path (), true, record.node.get (),
              record.property_values.empty () ? nullptr : record.property_values.data (),
              record.argument_names_made_up, nullptr);
  /* Its children, if any, and its closing follow. */
  open_objects_.push_back ({ record.path, record.argument_names_made_up });
  return true;
}

void introspection_json_writer::failed (const std::string &path, const std::string &error,
                                        const std::string &message, unsigned)
{
  write_line (path.c_str (), enclosing_path (), false, nullptr, nullptr, false, message.c_str ());
  report (error.c_str ());
}

/* Nodes nested in one object's data are as deep as the parser lets them be
 * (INTROSPECTION_NESTING_LIMIT): the recursion here is bounded by it. */
void introspection_json_writer::write_from_data (const GDBusNodeInfo &node, const char *parent,
                                                 bool argument_names_made_up)
{
  const std::string path = child_object_path (parent, node.path);
  const char *shown = path.empty () ? node.path : path.c_str ();
  write_line (shown, parent, false, &node, nullptr, argument_names_made_up, nullptr);
  for (GDBusNodeInfo *const *child = node.nodes; child != nullptr && *child != nullptr; child++)
    write_from_data (**child, shown, argument_names_made_up);
}

void introspection_json_writer::child_from_data (const GDBusNodeInfo &node, unsigned)
{
  /* Children shown from data come only from an object's own data. */
  tool_assert (!open_objects_.empty ());
  if (open_objects_.empty ())
    return;
  write_from_data (node, enclosing_path (), open_objects_.back ().argument_names_made_up);
}

void introspection_json_writer::closing (unsigned)
{
  if (!open_objects_.empty ())
    open_objects_.pop_back ();
}

void introspection_json_writer::note (const char *text)
{
  out_.report (text);
}

void introspection_json_writer::report (const char *line)
{
  out_.report (line);
}

void introspection_json_writer::flush ()
{
  out_.flush ();
}
