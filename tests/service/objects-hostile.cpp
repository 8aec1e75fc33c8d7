/* Hostile peers: objects under /org/busquill/Hostile whose introspection
 * data is huge, never ends, names its children badly, carries terminal
 * control characters, is shaped to trip GIO's parser, or never comes.
 *
 *   Huge             one interface of about 10 MiB of methods
 *   Endless/...      every path names a child "Deeper": a tree that never ends
 *   Loop             names itself as its only child, by absolute path
 *   Names            children "..", ".", "a/b", "", an absolute path outside
 *                    the parent and one inside it, and one ordinary child
 *   Escapes          names, annotations and signatures with ESC, BEL, DEL, C1
 *   Invisible        names and annotations with direction controls and
 *                    zero-width characters
 *   Blank            names with code points shown as nothing: Hangul
 *                    fillers, variation selectors, private use, unassigned;
 *                    a property value with them
 *   BadAccess        a property access value with an ESC in it (GIO quotes
 *                    it in its parse error)
 *   NodeInMethod     a node holding an interface inside a method (crashes
 *                    GIO's parser as of 2.74)
 *   MembersTaken     a node holding an interface inside an interface after
 *                    its method (GIO's parser gives the inner interface the
 *                    outer one's method)
 *   NodeInInterface  a node inside an interface, which GIO's parser reads
 *                    rightly; Echo takes a string
 *   Deep             elements nested 40000 levels deep (GIO's parser takes
 *                    time quadratic in the depth)
 *   Silent           Introspect is never answered; the common methods
 *                    (NeverReply and the others) work */
#include <string>

#include "test-objects.h"

