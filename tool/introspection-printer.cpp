/* The introspection outline.
 *
 * The outline is assembled in one buffer and handed to g_print in large
 * pieces: at the end of the outermost printing call, and before anything
 * can appear on standard error (a child object's introspection, which may
 * fail, or the depth-limit note), so that a terminal shows both streams in
 * order.  Peer-supplied text goes through terminal_safe, which returns it
 * untouched in the common case. */
#include "introspection-printer.h"

#include <cstring>

#include "front-end.h"
#include "gutil.h"
#include "introspect.h"
#include "terminal-text.h"
#include "walk-limits.h"

namespace {

struct palette
{
  const char *reset;
  const char *yellow;
  const char *underline;
  const char *blue;
  const char *green;
  const char *magenta;
};

constexpr palette ansi_colours = { "\x1b[0m", "\x1b[33m", "\x1b[4m", "\x1b[34m", "\x1b[32m", "\x1b[35m" };
constexpr palette no_colours = { "", "", "", "", "", "" };

const palette &colours (bool colorize)
{
  return colorize ? ansi_colours : no_colours;
}

GString *outline = nullptr;
/* How many printing calls are active; the outermost one flushes. */
unsigned outline_users = 0;
/* Flushed early beyond this size, so that a huge outline is not held. */
constexpr gsize OUTLINE_FLUSH_SIZE = 65536;
/* How many fetched objects are being printed one inside the other; the
 * top-level object is at depth 1.  Children printed from their parent's
 * data do not count: how deeply they nest is bounded by the parser's
 * nesting guard. */
int fetched_depth = 0;

void flush_outline ()
{
  if (outline->len == 0)
    return;
  g_print ("%s", outline->str);
  g_string_truncate (outline, 0);
}

/* Held by every public printing function for its duration. */
struct outline_scope
{
  outline_scope ()
  {
    if (outline_users++ == 0)
      outline = g_string_sized_new (16384);
  }
  ~outline_scope ()
  {
    if (--outline_users == 0)
      {
        flush_outline ();
        g_string_free (outline, TRUE);
        outline = nullptr;
      }
    else if (outline->len >= OUTLINE_FLUSH_SIZE)
      flush_outline ();
  }
  outline_scope (const outline_scope &) = delete;
  outline_scope &operator= (const outline_scope &) = delete;
};

void put (const char *text)
{
  g_string_append (outline, text);
}

void put_spaces (unsigned width)
{
  gsize start = outline->len;
  g_string_set_size (outline, start + width);
  std::memset (outline->str + start, ' ', width);
}

/* Appends text that came from the peer; returns the number of bytes
 * appended.  An absent name shows as printf shows it. */
gsize put_peer_text (const char *text)
{
  if (text == nullptr)
    text = "(null)";
  g_text storage;
  const char *safe = terminal_safe (text, storage);
  gsize length = std::strlen (safe);
  g_string_append_len (outline, safe, (gssize) length);
  return length;
}

template <typename T> unsigned list_length (T *const *list)
{
  unsigned n = 0;
  if (list != nullptr)
    while (list[n] != nullptr)
      n++;
  return n;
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

const char *access_word (GDBusPropertyInfoFlags flags)
{
  switch ((unsigned) flags)
    {
    case G_DBUS_PROPERTY_INFO_FLAGS_READABLE:
      return "readonly";
    case G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE:
      return "writeonly";
    case G_DBUS_PROPERTY_INFO_FLAGS_READABLE | G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE:
      return "readwrite";
    default:
      return nullptr;
    }
}

/* Fills property_values from GetAll, or property by property from Get when
 * GetAll fails.  Nothing here is reported: a property that cannot be read
 * is printed without a value. */
void fetch_property_values (GDBusConnection *connection, const char *destination,
                            const char *object_path, const GDBusInterfaceInfo *interface,
                            GHashTable *property_values)
{
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_sync (
      connection, destination, object_path, "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new ("(s)", interface->name), nullptr, G_DBUS_CALL_FLAGS_NONE,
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
          connection, destination, object_path, "org.freedesktop.DBus.Properties", "Get",
          g_variant_new ("(ss)", interface->name, (*property)->name), G_VARIANT_TYPE ("(v)"),
          G_DBUS_CALL_FLAGS_NONE, TOOL_CALL_TIMEOUT_MS, nullptr, nullptr));
      if (!got)
        continue;
      GVariant *value = nullptr;
      g_variant_get (got.get (), "(v)", &value);
      g_hash_table_insert (property_values, g_strdup ((*property)->name), value);
    }
}

void print_annotations (GDBusAnnotationInfo *const *annotations, unsigned indent, bool colorize)
{
  if (annotations != nullptr)
    for (; *annotations != nullptr; annotations++)
      print_annotation (*annotations, indent, false, colorize);
}

