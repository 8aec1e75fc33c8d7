/* The introspection outline, appended to a string.  Peer-supplied text
 * goes through terminal_safe, which returns it untouched in the common
 * case. */
#include "introspection-printer.h"

#include <cstring>

#include "gutil.h"
#include "terminal-text.h"
#include "tool-assert.h"

namespace {

// The sequences put around coloured text. No field is null in either palette, so they are appended
// without a test.
struct palette
{
  const char *reset;
  const char *yellow;
  const char *underline;
  const char *blue;
  const char *green;
  const char *magenta;
};

// The values go by position and must follow the order of the fields. The empty strings of
// no_colours let plain output run through the same code as coloured output.
constexpr palette ansi_colours = { "\x1b[0m", "\x1b[33m", "\x1b[4m", "\x1b[34m", "\x1b[32m", "\x1b[35m" };
constexpr palette no_colours = { "", "", "", "", "", "" };

const palette &colours (bool colorize)
{
  return colorize ? ansi_colours : no_colours;
}

// For the outline's own words, punctuation and colour sequences; names and signatures from the
// peer go to put_peer_text.
void put (GString *out, const char *text)
{
  g_string_append (out, text);
}

// Growing the string leaves the new bytes undefined, so they must be filled at once. The old
// length is taken first, and out->str is read after the resize, which may move the buffer. A width
// of 0 adds nothing.
void put_spaces (GString *out, unsigned width)
{
  gsize start = out->len;
  g_string_set_size (out, start + width);
  std::memset (out->str + start, ' ', width);
}

/* Appends text that came from the peer; returns the number of bytes
 * appended.  An absent name shows as printf shows it. */
gsize put_peer_text (GString *out, const char *text)
{
  if (text == nullptr)
    text = "(null)";
  // Holds the text when terminal_safe has to make a changed copy, so it must live until the append
  // is done.
  g_text storage;
  const char *safe = terminal_safe (text, storage);
  // The length of what is really appended, which can differ from that of text; print_member lines
  // up arguments by it.
  gsize length = std::strlen (safe);
  g_string_append_len (out, safe, (gssize) length);
  return length;
}

// Calls print_annotation, which calls back for nested annotations. Each one gets a line of its
// own; an absent list prints nothing.
void print_annotations (GString *out, GDBusAnnotationInfo *const *annotations, unsigned indent,
                        bool colorize)
{
  if (annotations != nullptr)
    for (; *annotations != nullptr; annotations++)
      print_annotation (out, *annotations, indent, false, colorize);
}

/* Prints a method's or signal's name and its argument list. */
void print_member (GString *out, const char *name, GDBusArgInfo *const *in_args,
                   const char *in_word, GDBusArgInfo *const *out_args, unsigned indent,
                   bool colorize)
{
  const palette &c = colours (colorize);
  put_spaces (out, indent);
  put (out, c.blue);
  /* The arguments line up under the first one, which follows the opening
   * parenthesis. */
  unsigned column = indent + 1 + (unsigned) put_peer_text (out, name);
  // Colour sequences take no room on the screen, so just the name counts: with indent 4 and the
  // name "Get" the column is 4 + 1 + 3 = 8, right after "Get(".
  put (out, c.reset);
  put (out, "(");

  // Both lists are counted first, because the last "in" argument needs a comma when "out"
  // arguments follow.
  const unsigned n_in = (unsigned) list_length (in_args);
  const unsigned n_out = (unsigned) list_length (out_args);
  for (unsigned j = 0; j < n_in; j++)
    print_argument (out, in_args[j], column, in_word, j == 0, j + 1 < n_in + n_out, colorize);
  // The first "out" argument stays on the name's line if no "in" argument came before it. With one
  // of each, the "in" argument ends with a comma (1 < 2), and the "out" argument starts a new line
  // and has none.
  for (unsigned k = 0; k < n_out; k++)
    print_argument (out, out_args[k], column, "out ", k == 0 && n_in == 0, k + 1 < n_out, colorize);
  put (out, ");\n");
}

/* Appends the annotations of a node or an interface and the start of its
 * line: the keyword and the name, in colour, without the line's end. */
void put_heading (GString *out, GDBusAnnotationInfo *const *annotations, const char *keyword,
                  const char *name, const char *colour, unsigned indent, bool colorize)
{
  // The annotations take whole lines above the heading, so this must be called at the start of a
  // line.
  print_annotations (out, annotations, indent, colorize);
  put_spaces (out, indent);
  put (out, colour);
  put (out, keyword);
  put_peer_text (out, name);
  put (out, colours (colorize).reset);
}

/* Appends the line that begins an interface's methods, signals or
 * properties. */
void put_section_heading (GString *out, const char *word, unsigned indent, const palette &c)
{
  // The colour is reset before the colon, which is therefore not underlined.
  put_spaces (out, indent);
  put (out, c.underline);
  put (out, word);
  put (out, c.reset);
  put (out, ":\n");
}

/* The node's annotations, its line and its interfaces; values holds one
 * table per interface, or is nullptr. */
bool print_node_opening (GString *out, const GDBusNodeInfo *node, const char *shown_path,
                         const g_ref<GHashTable> *values, unsigned indent,
                         const outline_options &options)
{
  // A node's heading passes the reset sequence as its colour and so stays plain, unlike an
  // interface's. The result tells whether a brace was opened and a closing is still owed.
  put_heading (out, node->annotations, "node ", shown_path, colours (options.colorize).reset,
               indent, options.colorize);
  // Tests for absent lists, not for empty ones: a list that holds just its terminator still opens
  // a brace.
  if (node->interfaces == nullptr && node->nodes == nullptr)
    {
      put (out, "\n");
      return false;
    }
  put (out, " {\n");

  if (node->interfaces != nullptr)
    for (unsigned i = 0; node->interfaces[i] != nullptr; i++)
      {
        const GDBusInterfaceInfo *interface = node->interfaces[i];
        // Skipping must not disturb i, because values has an entry for the interfaces left out as
        // well.
        if (options.only_properties && list_length (interface->properties) == 0)
          continue;
        print_interface (out, interface, values != nullptr ? values[i].get () : nullptr,
                         indent + 2, options);
      }
  return true;
}

// These nodes are known from their parent's data alone, so print_node shows them without property
// values.
void print_children_from_data (GString *out, const GDBusNodeInfo *node, unsigned indent,
                               const outline_options &options)
{
  if (node->nodes != nullptr)
    for (GDBusNodeInfo *const *child = node->nodes; *child != nullptr; child++)
      print_node (out, *child, indent, options);
}

}  // namespace

