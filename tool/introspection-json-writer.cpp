/* introspect --json: the nodes of the outline as JSON Lines.
 *
 * The part of an interface that its definition alone decides (its
 * annotations, methods and signals, the annotations of its properties) is
 * written once, and its text is reused by the lines of every object with
 * the same definition: the objects of a service mostly carry the same
 * interfaces, the standard ones on every object. */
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
// The size is compared after the parts are written, so a larger definition is still written in
// full and just not kept: a count of 512 is kept, 513 is not.
constexpr std::size_t KNOWN_INTERFACE_SIZE_LIMIT = 512;

// An absent list gives an empty array, like an empty one. Each annotation, nested ones included,
// adds one to size, which is not reset here: parts_of adds up a whole definition in it.
void write_annotations (json_writer &writer, GDBusAnnotationInfo *const *annotations, std::size_t &size)
{
  writer.begin_array ();
  for (; annotations != nullptr && *annotations != nullptr; annotations++, size++)
    {
      const GDBusAnnotationInfo *annotation = *annotations;
      writer.begin_object ();
      writer.member ("name");
      writer.string_or_null (annotation->key);
      writer.member ("value");
      writer.string_or_null (annotation->value);
      /* Nested annotations are rare: only an annotation that has some
       * carries the member. */
      if (list_length (annotation->annotations) != 0)
        {
          writer.member ("annotations");
          // Nested annotations go into the same size, so depth cannot hide a large definition from
          // the limit.
          write_annotations (writer, annotation->annotations, size);
        }
      writer.end_object ();
    }
  writer.end_array ();
}

// A name is dropped when the data is known to hold made-up names and this one has their form.
// Without the flag a name of that form came from the peer and is kept.
void write_arguments (json_writer &writer, GDBusArgInfo *const *arguments, bool names_made_up, std::size_t &size)
{
  writer.begin_array ();
  for (; arguments != nullptr && *arguments != nullptr; arguments++, size++)
    {
      const char *name = (*arguments)->name;
      /* GIO's parser names an argument that has no name: it has none. */
      if (names_made_up && made_up_argument_name (name))
        name = nullptr;
      writer.begin_object ();
      writer.member ("name");
      writer.string_or_null (name);
      writer.member ("type");
      writer.string_or_null ((*arguments)->signature);
      writer.member ("annotations");
      write_annotations (writer, (*arguments)->annotations, size);
      writer.end_object ();
    }
  writer.end_array ();
}

// Adds to size one for each method, besides what its arguments and annotations add: a method with
// two arguments and one annotation counts 4.
void write_methods (json_writer &writer, GDBusMethodInfo *const *methods, bool names_made_up, std::size_t &size)
{
  writer.begin_array ();
  for (; methods != nullptr && *methods != nullptr; methods++, size++)
    {
      writer.begin_object ();
      writer.member ("name");
      writer.string_or_null ((*methods)->name);
      writer.member ("in");
      write_arguments (writer, (*methods)->in_args, names_made_up, size);
      writer.member ("out");
      write_arguments (writer, (*methods)->out_args, names_made_up, size);
      writer.member ("annotations");
      write_annotations (writer, (*methods)->annotations, size);
      writer.end_object ();
    }
  writer.end_array ();
}

// A signal's arguments have no direction, so they form one "args" list where a method has "in" and
// "out".
void write_signals (json_writer &writer, GDBusSignalInfo *const *signals, bool names_made_up, std::size_t &size)
{
  writer.begin_array ();
  for (; signals != nullptr && *signals != nullptr; signals++, size++)
    {
      writer.begin_object ();
      writer.member ("name");
      writer.string_or_null ((*signals)->name);
      writer.member ("args");
      write_arguments (writer, (*signals)->args, names_made_up, size);
      writer.member ("annotations");
      write_annotations (writer, (*signals)->annotations, size);
      writer.end_object ();
    }
  writer.end_array ();
}

/* The JSON text of one value that write puts to a json_writer, to keep. */
template <typename Write> std::string written_apart (Write write)
{
  // The text gets a string of its own, so that a part can be made while the line's writer stands
  // in the middle of an object. It is copied out before the GString goes.
  g_unique<GString> text (g_string_new (nullptr));
  json_writer writer (text.get ());
  write (writer);
  return std::string (text->str, text->len);
}

/* Whether two definitions are written alike: their lists compare element
 * by element, an absent list as an empty one. */
template <typename T, typename Same> bool same_lists (T *const *a, T *const *b, Same same)
{
  // Needs no bound: the loop ends at the first null element on either side, so neither list is
  // read past its terminator.
  for (std::size_t i = 0;; i++)
    {
      const T *x = a != nullptr ? a[i] : nullptr;
      const T *y = b != nullptr ? b[i] : nullptr;
      // Lists that end together are alike. With 2 and 3 elements, x is null at i = 2 while y is
      // not, and the result is false.
      if (x == nullptr || y == nullptr)
        return x == y;
      if (!same (*x, *y))
        return false;
    }
}

