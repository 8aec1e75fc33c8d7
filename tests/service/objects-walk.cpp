/* The objects that the walk tests descend into, under /org/busquill/Walk:
 *
 *   OutOfOrder/...  a tree of 13 objects (children a, b, c, two levels)
 *                   whose answers come later the earlier the object stands
 *                   in the outline: Introspect, GetAll and Get alike.  Each
 *                   object has org.busquill.Walk.Item (Name: its path) and
 *                   org.busquill.Walk.Extra (Size: its depth, Mode: never
 *                   readable), whose GetAll fails so that Get is used.
 *   Stalled         children first, stalled (never answers Introspect) and
 *                   after, which has 20 children
 *   StalledWide     children stalled (never answers) and after, which has
 *                   1000 children
 *   StalledRow      children s0, s1 and s2, which never answer, and after,
 *                   which has 20 children
 *   Branching/...   two children l and r below every path, down to 64 path
 *                   elements: 2^60 objects, none with an interface
 *   Listed/...      the same, every object with an interface
 *   Slow/...        five children below every path down to three levels,
 *                   every Introspect answered after 200 ms
 *   Sluggish/...    four children below every path, without end, every
 *                   Introspect answered after 900 ms
 *   FailsEarly      children missing (not served) and rest, below which
 *                   the tree of Listed goes on
 *   Twice           children x, x again, itself by absolute path, and
 *                   x by absolute path
 *   Multi           a child named by a relative path of two elements
 *   Inline          children nested 70 levels deep in its own data
 * With BUSQUILL_TEST_WALK_ROOT set in its environment the service answers
 * for "/" with an interface, a child named "" (which makes "/" again) and
 * a child named by the relative path org/busquill/Walk/Multi. */
#include <cstdlib>
#include <string>

#include "test-objects.h"

