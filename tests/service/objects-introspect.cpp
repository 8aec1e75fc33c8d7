/* The objects that the introspect tests print:
 *   /org/example/Obj and its child sub   the printer's reference object
 *                                        (below /org/example)
 *   /org/busquill/Introspect/Annotated   annotations everywhere, nested too
 *   /org/busquill/Introspect/Empty       interfaces without members
 *   /org/busquill/Introspect/GetAllFails GetAll fails, Get works for some
 *   /org/busquill/Introspect/WrongType   GetAll answers (s)
 *   /org/busquill/Introspect/Raw         XML without a final newline
 *   /org/busquill/Introspect/NonAscii    XML with text beyond ASCII
 *   /org/busquill/Introspect/Tree        a tree with relative, absolute,
 *                                        foreign and unusable child names
 *   /org/busquill/Introspect/Endless     a child below every path
 *   /org/busquill/Introspect/Loop        an object that is its own child
 *   /org/busquill/Introspect/Nested      children with children of their
 *                                        own in its data
 * Started with "--serve introspect-root" the service also answers for "/"
 * and "/leaf", for the walk from the root; other suites keep the default
 * empty root. */
#include "test-objects.h"

namespace {

const char tree_path[] = "/org/busquill/Introspect/Tree";

std::string tree_xml (const std::string &path)
{
  const std::string base = tree_path;
  if (path == base)
    return "<node>"
           "<interface name='org.busquill.Branch'>"
           "<property name='Depth' type='u' access='read'/>"
           "</interface>"
           "<node name='a'/>"
           "<node/>"
           "<node name=''/>"
           "<node name='x-y'><interface name='org.busquill.Described'/></node>"
           "<node name='/org/busquill/Introspect/Elsewhere'/>"
           "<node name='broken'/>"
           "<node name='last'/>"
           "</node>";
  if (path == base + "/a")
    return "<node><node name='b'/></node>";
  if (path == base + "/a/b")
    return "<node>"
           "<node name='/org/busquill/Introspect/Tree/a/bc'/>"
           "<node name='/org/busquill/Introspect/Tree/x'/>"
           "</node>";
  if (path == base + "/a/bc")
    return "<node><interface name='org.busquill.Leaf'/></node>";
  if (path == base + "/broken")
    return "<node><interface name='org.busquill.Unclosed'>";
  return "<node/>";
}

object_registration introspect_objects ([] {
  std::vector<test_object> objects;

  /* The node above it, as a real service reports it. */
  objects.push_back (inline_xml_object ("/org/example", "<node><node name='Obj'/></node>"));
  test_object sample = xml_file_object ("/org/example/Obj", "introspect-sample.xml");
  sample.properties["org.example.Sample"]["Name"] = "'abc'";
  objects.push_back (sample);
  test_object sub = xml_file_object ("/org/example/Obj/sub", "introspect-sample-sub.xml");
  sub.properties["org.example.Leaf"]["Count"] = "uint32 7";
  objects.push_back (sub);

  objects.push_back (xml_file_object ("/org/busquill/Introspect/Annotated", "introspect-annotated.xml"));

  test_object empty = xml_file_object ("/org/busquill/Introspect/Empty", "introspect-empty.xml");
  empty.properties["org.busquill.Settings"]["Volume"] = "0.5";
  objects.push_back (empty);

  test_object fails = xml_file_object ("/org/busquill/Introspect/GetAllFails", "introspect-fallback.xml");
  fails.properties["org.busquill.Fallback"]["A"] = "'from Get'";
  fails.properties["org.busquill.Fallback"]["C"] = "['p', 'q']";
  fails.properties_behaviour = properties_mode::getall_fails;
  objects.push_back (fails);

  test_object wrong = xml_file_object ("/org/busquill/Introspect/WrongType", "introspect-fallback.xml");
  wrong.properties = fails.properties;
  wrong.properties_behaviour = properties_mode::getall_wrong_type;
  objects.push_back (wrong);

  objects.push_back (inline_xml_object ("/org/busquill/Introspect/Raw",
                                 "<node>\n  <node name=\"child\"/>  <!-- kept as sent -->\n</node>"));

  objects.push_back (inline_xml_object ("/org/busquill/Introspect/NonAscii",
                                        "<node><!-- Grüße, 日本, ✓ -->"
                                        "<annotation name='org.busquill.Note' value='Größe: 3 µm'/>"
                                        "</node>"));

  test_object tree;
  tree.path = tree_path;
  tree.subtree = true;
  tree.introspect = tree_xml;
  tree.properties["org.busquill.Branch"]["Depth"] = "uint32 1";
  objects.push_back (tree);

  test_object endless = inline_xml_object ("/org/busquill/Introspect/Endless", "<node><node name='d'/></node>");
  endless.subtree = true;
  objects.push_back (endless);

  objects.push_back (inline_xml_object ("/org/busquill/Introspect/Loop",
                                 "<node><node name='/org/busquill/Introspect/Loop'/></node>"));

  objects.push_back (inline_xml_object ("/org/busquill/Introspect/Nested",
                                        "<node>"
                                        "<node name='outer'>"
                                        "<interface name='org.busquill.Inline'>"
                                        "<signal name='Moved'><arg type='o'/></signal>"
                                        "</interface>"
                                        "<node name='inner'/>"
                                        "<node name='/org/busquill/Introspect/Anywhere'/>"
                                        "</node>"
                                        "<node><node name='orphan'/></node>"
                                        "<node name='x-y'><node name='z'/></node>"
                                        "</node>"));

  if (serves_optional ("introspect-root"))
    {
      objects.push_back (inline_xml_object ("/", "<node>"
                                          "<node name='leaf'/>"
                                          "<node name='/org/busquill/Introspect/Tree/a/b'/>"
                                          "</node>"));
      objects.push_back (inline_xml_object ("/leaf", "<node><interface name='org.busquill.Leaf'/></node>"));
    }
  return objects;
});

}  // namespace