// Two absent texts are equal, but an absent one differs from an empty one, as their JSON does
// (null and "").
bool same_text (const char *a, const char *b)
{
  return g_strcmp0 (a, b) == 0;
}

// Order counts, here and in the other lists: the same annotations in another order would be
// written as another text.
bool same_annotation (const GDBusAnnotationInfo &a, const GDBusAnnotationInfo &b)
{
  return same_text (a.key, b.key) && same_text (a.value, b.value)
         && same_lists (a.annotations, b.annotations, same_annotation);
}

// Compares the names as the data holds them. Whether some of them are to be written as null is a
// separate matter, which parts_of checks with argument_names_made_up.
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

// Type and flags are compared although write_interface takes them from the object's own
// definition. What it takes from the kept parts is the annotations, found by the property's
// position, so the properties must agree in number and order.
bool same_property (const GDBusPropertyInfo &a, const GDBusPropertyInfo &b)
{
  return same_text (a.name, b.name) && same_text (a.signature, b.signature) && a.flags == b.flags
         && same_lists (a.annotations, b.annotations, same_annotation);
}

// Has to cover everything that parts_of writes: a field that is written but not compared here
// would put one definition's text into the line of an object with another.
bool same_interface (const GDBusInterfaceInfo &a, const GDBusInterfaceInfo &b)
{
  return same_text (a.name, b.name) && same_lists (a.methods, b.methods, same_method)
         && same_lists (a.signals, b.signals, same_signal)
         && same_lists (a.properties, b.properties, same_property)
         && same_lists (a.annotations, b.annotations, same_annotation);
}

// Picks the interfaces that write_line shows in only-properties mode, by the same test as the
// outline printer.
bool has_properties (const GDBusInterfaceInfo *interface)
{
  return list_length (interface->properties) != 0;
}

}  // namespace

// Finds the kept parts of an equal definition, or writes them now. The reference holds until the
// next call, which may grow the vector, replace an entry or overwrite scratch_interface_; the
// caller must be done with it by then.
const introspection_json_writer::interface_parts &
introspection_json_writer::parts_of (const GDBusInterfaceInfo &interface, bool argument_names_made_up)
{
  // The same pointer settles it without comparing the lists. That is sound because each entry
  // holds a reference to its definition, so the address cannot have passed to another one. The
  // flag must match too, since it changes the text of the arguments.
  for (const interface_parts &known : known_interfaces_)
    if (known.argument_names_made_up == argument_names_made_up
        && (known.definition.get () == &interface || same_interface (*known.definition.get (), interface)))
      return known;

  interface_parts parts;
  // The definition must outlive the object it came from, because those of later objects are
  // compared with it. The cast is there because GIO's reference counting takes a pointer to
  // non-const.
  parts.definition = share_ref (const_cast<GDBusInterfaceInfo *> (&interface));
  parts.argument_names_made_up = argument_names_made_up;
  // One count for all the parts below: the lambdas capture it by reference and run at once, inside
  // written_apart.
  std::size_t size = 0;
  parts.annotations = written_apart ([&] (json_writer &writer) {
    write_annotations (writer, interface.annotations, size);
  });
  parts.methods = written_apart ([&] (json_writer &writer) {
    write_methods (writer, interface.methods, argument_names_made_up, size);
  });
  parts.signals = written_apart ([&] (json_writer &writer) {
    write_signals (writer, interface.signals, argument_names_made_up, size);
  });
  // Every property gets an entry, "[]" when it has no annotations, so that entry j belongs to
  // property j.
  for (GDBusPropertyInfo *const *property = interface.properties; property != nullptr && *property != nullptr;
       property++, size++)
    parts.property_annotations.push_back (written_apart ([&] (json_writer &writer) {
      write_annotations (writer, (*property)->annotations, size);
    }));

  // The caller gets a reference, which a local could not outlive, so the parts move to a member. A
  // second large interface of the same object overwrites them, after the first has been written
  // into the line.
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
  // Once 32 are kept, the 33rd definition takes slot 0, the 34th slot 1, and after slot 31 it is
  // slot 0 again. Being found does not renew an entry: age alone decides.
  interface_parts &replaced = known_interfaces_[next_replaced_];
  next_replaced_ = (next_replaced_ + 1) % KNOWN_INTERFACES_LIMIT;
  replaced = std::move (parts);
  return replaced;
}

