/* The outline printer from canned records: introspection data parsed from
 * text and property values made here, no bus. */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "gutil.h"
#include "introspection-printer.h"
#include "example-outline.h"

namespace {

// A failed parse is recorded with EXPECT_TRUE, which does not stop the test, so a null reference
// can come back and a caller that loops has to check for it. The message is read only when an
// error was set.
g_ref<GDBusNodeInfo> parse (const char *xml)
{
  g_unique<GError> error;
  // The parser returns a reference that the caller owns, so it is adopted here; taking a further
  // reference instead would leak the node.
  g_ref<GDBusNodeInfo> node = adopt_ref (g_dbus_node_info_new_for_xml (xml, out_ptr (error)));
  EXPECT_TRUE (node) << (error ? error->message : "");
  return node;
}

/* A record of node fetched at path, without property values. */
introspection_record record_of (g_ref<GDBusNodeInfo> node, const char *path)
{
  introspection_record record;
  record.path = path;
  record.node = std::move (node);
  return record;
}

/* What print_record appends. */
std::string printed (const introspection_record &record, unsigned indent, const outline_options &options)
{
  // A null initial string gives an empty buffer, so the result holds only what print_record added.
  g_unique<GString> out (g_string_new (nullptr));
  print_record (out.get (), record, indent, options);
  // Built from the stored length and not up to the first zero byte, so a stray NUL in the output
  // would still show up in the comparison.
  return std::string (out->str, out->len);
}

// Has a method with arguments in both directions, one with none, a signal, properties of two
// access kinds, and a child node with no data of its own. The expected text lives in
// example-outline.h, so a change here needs the matching change in both outlines there.
const char example_xml[] =
    "<node>"
    "  <interface name='org.example.Sample'>"
    "    <method name='Frobate'>"
    "      <arg direction='in' type='i' name='count'/>"
    "      <arg direction='in' type='s' name='label'/>"
    "      <arg direction='out' type='s' name='result'/>"
    "    </method>"
    "    <method name='Ping'/>"
    "    <signal name='Changed'><arg type='s' name='what'/></signal>"
    "    <property name='Name' type='s' access='read'/>"
    "    <property name='Level' type='u' access='readwrite'/>"
    "  </interface>"
    "  <node name='sub'/>"
    "</node>";

/* The example object as the fetch step gives it: Name could be read, Level
 * could not. */
introspection_record example_record ()
{
  introspection_record record = record_of (parse (example_xml), "/org/example/Obj");
  g_ref<GHashTable> values = adopt_ref (new_property_values ());
  // The key is a heap copy, and the new variant starts out floating, so it is sunk into a full
  // reference before the table gets it. Level has no entry, which is how an unreadable property is
  // represented.
  g_hash_table_insert (values.get (), g_strdup ("Name"), g_variant_ref_sink (g_variant_new_string ("abc")));
  // One table is pushed, for the one interface in example_xml.
  record.property_values.push_back (values);
  return record;
}

TEST (Printer, ExampleRecord)
{
  EXPECT_EQ (printed (example_record (), 0, {}), example_outline);

  /* The same data without values prints both properties without one. */
  std::string without_values = example_outline;
  // The 8 is the length of " = 'abc'": space, equals sign, space and five characters for the
  // quoted value. If the outline ever lost that text, find would give npos and replace would
  // throw, so the test cannot pass by accident.
  without_values.replace (without_values.find (" = 'abc'"), 8, "");
  EXPECT_EQ (printed (record_of (parse (example_xml), "/org/example/Obj"), 0, {}), without_values);
}

TEST (Printer, ExampleRecordInColour)
{
  outline_options colour;
  colour.colorize = true;
  EXPECT_EQ (printed (example_record (), 0, colour), example_outline_coloured);
}

// One row of the Outlines table: the XML to parse, the settings to print it with and the exact
// text wanted.
struct outline_case
{
  // Added to the failure message, to tell which row went wrong.
  const char *label;
  const char *xml;
  bool only_properties;
  // Stored as the record's path; it appears in the node line only when the XML gives the top node
  // no name.
  const char *object_path;
  std::string expected;
};

TEST (Printer, Outlines)
{
  // Arguments after the first line up under the column behind the opening parenthesis: Take sits
  // at indent 6 and "Take(" is 5 wide, so its later lines start with 11 spaces. The width is that
  // of the escaped name: M followed by an escape character prints as 7 characters, so with the
  // parenthesis the column is 6 + 8 = 14. "in" is padded to the width of "out", and signal
  // arguments carry no direction. Annotations go above what they belong to, two spaces deeper for
  // each level of nesting.
  const outline_case cases[] = {
    { "empty interface: the three headers", "<node><interface name='org.busquill.Empty'/></node>",
      false, "/p",
      "node /p {\n"
      "  interface org.busquill.Empty {\n"
      "    methods:\n"
      "    signals:\n"
      "    properties:\n"
      "  };\n"
      "};\n" },
    { "node's own name wins; children shown from the parent's data",
      "<node name='/own'>"
      "<node/>"
      "<node name='kid'><interface name='org.busquill.Kid'><method name='M'/></interface>"
      "<node name='grandchild'/></node>"
      "</node>",
      false, "/asked",
      "node /own {\n"
      "  node (not set) {\n"
      "  };\n"
      "  node kid {\n"
      "    interface org.busquill.Kid {\n"
      "      methods:\n"
      "        M();\n"
      "      signals:\n"
      "      properties:\n"
      "    };\n"
      "    node grandchild {\n"
      "    };\n"
      "  };\n"
      "};\n" },
    { "annotations, nested and on arguments; methods with only out-arguments",
      "<node>"
      "<annotation name='org.busquill.NodeNote' value='on the node'/>"
      "<interface name='org.busquill.Annotated'>"
      "<annotation name='org.freedesktop.DBus.Deprecated' value='true'/>"
      "<method name='Take'>"
      "<annotation name='org.busquill.Outer' value='outer'>"
      "<annotation name='org.busquill.Inner' value='inner'>"
      "<annotation name='org.busquill.Innermost' value='innermost'/>"
      "</annotation></annotation>"
      "<arg direction='in' type='s' name='first'>"
      "<annotation name='org.busquill.First' value='1'/></arg>"
      "<arg direction='in' type='ay' name='second'>"
      "<annotation name='org.busquill.Second' value='2a'/>"
      "<annotation name='org.busquill.Second' value='2b'/></arg>"
      "<arg direction='out' type='b' name='done'/>"
      "</method>"
      "<method name='Results'>"
      "<arg direction='out' type='a{sv}' name='results'/>"
      "<arg direction='out' type='u' name='count'/>"
      "</method>"
      "<method name='One'><arg direction='out' type='s' name='only'/></method>"
      "<signal name='Moved'>"
      "<arg type='(ii)' name='where'><annotation name='org.busquill.Unit' value='px'/></arg>"
      "<arg type='o' name='by'/>"
      "</signal>"
      "<property name='Mode' type='s' access='readwrite'>"
      "<annotation name='org.freedesktop.DBus.Property.EmitsChangedSignal' value='false'/>"
      "</property>"
      "</interface></node>",
      false, "/a",
      "@org.busquill.NodeNote(\"on the node\")\n"
      "node /a {\n"
      "  @org.freedesktop.DBus.Deprecated(\"true\")\n"
      "  interface org.busquill.Annotated {\n"
      "    methods:\n"
      "      @org.busquill.Outer(\"outer\")\n"
      "        @org.busquill.Inner(\"inner\")\n"
      "          @org.busquill.Innermost(\"innermost\")\n"
      "      Take(@org.busquill.First(\"1\")\n"
      "           in  s first,\n"
      "           @org.busquill.Second(\"2a\")\n"
      "           @org.busquill.Second(\"2b\")\n"
      "           in  ay second,\n"
      "           out b done);\n"
      "      Results(out a{sv} results,\n"
      "              out u count);\n"
      "      One(out s only);\n"
      "    signals:\n"
      "      Moved(@org.busquill.Unit(\"px\")\n"
      "            (ii) where,\n"
      "            o by);\n"
      "    properties:\n"
      "      @org.freedesktop.DBus.Property.EmitsChangedSignal(\"false\")\n"
      "      readwrite s Mode;\n"
      "  };\n"
      "};\n" },
    { "only properties: interfaces without any left out, children kept",
      "<node>"
      "<interface name='org.busquill.Empty'/>"
      "<interface name='org.busquill.Settings'>"
      "<method name='Reset'/><signal name='Reset'/>"
      "<property name='Secret' type='s' access='write'/>"
      "<property name='Volume' type='d' access='readwrite'/>"
      "</interface>"
      "<interface name='org.busquill.Quiet'><signal name='Never'/></interface>"
      "<node name='child'/>"
      "</node>",
      true, "/p",
      "node /p {\n"
      "  interface org.busquill.Settings {\n"
      "    properties:\n"
      "      writeonly s Secret;\n"
      "      readwrite d Volume;\n"
      "  };\n"
      "  node child {\n"
      "  };\n"
      "};\n" },
    { "peer text with control characters is shown escaped",
      "<node name='/a&#27;]0;owned&#7;'>"
      "<interface name='org.x&#27;[2J'>"
      "<annotation name='k&#27;' value='v&#155;'/>"
      "<method name='M&#27;'>"
      "<arg direction='in' type='s&#27;' name='n&#27;'/>"
      "<arg direction='in' type='i' name='m'/>"
      "</method>"
      "<property name='P&#27;' type='s&#27;' access='read'/>"
      "</interface>"
      "<node name='c&#27;'/>"
      "</node>",
      false, "/p",
      "node /a\\u001b]0;owned\\u0007 {\n"
      "  @k\\u001b(\"v\\u009b\")\n"
      "  interface org.x\\u001b[2J {\n"
      "    methods:\n"
      "      M\\u001b(in  s\\u001b n\\u001b,\n"
      "              in  i m);\n"
      "    signals:\n"
      "    properties:\n"
      "      readonly s\\u001b P\\u001b;\n"
      "  };\n"
      "  node c\\u001b {\n"
      "  };\n"
      "};\n" },
  };
  for (const outline_case &c : cases)
    {
      g_ref<GDBusNodeInfo> node = parse (c.xml);
      // parse has already recorded the failure, so the row is skipped and the remaining rows still
      // run.
      if (!node)
        continue;
      outline_options options;
      options.only_properties = c.only_properties;
      EXPECT_EQ (printed (record_of (node, c.object_path), 0, options), c.expected) << c.label;
    }
}

TEST (Printer, RecordsWithoutLists)
{
  /* Records built by hand may lack both lists: the node line then ends the
   * node, with no braces; a child with no name is "(not set)".  (Static
   * records: their reference count is -1, which GIO leaves alone.) */
  GDBusNodeInfo named = { -1, (gchar *) "/bare", nullptr, nullptr, nullptr };
  // The lists are null pointers here, unlike those of a parsed empty node, which prints with
  // braces, as the nameless child in Outlines shows.
  GDBusNodeInfo unnamed = { -1, nullptr, nullptr, nullptr, nullptr };
  // share_ref and not adopt_ref, because the struct lives on the stack and the test hands over no
  // reference of its own. The record's own name is preferred to "/other", and the indent of 2
  // becomes two spaces.
  EXPECT_EQ (printed (record_of (share_ref (&named), "/other"), 2, {}), "  node /bare\n");
  // With no name in the data, the path of the record is printed instead.
  EXPECT_EQ (printed (record_of (share_ref (&unnamed), "/asked"), 0, {}), "node /asked\n");
  g_unique<GString> child (g_string_new (nullptr));
  // print_node is called directly because it is given no path to fall back on, which is what
  // brings out "(not set)".
  print_node (child.get (), &unnamed, 0, {});
  EXPECT_STREQ (child->str, "node (not set)\n");

  /* An interface record without lists prints its two lines only. */
  GDBusInterfaceInfo bare_interface = { -1, (gchar *) "org.busquill.Bare", nullptr, nullptr, nullptr,
                                        nullptr };
  g_unique<GString> interface (g_string_new (nullptr));
  // The null third argument stands for having no property values.
  print_interface (interface.get (), &bare_interface, nullptr, 2, {});
  EXPECT_STREQ (interface->str, "  interface org.busquill.Bare {\n  };\n");
}

TEST (Printer, DataNestedDeeplyIsPrintedWhole)
{
  /* Children nested inside children in one object's data, deeper than the
   * walks go: the parser's nesting guard bounds them, not the depth limit
   * of a walk over objects. */
  std::string xml;
  // The outermost element is one of the 100 and has a name, so the "/" passed below is not
  // printed.
  for (int i = 0; i < 100; i++)
    xml += "<node name='n'>";
  for (int i = 0; i < 100; i++)
    xml += "</node>";
  std::string out = printed (record_of (parse (xml.c_str ()), "/"), 0, {});

  std::size_t node_lines = 0;
  // Each node line contains "node n" once, so the matches count the nodes; searching on from at +
  // 1 keeps the loop moving.
  for (std::size_t at = out.find ("node n"); at != std::string::npos; at = out.find ("node n", at + 1))
    node_lines++;
  EXPECT_EQ (node_lines, 100u);
  // The innermost node is at level 99, counting from 0, and so is indented by 198 spaces. Having
  // no content, it is the one node whose closing line directly follows its opening line.
  EXPECT_NE (out.find (std::string (2 * 99, ' ') + "node n {\n" + std::string (2 * 99, ' ') + "};\n"),
             std::string::npos);
  // The last four characters are a newline, the closing brace, a semicolon and a newline, so the
  // outermost node is closed at column 0.
  EXPECT_EQ (out.substr (out.size () - 4), "\n};\n");
}

TEST (PrinterDeathTest, PropertyWithoutAccessIsABrokenInvariant)
{
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which matters if threads are already running in the parent.
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  // With no flags the property is neither readable nor writable, so none of readonly, writeonly
  // and readwrite fits it.
  GDBusPropertyInfo property = { -1, (gchar *) "P", (gchar *) "s", G_DBUS_PROPERTY_INFO_FLAGS_NONE,
                                 nullptr };
  g_unique<GString> out (g_string_new (nullptr));
  // The abort happens in the child process, whose error output is matched against this pattern. It
  // names the source file, the function and the asserted expression, so renaming any of them, even
  // the variable access, means changing it here; the line number is left open.
  EXPECT_DEATH (dump_property (out.get (), &property, nullptr, 0, false),
                "GLib-GIO:ERROR:.*introspection-printer.cpp:[0-9]+:.*dump_property.*"
                "assertion failed: \\(access != nullptr\\)");
}

}  // namespace