void print_annotation (GString *out, const GDBusAnnotationInfo *annotation, unsigned indent,
                       bool same_line, bool colorize)
{
  const palette &c = colours (colorize);
  // With same_line the text continues a line that has already been begun, so no indent is added.
  put_spaces (out, same_line ? 0 : indent);
  put (out, c.reset);
  put (out, "@");
  put_peer_text (out, annotation->key);
  put (out, "(\"");
  put_peer_text (out, annotation->value);
  put (out, "\")");
  put (out, c.reset);
  put (out, "\n");
  // Nested annotations start on new lines, two columns further in, even when this one continued a
  // line: the newline above has ended it.
  print_annotations (out, annotation->annotations, indent + 2, colorize);
}

void print_argument (GString *out, const GDBusArgInfo *argument, unsigned indent,
                     const char *direction_word, bool same_line, bool more_follow, bool colorize)
{
  const palette &c = colours (colorize);
  unsigned width = same_line ? 0 : indent;
  GDBusAnnotationInfo *const *annotations = argument->annotations;
  // Annotations come before their argument. The first takes the argument's place on the line and
  // ends that line, so the argument then needs the full indent even with same_line: width goes
  // from 0 to, say, 8.
  if (annotations != nullptr && annotations[0] != nullptr)
    {
      print_annotation (out, annotations[0], indent, same_line, colorize);
      print_annotations (out, annotations + 1, indent, colorize);
      width = indent;
    }
  put_spaces (out, width);
  put (out, c.reset);
  put (out, direction_word);
  put (out, c.reset);
  put (out, c.green);
  put_peer_text (out, argument->signature);
  put (out, c.reset);
  put (out, " ");
  put_peer_text (out, argument->name);
  // The last argument leaves its line open, for print_member to end with the closing parenthesis.
  if (more_follow)
    put (out, ",\n");
}