void introspection_json_writer::write_interface (json_writer &writer, const GDBusInterfaceInfo &interface,
                                                 GHashTable *values, bool argument_names_made_up)
{
  // Used to the end of this function, so nothing below may call parts_of again.
  const interface_parts &parts = parts_of (interface, argument_names_made_up);
  writer.begin_object ();
  writer.member ("name");
  writer.string_or_null (interface.name);
  writer.member ("annotations");
  writer.written_value (parts.annotations);
  if (!only_properties_)
    {
      writer.member ("methods");
      writer.written_value (parts.methods);
      writer.member ("signals");
      writer.written_value (parts.signals);
    }

  writer.member ("properties");
  writer.begin_array ();
  // Bounded by the kept entries, one per property. An interface without a property list has none,
  // and its null list is not touched.
  for (std::size_t j = 0; j < parts.property_annotations.size (); j++)
    {
      const GDBusPropertyInfo *property = interface.properties[j];
      const char *access = property_access_word (property->flags, access_spelling::json);
      /* The introspection parser gives every property read or write access. */
      tool_assert (access != nullptr);
      writer.begin_object ();
      writer.member ("name");
      writer.string_or_null (property->name);
      writer.member ("type");
      writer.string_or_null (property->signature);
      writer.member ("access");
      writer.string (access);
      // The table keeps ownership of the value. A property whose value could not be read has no
      // entry and gets no "value" member, rather than a null.
      if (GVariant *value = values != nullptr ? (GVariant *) g_hash_table_lookup (values, property->name) : nullptr)
        {
          writer.member ("value");
          write_typed_value (writer, value);
        }
      writer.member ("annotations");
      writer.written_value (parts.property_annotations[j]);
      writer.end_object ();
    }
  writer.end_array ();
  writer.end_object ();
}

// The pointer leads into open_objects_ and holds until that vector changes.
const char *introspection_json_writer::enclosing_path () const
{
  return open_objects_.empty () ? nullptr : open_objects_.back ().path.c_str ();
}

void introspection_json_writer::write_line (const char *path, const char *parent, bool fetched,
                                            const GDBusNodeInfo *node, const g_ref<GHashTable> *values,
                                            bool argument_names_made_up, const char *error)
{
  json_writer writer (out_.text ());
  writer.begin_object ();
  writer.member ("path");
  writer.string_or_null (path);
  writer.member ("parent");
  writer.string_or_null (parent);
  writer.member ("fetched");
  writer.boolean (fetched);
  // Needed by write_annotations but not used afterwards: a node's own annotations are not kept for
  // reuse.
  std::size_t size = 0;
  writer.member ("annotations");
  write_annotations (writer, node != nullptr ? node->annotations : nullptr, size);
  writer.member ("interfaces");
  writer.begin_array ();
  GDBusInterfaceInfo *const *infos = node != nullptr ? node->interfaces : nullptr;
  // The index also counts the interfaces left out, because values has one entry for each interface
  // of the node, in the same order.
  for (std::size_t i = 0; infos != nullptr && infos[i] != nullptr; i++)
    if (!only_properties_ || has_properties (infos[i]))
      write_interface (writer, *infos[i], values != nullptr ? values[i].get () : nullptr, argument_names_made_up);
  writer.end_array ();
  if (error != nullptr)
    {
      writer.member ("error");
      writer.string (error);
    }
  writer.end_object ();
  writer.end_line ();
  // Lets go of a large interface's text and definition as soon as its line is built, instead of
  // holding them for the rest of the walk.
  scratch_interface_ = {};
  // Comes after end_line, so that out_ is told of whole lines.
  out_.written ();
}

// Returns whether the object was opened, that is, put on open_objects_. A failed one is not, so no
// later line names it as parent.
bool introspection_json_writer::print_object (const walk_object &object)
{
  const introspection_record &record = object.record;
  if (object.state == walk_state::failed)
    {
      // Without a node the lists come out empty. The line carries error_message, while the report
      // below uses the separate text in error.
      write_line (record.path.c_str (), enclosing_path (), false, nullptr, nullptr, false,
                  object.error_message.c_str ());
      report (object.error.c_str ());
      return false;
    }
  // Must come before the push below: afterwards enclosing_path would give the object itself as its
  // own parent.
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
  // A local string, because shown may point into it and is handed down as the parent of the nested
  // nodes. Below "/org" the name "a" gives "/org/a"; a name such as "a-b" makes no object path and
  // is shown as it stands.
  const std::string path = child_object_path (parent, node.path);
  const char *shown = path.empty () ? node.path : path.c_str ();
  write_line (shown, parent, false, &node, nullptr, argument_names_made_up, nullptr);
  // Each nested node is written with its whole subtree before the next one, which keeps the
  // outline's order.
  for (GDBusNodeInfo *const *child = node.nodes; child != nullptr && *child != nullptr; child++)
    write_from_data (**child, shown, argument_names_made_up);
}

// Writes the child and the nodes nested in it as lines that are not fetched. A child of kind
// invalid_path takes the same way, under its bare name.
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
  // The child comes from the data of the innermost open object, so both the parent path and the
  // flag are taken from there.
  write_from_data (child, enclosing_path (), open_objects_.back ().argument_names_made_up);
}

// JSON Lines have no closing to write; this ends the object's time as parent. Popping an empty
// vector would be undefined, hence the test.
void introspection_json_writer::print_closing (const walk_object &)
{
  if (!open_objects_.empty ())
    open_objects_.pop_back ();
}

// Goes through out_, like the JSON lines, rather than being written directly.
void introspection_json_writer::report (const char *line)
{
  out_.report (line);
}

void introspection_json_writer::flush ()
{
  out_.flush ();
}
