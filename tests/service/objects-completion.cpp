/* The objects that the completion tests walk: a small tree under
 * /org/busquill/Tree (an object with two interfaces, one without any, a
 * branch, a child that does not exist and one whose data cannot be parsed),
 * the nodes above it, a tree under /org/busquill/Endless that reports a
 * child below every path, and the bus's name lists as a peer answers them. */
#include "test-objects.h"

namespace {

object_registration completion_objects ([] {
  std::vector<test_object> objects;
  /* The nodes between the root and the objects, as a real service
   * reports them. */
  objects.push_back (inline_xml_object ("/org", "<node><node name=\"busquill\"/></node>"));
  objects.push_back (inline_xml_object ("/org/busquill",
                                 "<node><node name=\"Test\"/><node name=\"Tree\"/></node>"));

  objects.push_back (xml_file_object ("/org/busquill/Tree", "completion-tree.xml"));
  objects.push_back (xml_file_object ("/org/busquill/Tree/Members", "completion-members.xml"));
  objects.push_back (xml_file_object ("/org/busquill/Tree/Bare", "completion-bare.xml"));
  objects.push_back (xml_file_object ("/org/busquill/Tree/Branch", "completion-branch.xml"));
  objects.push_back (xml_file_object ("/org/busquill/Tree/Branch/Leaf", "completion-leaf.xml"));
  objects.push_back (xml_file_object ("/org/busquill/Tree/Broken", "completion-broken.xml"));
  objects.push_back (xml_file_object ("/org/busquill/Tree/Last", "completion-leaf.xml"));
  /* /org/busquill/Tree/Missing is named by its parent but not served. */

  /* What a peer (no bus in between) answers when asked for the bus's name
   * lists: ListNames works, ListActivatableNames fails. */
  test_object bus_lists;
  bus_lists.path = "/org/freedesktop/DBus";
  bus_lists.handle = [] (const method_call &call) {
    if (g_strcmp0 (call.member, "ListNames") == 0)
      {
        const char *names[] = { "org.busquill.FromPeer", nullptr };
        call.reply (g_variant_new ("(^as)", names));
        return true;
      }
    if (g_strcmp0 (call.member, "ListActivatableNames") == 0)
      {
        call.reply_error ("org.freedesktop.DBus.Error.AccessDenied", "Not listed here");
        return true;
      }
    return false;
  };
  objects.push_back (bus_lists);

  test_object endless = xml_file_object ("/org/busquill/Endless", "completion-endless.xml");
  endless.subtree = true;
  objects.push_back (endless);
  return objects;
});

}  // namespace