namespace {

constexpr char root[] = "/org/busquill/Hostile";

/* Number of methods of Huge; each is written in about 160 bytes. */
constexpr int HUGE_METHOD_COUNT = 65536;

std::string huge_xml ()
{
  std::string xml = "<node>\n  <interface name=\"org.busquill.Huge\">\n";
  for (int i = 0; i < HUGE_METHOD_COUNT; i++)
    xml += "    <method name=\"Method" + std::to_string (i)
           + "\">\n      <arg direction=\"in\" type=\"s\" name=\"text\"/>\n"
             "      <arg direction=\"out\" type=\"s\" name=\"padding_padding_padding\"/>\n"
             "    </method>\n";
  xml += "  </interface>\n</node>\n";
  return xml;
}

std::string deep_xml ()
{
  constexpr int depth = 40000;
  std::string xml;
  for (int i = 0; i < depth; i++)
    xml += "<node>";
  for (int i = 0; i < depth; i++)
    xml += "</node>";
  return xml;
}

test_object fixed_text (const std::string &name, std::string xml)
{
  test_object object;
  object.path = std::string (root) + "/" + name;
  object.introspect = [xml] (const std::string &) { return xml; };
  object.handle = handle_common_methods;
  return object;
}

/* An object described by a file, with the common methods and one
 * property (its value in GVariant text). */
test_object file_with_property (const std::string &name, const char *file_name,
                                const std::string &interface, const std::string &property,
                                const std::string &value)
{
  test_object object;
  object.path = std::string (root) + "/" + name;
  object.introspect = xml_file (file_name);
  object.handle = handle_common_methods;
  object.properties[interface][property] = value;
  return object;
}

/* Answers Introspect only after the caller has long given up: the call is
 * held in a main-loop iteration of its own, so the service keeps serving
 * every other call meanwhile.  The late answer is dropped by the caller's
 * side. */
std::string answer_much_later (const std::string &)
{
  bool held_long_enough = false;
  g_timeout_add_seconds (
      30,
      [] (gpointer flag) {
        *static_cast<bool *> (flag) = true;
        return G_SOURCE_REMOVE;
      },
      &held_long_enough);
  while (!held_long_enough)
    g_main_context_iteration (nullptr, TRUE);
  return "<node/>";
}

object_registration hostile_objects ([] {
  std::vector<test_object> objects;

  test_object huge;
  huge.path = std::string (root) + "/Huge";
  huge.introspect = [] (const std::string &) {
    static const std::string xml = huge_xml ();
    return xml;
  };
  huge.handle = handle_common_methods;
  objects.push_back (huge);

  test_object endless;
  endless.path = std::string (root) + "/Endless";
  endless.subtree = true;
  endless.introspect = [] (const std::string &) {
    return std::string ("<node><interface name=\"org.busquill.Level\"/><node name=\"Deeper\"/></node>");
  };
  objects.push_back (endless);

  std::string loop_path = std::string (root) + "/Loop";
  objects.push_back (fixed_text ("Loop", "<node><interface name=\"org.busquill.Loop\"/><node name=\""
                                             + loop_path + "\"/></node>"));

  std::string names_path = std::string (root) + "/Names";
  objects.push_back (fixed_text (
      "Names", "<node><interface name=\"org.busquill.Names\"/>"
               "<node name=\"..\"/><node name=\".\"/><node name=\"a/b\"/><node name=\"\"/>"
               "<node name=\"/org/busquill\"/><node name=\"/elsewhere\"/>"
               "<node name=\"" + names_path + "/Inside\"/><node name=\"Child\"/></node>"));
  objects.push_back (fixed_text ("Names/Inside", "<node><interface name=\"org.busquill.Inside\"/></node>"));
  objects.push_back (fixed_text ("Names/Child", "<node><interface name=\"org.busquill.Child\"/></node>"));
  /* What the relative name "a/b" names, two elements below Names. */
  objects.push_back (fixed_text ("Names/a/b", "<node><interface name=\"org.busquill.Slashed\"/></node>"));

  objects.push_back (file_with_property ("Escapes", "hostile-escapes.xml", "org.busquill.\x1b[31mRed",
                                         "Title\x1b]2;x\a", "'value \\u001b[7m'"));
  objects.push_back (file_with_property ("Invisible", "hostile-invisible.xml", "org.busquill.Hidden\u200bName",
                                         "Label\u2067", "'ok\u2028'"));
  objects.push_back (file_with_property ("Blank", "hostile-blank.xml", "org.busquill.Blank\u3164", "Mood\ufe00",
                                         "'\u2764\ufe0f \ue000 Get\u3164'"));

  objects.push_back (fixed_text (
      "BadAccess", "<node><interface name=\"org.busquill.BadAccess\">"
                   "<property name=\"P\" type=\"s\" access=\"read&#27;[2J\"/></interface></node>"));

  objects.push_back (fixed_text (
      "NodeInMethod", "<node><interface name=\"org.busquill.Trap\"><method name=\"Call\">"
                      "<node><interface name=\"org.busquill.Inner\"/></node>"
                      "</method></interface></node>"));
  objects.push_back (fixed_text (
      "MembersTaken", "<node><interface name=\"org.busquill.Trap\"><method name=\"Echo\"/>"
                      "<node name=\"x\"><interface name=\"org.busquill.Inner\"/></node>"
                      "</interface></node>"));
  objects.push_back (fixed_text (
      "NodeInInterface", "<node><interface name=\"org.busquill.Trap\"><method name=\"Echo\">"
                         "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"out\"/>"
                         "</method><node name=\"x\"/></interface></node>"));
  objects.push_back (fixed_text ("NodeInInterface/x", "<node><interface name=\"org.busquill.X\"/></node>"));

  test_object deep;
  deep.path = std::string (root) + "/Deep";
  deep.introspect = [] (const std::string &) {
    static const std::string xml = deep_xml ();
    return xml;
  };
  deep.handle = handle_common_methods;
  objects.push_back (deep);

  test_object silent;
  silent.path = std::string (root) + "/Silent";
  silent.introspect = answer_much_later;
  silent.handle = handle_common_methods;
  objects.push_back (silent);

  return objects;
});

}  // namespace