namespace {

const std::string base = "/org/busquill/Walk";

std::string last_element (const std::string &path)
{
  return path.substr (path.rfind ('/') + 1);
}

int path_depth (const std::string &path)
{
  int depth = 0;
  for (std::size_t i = 0; i < path.size (); i++)
    if (path[i] == '/' && i + 1 < path.size ())
      depth++;
  return depth;
}

/* The out-of-order tree: objects at depth 0, 1 and 2 below its root. */
const std::string out_of_order = base + "/OutOfOrder";

std::string out_of_order_xml (int level)
{
  std::string xml = "<node>"
                    "<interface name='org.busquill.Walk.Item'>"
                    "<property name='Name' type='s' access='read'/>"
                    "</interface>"
                    "<interface name='org.busquill.Walk.Extra'>"
                    "<property name='Size' type='u' access='read'/>"
                    "<property name='Mode' type='s' access='read'/>"
                    "</interface>";
  if (level < 2)
    xml += "<node name='a'/><node name='b'/><node name='c'/>";
  return xml + "</node>";
}

/* a answers last, c first; deeper objects a little sooner than their
 * parents' later siblings. */
int out_of_order_delay (const method_call &call)
{
  std::string path = call.path;
  if (path == out_of_order)
    return 30;
  int rank = 'c' - last_element (path)[0];
  int level = path_depth (path) - path_depth (out_of_order);
  return rank * (level == 1 ? 60 : 20) + (g_strcmp0 (call.member, "Introspect") == 0 ? 10 : 0);
}

void add_out_of_order (std::vector<test_object> &objects, const std::string &path, int level)
{
  test_object object = inline_xml_object (path.c_str (), out_of_order_xml (level));
  object.properties["org.busquill.Walk.Item"]["Name"] = "'" + path + "'";
  object.properties["org.busquill.Walk.Extra"]["Size"] = "uint32 " + std::to_string (level);
  object.getall_fails_for.insert ("org.busquill.Walk.Extra");
  object.answer_delay_ms = out_of_order_delay;
  objects.push_back (object);
  if (level < 2)
    for (const char *child : { "a", "b", "c" })
      add_out_of_order (objects, path + "/" + child, level + 1);
}

std::string numbered_children (int count)
{
  std::string xml = "<node>";
  for (int i = 0; i < count; i++)
    xml += "<node name='n" + std::to_string (i) + "'/>";
  return xml + "</node>";
}

/* A parent with the given children, a child that never answers Introspect,
 * and after with count leaves below it. */
void add_stalled (std::vector<test_object> &objects, const std::string &path,
                  const std::string &children, int count)
{
  objects.push_back (inline_xml_object (path.c_str (), "<node>" + children + "</node>"));
  objects.push_back (inline_xml_object ((path + "/first").c_str (), "<node/>"));
  test_object stalled = inline_xml_object ((path + "/stalled").c_str (), "<node/>");
  stalled.answer_delay_ms = [] (const method_call &) { return -1; };
  objects.push_back (stalled);
  objects.push_back (inline_xml_object ((path + "/after").c_str (), numbered_children (count)));
  /* Every path below after; after itself is served by the object above,
   * which comes first. */
  test_object leaves = inline_xml_object ((path + "/after").c_str (), "<node/>");
  leaves.subtree = true;
  objects.push_back (leaves);
}

/* Two children below every path until the path has 64 elements. */
test_object branching (const std::string &path, bool with_interface)
{
  test_object object;
  object.path = path;
  object.subtree = true;
  object.introspect_on_worker = true;
  object.introspect = [with_interface] (const std::string &asked) {
    std::string xml = "<node>";
    if (with_interface)
      xml += "<interface name='org.busquill.Walk.Branch'/>";
    if (path_depth (asked) < 64)
      xml += "<node name='l'/><node name='r'/>";
    return xml + "</node>";
  };
  return object;
}

std::string inline_nested (int depth)
{
  std::string xml = "<node>";
  for (int i = 0; i < depth; i++)
    xml += "<node name='n" + std::to_string (i) + "'>";
  for (int i = 0; i < depth; i++)
    xml += "</node>";
  return xml + "</node>";
}

object_registration walk_objects ([] {
  std::vector<test_object> objects;
  add_out_of_order (objects, out_of_order, 0);

  add_stalled (objects, base + "/Stalled",
               "<node name='first'/><node name='stalled'/><node name='after'/>", 20);
  add_stalled (objects, base + "/StalledWide", "<node name='stalled'/><node name='after'/>", 1000);
  add_stalled (objects, base + "/StalledRow", "<node name='s0'/><node name='s1'/><node name='s2'/><node name='after'/>",
               20);
  for (const char *name : { "/s0", "/s1", "/s2" })
    {
      test_object stalled = inline_xml_object ((base + "/StalledRow" + name).c_str (), "<node/>");
      stalled.answer_delay_ms = [] (const method_call &) { return -1; };
      objects.push_back (stalled);
    }

  objects.push_back (branching (base + "/Branching", false));
  objects.push_back (branching (base + "/Listed", true));
  objects.push_back (inline_xml_object ((base + "/FailsEarly").c_str (),
                                        "<node><interface name='org.busquill.Walk.Branch'/>"
                                        "<node name='missing'/><node name='rest'/></node>"));
  objects.push_back (branching (base + "/FailsEarly/rest", true));

  test_object slow;
  slow.path = base + "/Slow";
  slow.subtree = true;
  slow.introspect = [] (const std::string &asked) {
    std::string xml = "<node><interface name='org.busquill.Walk.Slow'/>";
    if (path_depth (asked) - path_depth (base + "/Slow") < 3)
      xml += "<node name='a'/><node name='b'/><node name='c'/><node name='d'/><node name='e'/>";
    return xml + "</node>";
  };
  slow.answer_delay_ms = [] (const method_call &call) {
    return g_strcmp0 (call.member, "Introspect") == 0 ? 200 : 0;
  };
  objects.push_back (slow);

  test_object sluggish = inline_xml_object (
      (base + "/Sluggish").c_str (),
      "<node><interface name='org.busquill.Walk.Sluggish'/>"
      "<node name='a'/><node name='b'/><node name='c'/><node name='d'/></node>");
  sluggish.subtree = true;
  sluggish.answer_delay_ms = [] (const method_call &) { return 900; };
  objects.push_back (sluggish);

  const std::string twice = base + "/Twice";
  objects.push_back (inline_xml_object (twice.c_str (),
                                        "<node><interface name='org.busquill.Walk.Twice'/>"
                                        "<node name='x'/><node name='x'/>"
                                        "<node name='" + twice + "'/>"
                                        "<node name='" + twice + "/x'/></node>"));
  objects.push_back (inline_xml_object ((twice + "/x").c_str (),
                                        "<node><interface name='org.busquill.Walk.Once'/></node>"));

  objects.push_back (inline_xml_object ((base + "/Multi").c_str (),
                                        "<node><interface name='org.busquill.Walk.Multi'/>"
                                        "<node name='deeper/still'/></node>"));
  objects.push_back (inline_xml_object ((base + "/Multi/deeper/still").c_str (),
                                        "<node><interface name='org.busquill.Walk.Still'/></node>"));

  objects.push_back (inline_xml_object ((base + "/Inline").c_str (), inline_nested (70)));

  if (std::getenv ("BUSQUILL_TEST_WALK_ROOT") != nullptr)
    objects.push_back (inline_xml_object ("/", "<node><interface name='org.busquill.Walk.Root'/>"
                                               "<node name=''/>"
                                               "<node name='org/busquill/Walk/Multi'/></node>"));
  return objects;
});

}  // namespace