/* Prints a method's or signal's name and its argument list. */
void print_member (const char *name, GDBusArgInfo *const *in_args, const char *in_word,
                   GDBusArgInfo *const *out_args, unsigned indent, bool colorize)
{
  const palette &c = colours (colorize);
  put_spaces (indent);
  put (c.blue);
  /* The arguments line up under the first one, which follows the opening
   * parenthesis. */
  unsigned column = indent + 1 + (unsigned) put_peer_text (name);
  put (c.reset);
  put ("(");

  unsigned n_in = list_length (in_args);
  unsigned n_out = list_length (out_args);
  for (unsigned j = 0; j < n_in; j++)
    print_argument (in_args[j], column, in_word, j == 0, j + 1 < n_in + n_out, colorize);
  for (unsigned k = 0; k < n_out; k++)
    print_argument (out_args[k], column, "out ", k == 0 && n_in == 0, k + 1 < n_out, colorize);
  put (");\n");
}

/* Prints a child node: fetched from the bus when recursing and its name
 * gives a path inside the parent, else from the parent's data. */
void print_child_node (GDBusConnection *connection, const GDBusNodeInfo *child, unsigned indent,
                       bool colorize, const char *object_path)
{
  g_text child_path;
  if (child->path != nullptr && g_variant_is_object_path (child->path))
    {
      if (!g_str_has_prefix (child->path, object_path))
        {
          g_string_append_printf (outline, "Skipping path %s that is not enclosed by parent %s\n",
                                  child->path, object_path);
          return;
        }
      child_path.reset (g_strdup (child->path));
    }
  else if (is_path_element (child->path))
    {
      child_path.reset (std::strcmp (object_path, "/") == 0
                            ? g_strconcat ("/", child->path, nullptr)
                            : g_strconcat (object_path, "/", child->path, nullptr));
    }

  /* A name that gives no object path cannot be asked for; it is shown as
   * the parent describes it rather than hidden. */
  if (!child_path)
    {
      print_node (nullptr, nullptr, child, indent, colorize, nullptr, false);
      return;
    }

  /* Paths go no deeper than the path lister walks. */
  if (object_path_depth (child_path.get ()) > OBJECT_TREE_DEPTH_LIMIT)
    {
      flush_outline ();
      report_object_tree_depth_limit (object_path);
      print_node (nullptr, nullptr, child, indent, colorize, nullptr, false);
      return;
    }

  /* The child's failure has been reported on standard error; the outline
   * goes on. */
  flush_outline ();
  introspect_object (connection, child_path.get (), indent, colorize);
}

/* Counts the fetched objects being printed one inside the other. */
struct fetched_depth_scope
{
  explicit fetched_depth_scope (bool fetched) : fetched_ (fetched) { fetched_depth += fetched_ ? 1 : 0; }
  ~fetched_depth_scope () { fetched_depth -= fetched_ ? 1 : 0; }
  fetched_depth_scope (const fetched_depth_scope &) = delete;
  fetched_depth_scope &operator= (const fetched_depth_scope &) = delete;

private:
  bool fetched_;
};

}  // namespace

void print_annotation (const GDBusAnnotationInfo *annotation, unsigned indent, bool same_line,
                       bool colorize)
{
  outline_scope scope;
  const palette &c = colours (colorize);
  put_spaces (same_line ? 0 : indent);
  put (c.reset);
  put ("@");
  put_peer_text (annotation->key);
  put ("(\"");
  put_peer_text (annotation->value);
  put ("\")");
  put (c.reset);
  put ("\n");
  print_annotations (annotation->annotations, indent + 2, colorize);
}

void print_argument (const GDBusArgInfo *argument, unsigned indent, const char *direction_word,
                     bool same_line, bool more_follow, bool colorize)
{
  outline_scope scope;
  const palette &c = colours (colorize);
  unsigned width = same_line ? 0 : indent;
  GDBusAnnotationInfo *const *annotations = argument->annotations;
  if (annotations != nullptr && annotations[0] != nullptr)
    {
      print_annotation (annotations[0], indent, same_line, colorize);
      print_annotations (annotations + 1, indent, colorize);
      width = indent;
    }
  put_spaces (width);
  put (c.reset);
  put (direction_word);
  put (c.reset);
  put (c.green);
  put_peer_text (argument->signature);
  put (c.reset);
  put (" ");
  put_peer_text (argument->name);
  if (more_follow)
    put (",\n");
}

