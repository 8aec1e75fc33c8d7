/* introspect --json: the nodes of the outline as JSON Lines.
 *
 * Each line is built as json-glib nodes and written by its generator.  The
 * part of an interface that its definition alone decides (its annotations,
 * methods and signals, the annotations of its properties) is built once and
 * shared, sealed, by the lines of every object with the same definition:
 * the objects of a service mostly carry the same interfaces, the standard
 * ones on every object, and building those again for every line made a
 * line cost six times the outline's text of the same object. */
#include "introspection-json-writer.h"

#include "introspection-record.h"
#include "introspection-xml.h"
#include "tool-assert.h"

namespace {

/* How many different interface definitions are kept, and how large one may
 * be (in methods, signals, properties, arguments and annotations) to be
 * kept at all: enough for the interfaces that recur in a real service,
 * and little memory whatever a peer sends. */
constexpr std::size_t KNOWN_INTERFACES_LIMIT = 32;
constexpr std::size_t KNOWN_INTERFACE_SIZE_LIMIT = 512;

void set_text (JsonObject *object, const char *member, const char *text)
{
  if (text != nullptr)
    json_object_set_string_member (object, member, text);
  else
    json_object_set_null_member (object, member);
}

/* Puts a reference to a shared node in object. */
void set_shared (JsonObject *object, const char *member, const g_ref<JsonNode> &node)
{
  json_object_set_member (object, member, json_node_ref (node.get ()));
}

JsonNode *annotations_node (GDBusAnnotationInfo *const *annotations, std::size_t &size)
{
  JsonArray *array = json_array_sized_new ((guint) list_length (annotations));
  for (; annotations != nullptr && *annotations != nullptr; annotations++, size++)
    {
      const GDBusAnnotationInfo *annotation = *annotations;
      JsonObject *object = json_object_new ();
      set_text (object, "name", annotation->key);
      set_text (object, "value", annotation->value);
      /* Nested annotations are rare: only an annotation that has some
       * carries the member. */
      if (list_length (annotation->annotations) != 0)
        json_object_set_member (object, "annotations", annotations_node (annotation->annotations, size));
      json_array_add_object_element (array, object);
    }
  return node_holding_array (array);
}

JsonNode *arguments_node (GDBusArgInfo *const *arguments, bool names_made_up, std::size_t &size)
{
  JsonArray *array = json_array_sized_new ((guint) list_length (arguments));
  for (; arguments != nullptr && *arguments != nullptr; arguments++, size++)
    {
      const char *name = (*arguments)->name;
      /* GIO's parser names an argument that has no name: it has none. */
      if (names_made_up && made_up_argument_name (name))
        name = nullptr;
      JsonObject *object = json_object_new ();
      set_text (object, "name", name);
      set_text (object, "type", (*arguments)->signature);
      json_object_set_member (object, "annotations", annotations_node ((*arguments)->annotations, size));
      json_array_add_object_element (array, object);
    }
  return node_holding_array (array);
}

JsonNode *methods_node (GDBusMethodInfo *const *methods, bool names_made_up, std::size_t &size)
{
  JsonArray *array = json_array_sized_new ((guint) list_length (methods));
  for (; methods != nullptr && *methods != nullptr; methods++, size++)
    {
      JsonObject *object = json_object_new ();
      set_text (object, "name", (*methods)->name);
      json_object_set_member (object, "in", arguments_node ((*methods)->in_args, names_made_up, size));
      json_object_set_member (object, "out", arguments_node ((*methods)->out_args, names_made_up, size));
      json_object_set_member (object, "annotations", annotations_node ((*methods)->annotations, size));
      json_array_add_object_element (array, object);
    }
  return node_holding_array (array);
}

JsonNode *signals_node (GDBusSignalInfo *const *signals, bool names_made_up, std::size_t &size)
{
  JsonArray *array = json_array_sized_new ((guint) list_length (signals));
  for (; signals != nullptr && *signals != nullptr; signals++, size++)
    {
      JsonObject *object = json_object_new ();
      set_text (object, "name", (*signals)->name);
      json_object_set_member (object, "args", arguments_node ((*signals)->args, names_made_up, size));
      json_object_set_member (object, "annotations", annotations_node ((*signals)->annotations, size));
      json_array_add_object_element (array, object);
    }
  return node_holding_array (array);
}

/* Whether two definitions are written alike: their lists compare element
 * by element, an absent list as an empty one. */
template <typename T, typename Same> bool same_lists (T *const *a, T *const *b, Same same)
{
  for (std::size_t i = 0;; i++)
    {
      const T *x = a != nullptr ? a[i] : nullptr;
      const T *y = b != nullptr ? b[i] : nullptr;
      if (x == nullptr || y == nullptr)
        return x == y;
      if (!same (*x, *y))
        return false;
    }
}

bool same_text (const char *a, const char *b)
{
  return g_strcmp0 (a, b) == 0;
}

bool same_annotation (const GDBusAnnotationInfo &a, const GDBusAnnotationInfo &b)
{
  return same_text (a.key, b.key) && same_text (a.value, b.value)
         && same_lists (a.annotations, b.annotations, same_annotation);
}

bool same_argument (const GDBusArgInfo &a, const GDBusArgInfo &b)
{
  return same_text (a.name, b.name) && same_text (a.signature, b.signature)
         && same_lists (a.annotations, b.annotations, same_annotation);
}

bool same_method (const GDBusMethodInfo &a, const GDBusMethodInfo &b)
{
  return same_text (a.name, b.name) && same_lists (a.in_args, b.in_args, same_argument)
         && same_lists (a.out_args, b.out_args, same_argument)
         && same_lists (a.annotations, b.annotations, same_annotation);
}

bool same_signal (const GDBusSignalInfo &a, const GDBusSignalInfo &b)
{
  return same_text (a.name, b.name) && same_lists (a.args, b.args, same_argument)
         && same_lists (a.annotations, b.annotations, same_annotation);
}

bool same_property (const GDBusPropertyInfo &a, const GDBusPropertyInfo &b)
{
  return same_text (a.name, b.name) && same_text (a.signature, b.signature) && a.flags == b.flags
         && same_lists (a.annotations, b.annotations, same_annotation);
}

bool same_interface (const GDBusInterfaceInfo &a, const GDBusInterfaceInfo &b)
{
  return same_text (a.name, b.name) && same_lists (a.methods, b.methods, same_method)
         && same_lists (a.signals, b.signals, same_signal)
         && same_lists (a.properties, b.properties, same_property)
         && same_lists (a.annotations, b.annotations, same_annotation);
}

bool has_properties (const GDBusInterfaceInfo *interface)
{
  return list_length (interface->properties) != 0;
}

}  // namespace

