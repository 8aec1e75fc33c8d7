/* parse_introspection_xml: the shapes of a peer's data that GIO's parser
 * cannot read rightly are refused before it sees them; everything else is
 * GIO's to read, as it reads it. */
#include <gtest/gtest.h>
#include <string>

#include "introspection-xml.h"
#include "gutil.h"

namespace {

/* What a node holds, in short: "interface{members}" for each interface,
 * then "child[...]" for each child node, so that a member read into the
 * wrong interface shows. */
std::string summary (const GDBusNodeInfo *node)
{
  std::string text;
  for (GDBusInterfaceInfo **iface = node->interfaces; *iface != nullptr; iface++)
    {
      text += std::string ((*iface)->name) + "{";
      for (GDBusMethodInfo **m = (*iface)->methods; *m != nullptr; m++)
        text += std::string ((*m)->name) + "(" + std::to_string (g_strv_length ((char **) (*m)->in_args)) + ")";
      for (GDBusSignalInfo **s = (*iface)->signals; *s != nullptr; s++)
        text += std::string ((*s)->name) + "!";
      for (GDBusPropertyInfo **p = (*iface)->properties; *p != nullptr; p++)
        text += std::string ((*p)->name) + "=";
      text += "}";
    }
  for (GDBusNodeInfo **child = node->nodes; *child != nullptr; child++)
    text += std::string ((*child)->path) + "[" + summary (*child) + "]";
  return text;
}

/* A child node with an interface of its own, written inside an element of
 * the outer data. */
const std::string inner = "<node name='x'><interface name='B'><method name='M2'/></interface></node>";

std::string outer (const std::string &before, const std::string &after)
{
  return "<node><interface name='T'>" + before + inner + after + "</interface></node>";
}

TEST (IntrospectionXml, ShapesGiosParserReadsRightlyGoToIt)
{
  struct accepted_case
  {
    std::string xml;
    std::string read;
  } cases[] = {
    /* A node inside an interface, after its members. */
    { "<node><interface name='T'><method name='Str'><arg type='s' direction='in'/></method>"
      "<node name='x'/></interface></node>",
      "T{Str(1)}x[]" },
    /* A child's interface inside the outer one, before any of its members. */
    { outer ("", "<method name='Str'><arg type='s' direction='in'/></method>"), "T{Str(1)}x[B{M2(0)}]" },
    /* Interfaces one after another are each read whole. */
    { "<node><interface name='T'><method name='A'/></interface><interface name='U'><signal name='S'/>"
      "</interface></node>",
      "T{A(0)}U{S!}" },
    /* Nodes without interfaces inside a method, an argument, an annotation. */
    { "<node><interface name='T'><method name='Str'><arg type='s' direction='in'><node name='a'/></arg>"
      "<node name='b'><annotation name='k.K' value='v'/></node></method></interface></node>",
      "T{Str(1)}a[]b[]" },
    /* A child's interface inside an annotation of the node. */
    { "<node><annotation name='k.K' value='v'>" + inner + "</annotation></node>", "x[B{M2(0)}]" },
  };
  for (const accepted_case &c : cases)
    {
      g_unique<GError> error;
      g_ref<GDBusNodeInfo> node = adopt_ref (parse_introspection_xml (c.xml.c_str (), out_ptr (error)));
      ASSERT_TRUE (node) << c.xml << ": " << error->message;
      EXPECT_EQ (summary (node.get ()), c.read) << c.xml;
    }
}

TEST (IntrospectionXml, ShapesThatCrashOrMisleadGiosParserAreRefused)
{
  struct refused_case
  {
    const char *before; /* what the outer interface holds before the child */
    const char *after;
  } cases[] = {
    /* GIO's parser crashes on these: the inner interface takes the open
     * member, which is then missing when it ends. */
    { "<method name='M'>", "</method>" },
    { "<signal name='S'>", "</signal>" },
    { "<property name='P' type='s' access='read'>", "</property>" },
    { "<method name='M'><arg type='s' direction='in'>", "</arg></method>" },
    { "<method name='M'><annotation name='k.K' value='v'>", "</annotation></method>" },
    { "<method name='M'><doc><node>", "</node></doc></method>" },
    /* On these it reads the outer members into the inner interface. */
    { "<method name='Str'/>", "" },
    { "<signal name='S'/><method name='Later'/>", "" },
    { "<property name='P' type='s' access='read'/>", "" },
  };
  for (const refused_case &c : cases)
    {
      std::string xml = outer (c.before, c.after);
      g_unique<GError> error;
      g_ref<GDBusNodeInfo> node = adopt_ref (parse_introspection_xml (xml.c_str (), out_ptr (error)));
      EXPECT_FALSE (node) << xml << " read as " << summary (node.get ());
      ASSERT_TRUE (error) << xml;
      EXPECT_TRUE (g_error_matches (error.get (), G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT)) << xml;
      EXPECT_NE (std::string (error->message)
                     .find ("an <interface> inside another <interface> must come before its methods, "
                            "signals and properties"),
                 std::string::npos)
          << error->message;
    }
}

TEST (IntrospectionXml, NestingDepthHasALimit)
{
  auto nested = [] (int depth) {
    std::string xml;
    for (int i = 0; i < depth; i++)
      xml += "<node>";
    for (int i = 0; i < depth; i++)
      xml += "</node>";
    return xml;
  };
  g_unique<GError> error;
  EXPECT_TRUE (adopt_ref (parse_introspection_xml (nested (INTROSPECTION_NESTING_LIMIT).c_str (), nullptr)));
  EXPECT_FALSE (adopt_ref (parse_introspection_xml (nested (INTROSPECTION_NESTING_LIMIT + 1).c_str (),
                                                    out_ptr (error))));
  EXPECT_NE (std::string (error->message).find ("elements are nested more than 256 levels deep"),
             std::string::npos);
}

TEST (IntrospectionXml, ArgumentNamesMadeUpByTheParserAreKnown)
{
  /* GIO's parser names an argument without a name "arg_" and its place;
   * such a name is made up unless the text itself names an argument so. */
  struct names_case
  {
    std::string xml;
    bool made_up;
  } cases[] = {
    { "<node><interface name='T'><signal name='S'><arg type='s' name='what'/><arg type='o'/></signal>"
      "</interface></node>",
      true },
    { "<node><interface name='T'><method name='M'><arg type='s' name='arg_0'/><arg type='o'/></method>"
      "</interface></node>",
      false },
    /* In a child node too: the whole text counts. */
    { "<node><node name='c'><interface name='T'><signal name='S'><arg type='s' name='arg_7'/></signal>"
      "</interface></node></node>",
      false },
    /* Names only like made-up ones, and names of other elements. */
    { "<node><interface name='arg_1'><method name='arg_2'><arg type='s' name='arg_'/><arg type='s' name='arg_1x'/>"
      "<arg type='s' name='Arg_1'/></method></interface></node>",
      true },
  };
  for (const names_case &c : cases)
    {
      bool made_up = !c.made_up;
      g_ref<GDBusNodeInfo> node = adopt_ref (parse_introspection_xml (c.xml.c_str (), nullptr, made_up));
      ASSERT_TRUE (node) << c.xml;
      EXPECT_EQ (made_up, c.made_up) << c.xml;
    }
  EXPECT_STREQ (adopt_ref (parse_introspection_xml (cases[0].xml.c_str (), nullptr))->interfaces[0]->signals[0]->args[1]->name,
                "arg_1");

  for (const char *name : { "arg_0", "arg_12" })
    EXPECT_TRUE (made_up_argument_name (name)) << name;
  for (const char *name : { "arg_", "arg", "arg_1a", "xarg_1", "", "arg_-1" })
    EXPECT_FALSE (made_up_argument_name (name)) << name;
  EXPECT_FALSE (made_up_argument_name (nullptr));
}

}  // namespace