void dump_property (const GDBusPropertyInfo *property, GVariant *value, unsigned indent,
                    bool colorize)
{
  const char *access = access_word (property->flags);
  /* The introspection parser gives every property read or write access. */
  tool_assert (access != nullptr);
  if (access == nullptr)
    return;

  outline_scope scope;
  const palette &c = colours (colorize);
  print_annotations (property->annotations, indent, colorize);
  put_spaces (indent);
  put (access);
  put (" ");
  if (value != nullptr)
    {
      put (c.green);
      put_peer_text (property->signature);
      put (c.reset);
      put (" ");
      put (c.magenta);
      put_peer_text (property->name);
      put (c.reset);
      put (" = ");
      /* GVariant text escapes control characters in strings itself. */
      g_variant_print_string (value, outline, FALSE);
    }
  else
    {
      put_peer_text (property->signature);
      put (" ");
      put_peer_text (property->name);
    }
  put (";\n");
}

void print_interface (GDBusConnection *connection, const char *destination,
                      const GDBusInterfaceInfo *interface, unsigned indent, bool colorize,
                      const char *object_path)
{
  outline_scope scope;
  const palette &c = colours (colorize);
  g_ref<GHashTable> property_values = adopt_ref (g_hash_table_new_full (
      g_str_hash, g_str_equal, g_free, (GDestroyNotify) g_variant_unref));
  if (connection != nullptr && destination != nullptr && object_path != nullptr
      && interface->properties != nullptr)
    fetch_property_values (connection, destination, object_path, interface, property_values.get ());

  print_annotations (interface->annotations, indent, colorize);
  put_spaces (indent);
  put (c.yellow);
  put ("interface ");
  put_peer_text (interface->name);
  put (c.reset);
  put (" {\n");

  if (interface->methods != nullptr && !introspect_only_properties)
    {
      put_spaces (indent + 2);
      put (c.underline);
      put ("methods");
      put (c.reset);
      put (":\n");
      for (GDBusMethodInfo *const *method = interface->methods; *method != nullptr; method++)
        {
          print_annotations ((*method)->annotations, indent + 4, colorize);
          print_member ((*method)->name, (*method)->in_args, "in  ", (*method)->out_args,
                        indent + 4, colorize);
        }
    }

  if (interface->signals != nullptr && !introspect_only_properties)
    {
      put_spaces (indent + 2);
      put (c.underline);
      put ("signals");
      put (c.reset);
      put (":\n");
      for (GDBusSignalInfo *const *signal = interface->signals; *signal != nullptr; signal++)
        {
          print_annotations ((*signal)->annotations, indent + 4, colorize);
          print_member ((*signal)->name, (*signal)->args, "", nullptr, indent + 4, colorize);
        }
    }

  if (interface->properties != nullptr)
    {
      put_spaces (indent + 2);
      put (c.underline);
      put ("properties");
      put (c.reset);
      put (":\n");
      for (GDBusPropertyInfo *const *property = interface->properties; *property != nullptr;
           property++)
        dump_property (*property,
                       (GVariant *) g_hash_table_lookup (property_values.get (), (*property)->name),
                       indent + 4, colorize);
    }

  put_spaces (indent);
  put ("};\n");
}

void print_node (GDBusConnection *connection, const char *destination, const GDBusNodeInfo *node,
                 unsigned indent, bool colorize, const char *object_path, bool recurse)
{
  outline_scope scope;
  fetched_depth_scope depth (connection != nullptr);
  const palette &c = colours (colorize);
  const char *shown_path = node->path != nullptr ? node->path
                           : object_path != nullptr ? object_path
                                                    : "(not set)";

  print_annotations (node->annotations, indent, colorize);
  put_spaces (indent);
  put (c.reset);
  put ("node ");
  put_peer_text (shown_path);
  put (c.reset);
  if (node->interfaces == nullptr && node->nodes == nullptr)
    {
      put ("\n");
      return;
    }
  put (" {\n");

  if (node->interfaces != nullptr)
    for (GDBusInterfaceInfo *const *interface = node->interfaces; *interface != nullptr; interface++)
      {
        if (introspect_only_properties && list_length ((*interface)->properties) == 0)
          continue;
        print_interface (connection, destination, *interface, indent + 2, colorize, object_path);
      }

  /* A peer can describe a tree that never ends or a child that is its
   * parent: the outline stops at the depth the path lister stops at rather
   * than exhaust the stack. */
  bool recursing = recurse && connection != nullptr && object_path != nullptr;
  if (recursing && fetched_depth >= OBJECT_TREE_DEPTH_LIMIT && list_length (node->nodes) > 0)
    {
      flush_outline ();
      g_text storage;
      report_object_tree_depth_limit (terminal_safe (shown_path, storage));
    }
  else if (node->nodes != nullptr)
    for (GDBusNodeInfo *const *child = node->nodes; *child != nullptr; child++)
      {
        if (recursing)
          print_child_node (connection, *child, indent + 2, colorize, object_path);
        else
          print_node (nullptr, nullptr, *child, indent + 2, colorize, nullptr, false);
      }

  put_spaces (indent);
  put ("};\n");
}