const introspection_json_writer::interface_parts &
introspection_json_writer::parts_of (const GDBusInterfaceInfo &interface, bool argument_names_made_up)
{
  for (const interface_parts &known : known_interfaces_)
    if (known.argument_names_made_up == argument_names_made_up
        && (known.definition.get () == &interface || same_interface (*known.definition.get (), interface)))
      return known;

  interface_parts parts;
  parts.definition = share_ref (const_cast<GDBusInterfaceInfo *> (&interface));
  parts.argument_names_made_up = argument_names_made_up;
  std::size_t size = 0;
  parts.annotations = adopt_ref (annotations_node (interface.annotations, size));
  parts.methods = adopt_ref (methods_node (interface.methods, argument_names_made_up, size));
  parts.signals = adopt_ref (signals_node (interface.signals, argument_names_made_up, size));
  for (GDBusPropertyInfo *const *property = interface.properties; property != nullptr && *property != nullptr;
       property++, size++)
    parts.property_annotations.push_back (adopt_ref (annotations_node ((*property)->annotations, size)));
  for (g_ref<JsonNode> *node : { &parts.annotations, &parts.methods, &parts.signals })
    json_node_seal (node->get ());
  for (g_ref<JsonNode> &node : parts.property_annotations)
    json_node_seal (node.get ());

  if (size > KNOWN_INTERFACE_SIZE_LIMIT)
    {
      /* Used for this line only. */
      scratch_interface_ = std::move (parts);
      return scratch_interface_;
    }
  if (known_interfaces_.size () < KNOWN_INTERFACES_LIMIT)
    {
      known_interfaces_.push_back (std::move (parts));
      return known_interfaces_.back ();
    }
  interface_parts &replaced = known_interfaces_[next_replaced_];
  next_replaced_ = (next_replaced_ + 1) % KNOWN_INTERFACES_LIMIT;
  replaced = std::move (parts);
  return replaced;
}