// Prints one property; value may be nullptr and stays the caller's, as it is not released here.
void dump_property (GString *out, const GDBusPropertyInfo *property, GVariant *value,
                    unsigned indent, bool colorize)
{
  const char *access = property_access_word (property->flags, access_spelling::outline);
  /* The introspection parser gives every property read or write access. */
  tool_assert (access != nullptr);
  if (access == nullptr)
    return;

  const palette &c = colours (colorize);
  print_annotations (out, property->annotations, indent, colorize);
  put_spaces (out, indent);
  put (out, access);
  put (out, " ");
  // Colour marks the properties that have a value. One without is printed plainly, as its type and
  // name.
  if (value != nullptr)
    {
      put (out, c.green);
      put_peer_text (out, property->signature);
      put (out, c.reset);
      put (out, " ");
      put (out, c.magenta);
      put_peer_text (out, property->name);
      put (out, c.reset);
      put (out, " = ");
      append_peer_value (out, value, FALSE);
    }
  else
    {
      put_peer_text (out, property->signature);
      put (out, " ");
      put_peer_text (out, property->name);
    }
  put (out, ";\n");
}

// Section headings stand at indent + 2 and members at indent + 4. property_values may be nullptr,
// and so may the value of a single property; both print the property without one.
void print_interface (GString *out, const GDBusInterfaceInfo *interface,
                      GHashTable *property_values, unsigned indent,
                      const outline_options &options)
{
  const palette &c = colours (options.colorize);
  put_heading (out, interface->annotations, "interface ", interface->name, c.yellow, indent,
               options.colorize);
  put (out, " {\n");

  // An absent list gives no heading at all.
  if (interface->methods != nullptr && !options.only_properties)
    {
      put_section_heading (out, "methods", indent + 2, c);
      for (GDBusMethodInfo *const *method = interface->methods; *method != nullptr; method++)
        {
          print_annotations (out, (*method)->annotations, indent + 4, options.colorize);
          print_member (out, (*method)->name, (*method)->in_args, "in  ", (*method)->out_args,
                        indent + 4, options.colorize);
        }
    }

  if (interface->signals != nullptr && !options.only_properties)
    {
      put_section_heading (out, "signals", indent + 2, c);
      for (GDBusSignalInfo *const *signal = interface->signals; *signal != nullptr; signal++)
        {
          print_annotations (out, (*signal)->annotations, indent + 4, options.colorize);
          // All of a signal's arguments are passed as the first list, with an empty direction word
          // and no second list.
          print_member (out, (*signal)->name, (*signal)->args, "", nullptr, indent + 4,
                        options.colorize);
        }
    }

  if (interface->properties != nullptr)
    {
      put_section_heading (out, "properties", indent + 2, c);
      for (GDBusPropertyInfo *const *property = interface->properties; *property != nullptr;
           property++)
        {
          // The table keeps ownership; a name it does not hold gives nullptr.
          GVariant *value = property_values != nullptr
                                ? (GVariant *) g_hash_table_lookup (property_values, (*property)->name)
                                : nullptr;
          dump_property (out, *property, value, indent + 4, options.colorize);
        }
    }

  put_spaces (out, indent);
  put (out, "};\n");
}

// When this returns true, the caller owes a print_record_closing with the same indent once the
// children are printed.
bool print_record_opening (GString *out, const introspection_record &record, unsigned indent,
                           const outline_options &options)
{
  const GDBusNodeInfo *node = record.node.get ();
  // A path given in the node's own data is shown in preference to the one the object was asked by.
  // An empty vector becomes nullptr, which stands for no values.
  return print_node_opening (out, node, node->path != nullptr ? node->path : record.path.c_str (),
                             record.property_values.empty () ? nullptr
                                                             : record.property_values.data (),
                             indent, options);
}

void print_record_closing (GString *out, unsigned indent)
{
  put_spaces (out, indent);
  put (out, "};\n");
}

// Prints an object whole, with its children as its own data describes them. A node that opened no
// brace has neither children nor a closing.
void print_record (GString *out, const introspection_record &record, unsigned indent,
                   const outline_options &options)
{
  if (!print_record_opening (out, record, indent, options))
    return;
  print_children_from_data (out, record.node.get (), indent + 2, options);
  print_record_closing (out, indent);
}

/* Nodes nested in one object's data are as deep as the parser lets them
 * be (INTROSPECTION_NESTING_LIMIT): the recursion here is bounded by it. */
void print_node (GString *out, const GDBusNodeInfo *node, unsigned indent,
                 const outline_options &options)
{
  // The name is shown as the data gives it, not joined to the parent's path as in the JSON lines.
  // There are no values, since nothing was asked of this node.
  if (!print_node_opening (out, node, node->path != nullptr ? node->path : "(not set)", nullptr,
                           indent, options))
    return;
  print_children_from_data (out, node, indent + 2, options);
  // Uses this node's own indent, so that the brace lines up with its heading.
  print_record_closing (out, indent);
}
