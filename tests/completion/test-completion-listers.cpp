/* The candidate listers against a real bus and the test service, called in
 * this process with standard output and standard error captured. */
#include <algorithm>
#include <string>

#include "completion.h"
#include "walk-limits.h"
#include "gutil.h"
#include "harness.h"

namespace {

// GLib's print handlers are plain function pointers without user data, so the text has to go
// through these two variables. capture empties them before each run, which means one capture must
// not run inside another: the inner one would discard what the outer had collected.
std::string captured_out;
std::string captured_err;

// A lister may print in many calls, so each handler appends and does not assign.
void capture_out (const char *text) { captured_out += text; }
void capture_err (const char *text) { captured_err += text; }

struct lister_output
{
  std::string out;
  std::string err;
};

/* Runs a lister with g_print and g_printerr captured. */
template <typename F> lister_output capture (F lister)
{
  captured_out.clear ();
  captured_err.clear ();
  // The previous handlers are kept and put back after the run, so later g_print output does not
  // land in the captured text.
  GPrintFunc old_out = g_set_print_handler (capture_out);
  GPrintFunc old_err = g_set_printerr_handler (capture_err);
  lister ();
  g_set_print_handler (old_out);
  g_set_printerr_handler (old_err);
  // The strings are copied into the result, so it outlives the next capture. The bus name test
  // relies on this when it compares well_known.out after a second run.
  return { captured_out, captured_err };
}

/* The service with the completion objects, on the session bus. */
class Listers : public service_suite<Listers>
{
public:
  static std::vector<std::string> service_names () { return { "org.busquill.CompletionTree" }; }
};

// Each candidate ends with a blank before its newline, and that blank is part of the expected
// output. Leaf stands before Last because a child's whole subtree is listed before its next
// sibling.
const char tree_paths[] = "/org/busquill/Tree \n"
                          "/org/busquill/Tree/Members \n"
                          "/org/busquill/Tree/Bare \n"
                          "/org/busquill/Tree/Branch \n"
                          "/org/busquill/Tree/Branch/Leaf \n"
                          "/org/busquill/Tree/Last \n";

TEST_F (Listers, ObjectPathsDepthFirstInTheOrderOfTheData)
{
  /* Bare and Branch name no interface and are listed all the same; the
   * missing and the unparsable child are reported and the walk goes on. */
  lister_output r = capture ([] {
    list_object_path_candidates (client.get (), "org.busquill.CompletionTree", "/org/busquill/Tree");
  });
  EXPECT_EQ (r.out, tree_paths);
  std::vector<std::string> errors = split_lines (r.err);
  // An ASSERT, because the next lines index both entries.
  ASSERT_EQ (errors.size (), 2u) << r.err;
  EXPECT_EQ (errors[0], "Error: GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: No such method here");
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is the XML parser's own wording and is left open.
  EXPECT_EQ (errors[1].rfind ("Error parsing introspection XML: ", 0), 0u) << errors[1];

  /* The unique name serves the same objects. */
  lister_output by_unique = capture ([&] {
    list_object_path_candidates (client.get (), service->unique_name ().c_str (), "/org/busquill/Tree/Branch");
  });
  EXPECT_EQ (by_unique.out, "/org/busquill/Tree/Branch \n/org/busquill/Tree/Branch/Leaf \n");
  EXPECT_EQ (by_unique.err, "");

  /* From the root: the root itself has no children here. */
  lister_output root = capture ([] {
    list_object_path_candidates (client.get (), "org.busquill.CompletionTree", "/");
  });
  EXPECT_EQ (root.out, "/ \n");
  EXPECT_EQ (root.err, "");
}

TEST_F (Listers, ObjectPathErrors)
{
  struct error_case
  {
    const char *bus_name;
    const char *object_path;
    std::string err_prefix;
  } cases[] = {
    { "not a name", "/org", "Error: not a name is not a valid name\n" },
    { "", "/org", "Error:  is not a valid name\n" },
    { "a\x1b[2Jb", "/org", "Error: a\\u001b[2Jb is not a valid name\n" },
    /* What parent_object_path leaves of a word without '/'. */
    { "org.busquill.CompletionTree", "org", "Error: org is not a valid object path\n" },
    { "org.busquill.CompletionTree", "/org/", "Error: /org/ is not a valid object path\n" },
    { "org.busquill.CompletionNobody", "/", "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: " },
  };
  for (const error_case &c : cases)
    {
      lister_output r = capture ([&] { list_object_path_candidates (client.get (), c.bus_name, c.object_path); });
      EXPECT_EQ (r.out, "") << c.bus_name << " " << c.object_path;
      EXPECT_EQ (r.err.rfind (c.err_prefix, 0), 0u) << r.err;
      EXPECT_EQ (split_lines (r.err).size (), 1u) << r.err;

      // The member lister must refuse the same input with exactly the same text, including the
      // part worded by the bus.
      lister_output members = capture ([&] {
        list_member_candidates (client.get (), c.bus_name, c.object_path, member_kinds::methods_and_signals);
      });
      EXPECT_EQ (members.out, "");
      EXPECT_EQ (members.err, r.err);
    }
}

TEST_F (Listers, EndlessTreeStopsAtTheDepthLimit)
{
  lister_output r = capture ([] {
    list_object_path_candidates (client.get (), "org.busquill.CompletionTree", "/org/busquill/Endless");
  });
  std::string deepest = "/org/busquill/Endless";
  std::string expected = deepest + " \n";
  // The starting path has depth 3. With a limit of 64 the loop runs for depths 3 to 63 and appends
  // "/Next" 61 times, which gives a deepest path of depth 64 and 62 expected lines.
  for (int depth = 3; depth < OBJECT_TREE_DEPTH_LIMIT; depth++)
    {
      deepest += "/Next";
      expected += deepest + " \n";
    }
  // Checks the hand-counted start value 3 against the tool's own depth function.
  EXPECT_EQ (object_path_depth (deepest.c_str ()), OBJECT_TREE_DEPTH_LIMIT);
  EXPECT_EQ (r.out, expected);
  // The 64 is written out here while the loop uses the constant, so a new limit needs this text
  // changed too.
  EXPECT_EQ (r.err, "Warning: not descending below " + deepest + ": the object tree is deeper than 64 levels\n");
}

TEST_F (Listers, MembersInTheOrderOfTheData)
{
  struct member_case
  {
    const char *path;
    member_kinds kinds;
    const char *out;
  } cases[] = {
    { "/org/busquill/Tree/Members", member_kinds::methods,
      "org.busquill.First.Start \norg.busquill.First.Add \norg.busquill.Second.Stop \n" },
    { "/org/busquill/Tree/Members", member_kinds::signals,
      "org.busquill.First.Changed \norg.busquill.Second.Gone \norg.busquill.Second.Arrived \n" },
    /* Per interface: its methods, then its signals. */
    { "/org/busquill/Tree/Members", member_kinds::methods_and_signals,
      "org.busquill.First.Start \norg.busquill.First.Add \norg.busquill.First.Changed \n"
      "org.busquill.Second.Stop \norg.busquill.Second.Gone \norg.busquill.Second.Arrived \n" },
    { "/org/busquill/Tree/Members", member_kinds::none, "" },
    { "/org/busquill/Tree/Branch/Leaf", member_kinds::methods, "" },
    { "/org/busquill/Tree/Branch/Leaf", member_kinds::signals, "org.busquill.Leaf.Fallen \n" },
    { "/org/busquill/Tree/Bare", member_kinds::methods_and_signals, "" },
  };
  for (const member_case &c : cases)
    {
      lister_output r = capture ([&] {
        list_member_candidates (client.get (), "org.busquill.CompletionTree", c.path, c.kinds);
      });
      EXPECT_EQ (r.out, c.out) << c.path << " " << (unsigned) c.kinds;
      EXPECT_EQ (r.err, "");
    }

  // The object that the tree walk skips with a report is asked for directly: the same parse error,
  // and no candidates.
  lister_output broken = capture ([] {
    list_member_candidates (client.get (), "org.busquill.CompletionTree", "/org/busquill/Tree/Broken",
                            member_kinds::methods_and_signals);
  });
  EXPECT_EQ (broken.out, "");
  EXPECT_EQ (broken.err.rfind ("Error parsing introspection XML: ", 0), 0u) << broken.err;
}

/* Opens connections to bus until the unique names :1.2 and :1.10 are
 * there: a fresh bus numbers its connections from :1.0, and :1.2 may
 * already be someone else's (dbus-broker's launcher holds a connection of
 * its own). */
std::vector<g_ref<GDBusConnection>> hold_unique_names (const test_bus &bus)
{
  // The bus drops a unique name when its connection closes, so the caller has to keep this vector
  // for as long as it expects the names to be listed.
  std::vector<g_ref<GDBusConnection>> held;
  bool have_10 = false;
  // The bound ends the loop on a bus that never hands out :1.10 here; the expectation at the end
  // then fails.
  while (!have_10 && held.size () < 32)
    {
      g_ref<GDBusConnection> connection = connect_test_client (bus.address ());
      if (!connection)
        break;
      have_10 = g_strcmp0 (g_dbus_connection_get_unique_name (connection.get ()), ":1.10") == 0;
      held.push_back (std::move (connection));
    }
  // Without any connection there is nobody to ask, so the result stays null and have_2 stays
  // FALSE.
  g_ref<GVariant> has_2 = held.empty () ? g_ref<GVariant> ()
                                        : call_or_fail (held[0].get (), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "NameHasOwner",
                                                        g_variant_new ("(s)", ":1.2"));
  // The "b" format writes a gboolean, which is an int; a C++ bool would be too small for it.
  gboolean have_2 = FALSE;
  if (has_2)
    g_variant_get (has_2.get (), "(b)", &have_2);
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE (have_2 && have_10) << "the bus numbers its connections differently";
  return held;
}

TEST (BusNameLister, NamesOfBothListsOnceInByteOrder)
{
  test_bus bus;
  // A private bus, because the exact list below would break on any other owned or activatable
  // name.
  bus.start ();
  /* org.busquill.Activatable is owned and activatable; the bus's own name
   * is in both lists too. */
  test_service owner;
  owner.start (bus.address (), { "org.busquill.lower", "org.busquill.Upper", "org.busquill.Activatable" });
  std::vector<g_ref<GDBusConnection>> held = hold_unique_names (bus);
  ASSERT_FALSE (held.empty ());

  lister_output well_known = capture ([&] { list_bus_name_candidates (held[0].get (), FALSE); });
  // In byte order 'U' (0x55) comes before 'l' (0x6c), so Upper precedes lower; a sort that ignores
  // case would swap them.
  EXPECT_EQ (well_known.out, "org.busquill.Activatable \n"
                             "org.busquill.NeverStarts \n"
                             "org.busquill.Slow \n"
                             "org.busquill.Upper \n"
                             "org.busquill.lower \n"
                             "org.freedesktop.DBus \n");
  EXPECT_EQ (well_known.err, "");

  lister_output all = capture ([&] { list_bus_name_candidates (held[0].get (), TRUE); });
  EXPECT_EQ (all.err, "");
  std::vector<std::string> lines = split_lines (all.out);
  // The lines keep their trailing blank, which does not disturb the order: a blank sorts below
  // every character a bus name may hold, so ":1.1 " still precedes ":1.10 ".
  std::vector<std::string> sorted = lines;
  std::sort (sorted.begin (), sorted.end ());
  sorted.erase (std::unique (sorted.begin (), sorted.end ()), sorted.end ());
  EXPECT_EQ (lines, sorted) << "not in byte order, or a name twice:\n" << all.out;
  // Gives lines.size () for a line that is not there, which the check of the owner's name uses as
  // its test for presence.
  auto position = [&] (const std::string &line) {
    return std::find (lines.begin (), lines.end (), line) - lines.begin ();
  };
  // At the first difference '1' sorts before '2', so :1.10 comes first; numeric order would put it
  // last.
  EXPECT_LT (position (":1.10 "), position (":1.2 "));
  EXPECT_LT (position (":1.2 "), position ("org.busquill.Activatable "));
  EXPECT_LT ((std::size_t) position (owner.unique_name () + " "), lines.size ());
  EXPECT_EQ (std::count (lines.begin (), lines.end (), "org.freedesktop.DBus "), 1);

  /* The same through the tool, where call's completion offers names. */
  const std::string line = "busquill call --address '" + bus.address () + "' --dest ";
  // The cursor is the line's length in bytes, so the empty word after --dest is being completed.
  // The tool opens its own connection to the private bus.
  run_result r = run_busquill ({ "complete", line, std::to_string (line.size ()) });
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.out, well_known.out);
  EXPECT_EQ (r.err, "");
}

TEST (BusNameLister, AFailedListPrintsNoName)
{
  /* A peer that answers ListNames but not ListActivatableNames. */
  test_service peer;
  peer.start_peer ();
  g_unique<GError> error;
  // Only the authentication flag is given: with the message bus flag GDBus would also call Hello,
  // which belongs to a bus and not to a peer.
  g_ref<GDBusConnection> connection = adopt_ref (g_dbus_connection_new_for_address_sync (
      peer.peer_address ().c_str (), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr,
      out_ptr (error)));
  ASSERT_TRUE (connection) << error->message;
  // ListNames succeeds here, so the empty output shows that no name is printed before both lists
  // have arrived.
  lister_output r = capture ([&] { list_bus_name_candidates (connection.get (), TRUE); });
  EXPECT_EQ (r.out, "");
  EXPECT_EQ (r.err, "Error: GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: Not listed here\n");
}

}  // namespace