JsonNode *introspection_json_writer::interface_node (const GDBusInterfaceInfo &interface, GHashTable *values,
                                                     bool argument_names_made_up)
{
  const interface_parts &parts = parts_of (interface, argument_names_made_up);
  JsonObject *object = json_object_new ();
  set_text (object, "name", interface.name);
  set_shared (object, "annotations", parts.annotations);
  if (!only_properties_)
    {
      set_shared (object, "methods", parts.methods);
      set_shared (object, "signals", parts.signals);
    }

  JsonArray *properties = json_array_sized_new ((guint) parts.property_annotations.size ());
  for (std::size_t j = 0; j < parts.property_annotations.size (); j++)
    {
      const GDBusPropertyInfo *property = interface.properties[j];
      const char *access = property_access_word (property->flags, access_spelling::json);
      /* The introspection parser gives every property read or write access. */
      tool_assert (access != nullptr);
      JsonObject *entry = json_object_new ();
      set_text (entry, "name", property->name);
      set_text (entry, "type", property->signature);
      set_text (entry, "access", access);
      if (GVariant *value = values != nullptr ? (GVariant *) g_hash_table_lookup (values, property->name) : nullptr)
        json_object_set_member (entry, "value", json_typed_value_node (value));
      set_shared (entry, "annotations", parts.property_annotations[j]);
      json_array_add_object_element (properties, entry);
    }
  json_object_set_array_member (object, "properties", properties);
  return node_holding_object (object);
}

const char *introspection_json_writer::enclosing_path () const
{
  return open_objects_.empty () ? nullptr : open_objects_.back ().path.c_str ();
}

void introspection_json_writer::write_line (const char *path, const char *parent, bool fetched,
                                            const GDBusNodeInfo *node, const g_ref<GHashTable> *values,
                                            bool argument_names_made_up, const char *error)
{
  JsonObject *object = json_object_new ();
  set_text (object, "path", path);
  set_text (object, "parent", parent);
  json_object_set_boolean_member (object, "fetched", fetched);
  std::size_t size = 0;
  json_object_set_member (object, "annotations", annotations_node (node != nullptr ? node->annotations : nullptr, size));
  JsonArray *interfaces = json_array_new ();
  GDBusInterfaceInfo *const *infos = node != nullptr ? node->interfaces : nullptr;
  for (std::size_t i = 0; infos != nullptr && infos[i] != nullptr; i++)
    if (!only_properties_ || has_properties (infos[i]))
      json_array_add_element (interfaces, interface_node (*infos[i], values != nullptr ? values[i].get () : nullptr,
                                                          argument_names_made_up));
  json_object_set_array_member (object, "interfaces", interfaces);
  if (error != nullptr)
    json_object_set_string_member (object, "error", error);

  g_ref<JsonNode> root = adopt_ref (node_holding_object (object));
  append_json_document (out_.text (), json_, root.get ());
  scratch_interface_ = {};
  out_.written ();
}

bool introspection_json_writer::print_object (const walk_object &object)
{
  const introspection_record &record = object.record;
  if (object.state == walk_state::failed)
    {
      write_line (record.path.c_str (), enclosing_path (), false, nullptr, nullptr, false,
                  object.error_message.c_str ());
      report (object.error.c_str ());
      return false;
    }
  write_line (record.path.c_str (), enclosing_path (), true, record.node.get (),
              record.property_values.empty () ? nullptr : record.property_values.data (),
              record.argument_names_made_up, nullptr);
  /* Its children, if any, and its closing follow. */
  open_objects_.push_back ({ record.path, record.argument_names_made_up });
  return true;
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

void introspection_json_writer::print_child (const walk_object &parent, const GDBusNodeInfo &child,
                                             const walk_child_plan &plan, walk_skip)
{
  /* Notes go to standard error: standard output carries only JSON. */
  if (plan.kind == walk_child_kind::outside_parent)
    {
      out_.report (outside_parent_note (parent, child).c_str ());
      return;
    }
  /* Children shown from data come only from an object's own data. */
  tool_assert (!open_objects_.empty ());
  write_from_data (child, enclosing_path (), open_objects_.back ().argument_names_made_up);
}

void introspection_json_writer::print_closing (const walk_object &)
{
  if (!open_objects_.empty ())
    open_objects_.pop_back ();
}

void introspection_json_writer::report (const char *line)
{
  out_.report (line);
}

void introspection_json_writer::flush ()
{
  out_.flush ();
}
