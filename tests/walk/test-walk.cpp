/* The walks over an object tree end to end: the recursive outline of
 * introspect and the object-path lister of completion, with calls in
 * flight.  Whatever order the answers come in, the output is the one a
 * walk one call at a time prints; a stalled object holds only its own
 * place; the walks end on trees that never do, and when the bus goes. */
#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const char service_name[] = "org.busquill.WalkTest";
const std::string base = "/org/busquill/Walk";

class Walk : public service_suite<Walk>
{
public:
  static std::vector<std::string> service_names () { return { service_name }; }

protected:
  struct introspect_request
  {
    std::string path;
    gint64 when_us;
  };

  /* Every Introspect call the service has received, in order. */
  static std::vector<introspect_request> introspect_requests ()
  {
    std::vector<introspect_request> requests;
    g_ref<GVariant> reply = control_call (client.get (), service_name, "IntrospectRequests", nullptr);
    if (!reply)
      return requests;
    g_ref<GVariant> list = adopt_ref (g_variant_get_child_value (reply.get (), 0));
    GVariantIter iter;
    g_variant_iter_init (&iter, list.get ());
    const char *path = nullptr;
    gint64 when = 0;
    while (g_variant_iter_next (&iter, "(&sx)", &path, &when))
      requests.push_back ({ path, when });
    return requests;
  }

  static std::vector<std::string> property_requests ()
  {
    return ::property_requests (client.get (), service_name);
  }

  /* busquill introspect --recurse of path, with the Introspect and
   * property calls it made. */
  struct walked
  {
    run_result result;
    std::vector<introspect_request> introspected;
    std::vector<std::string> property_requests;
  };

  static walked introspect (const std::string &path, const std::vector<std::string> &extra = { "--recurse" },
                            const run_options &options = {})
  {
    std::size_t introspected_before = introspect_requests ().size ();
    std::size_t properties_before = property_requests ().size ();
    std::vector<std::string> args{ "introspect", "--session", "--dest", service_name, "--object-path", path };
    args.insert (args.end (), extra.begin (), extra.end ());
    walked w;
    w.result = run_busquill (args, options);
    EXPECT_FALSE (w.result.timed_out) << path;
    std::vector<introspect_request> all = introspect_requests ();
    w.introspected.assign (all.begin () + (std::ptrdiff_t) std::min (introspected_before, all.size ()), all.end ());
    std::vector<std::string> properties = property_requests ();
    w.property_requests.assign (properties.begin () + (std::ptrdiff_t) std::min (properties_before, properties.size ()),
                                properties.end ());
    return w;
  }

  /* busquill complete on line, the cursor at its end. */
  static run_result complete (const std::string &line, const run_options &options = {})
  {
    run_result r = run_busquill ({ "complete", line, std::to_string (line.size ()) }, options);
    EXPECT_FALSE (r.timed_out) << line;
    return r;
  }

  static std::string path_line (const std::string &parent)
  {
    return std::string ("busquill call --session --dest ") + service_name + " --object-path " + parent + "/";
  }

};

/* An interface without members, as the outline shows it at indent. */
std::string empty_interface (const std::string &name, std::size_t indent)
{
  const std::string in (indent, ' ');
  return in + "interface " + name + " {\n" + in + "  methods:\n" + in + "  signals:\n" + in
         + "  properties:\n" + in + "};\n";
}

std::size_t count (const std::string &text, const std::string &part)
{
  std::size_t n = 0;
  for (std::size_t at = text.find (part); at != std::string::npos; at = text.find (part, at + 1))
    n++;
  return n;
}

/* The outline of the out-of-order tree below path at level, as a walk one
 * call at a time prints it. */
std::string out_of_order_outline (const std::string &path, int level)
{
  const std::string in (2 * (std::size_t) level, ' ');
  std::string text = in + "node " + path + " {\n"
                     + in + "  interface org.busquill.Walk.Item {\n"
                     + in + "    methods:\n"
                     + in + "    signals:\n"
                     + in + "    properties:\n"
                     + in + "      readonly s Name = '" + path + "';\n"
                     + in + "  };\n"
                     + in + "  interface org.busquill.Walk.Extra {\n"
                     + in + "    methods:\n"
                     + in + "    signals:\n"
                     + in + "    properties:\n"
                     + in + "      readonly u Size = " + std::to_string (level) + ";\n"
                     + in + "      readonly s Mode;\n"
                     + in + "  };\n";
  if (level < 2)
    for (const char *child : { "a", "b", "c" })
      text += out_of_order_outline (path + "/" + child, level + 1);
  return text + in + "};\n";
}

TEST_F (Walk, AnswersOutOfOrderGiveTheOutlineInOrder)
{
  /* Later objects answer first, Introspect, GetAll and Get alike; Extra's
   * GetAll fails, so its values come from Get, and Mode from nowhere. */
  const std::string root = base + "/OutOfOrder";
  walked w = introspect (root);
  EXPECT_EQ (w.result.status, 0);
  EXPECT_EQ (w.result.err, "");
  EXPECT_EQ (w.result.out, out_of_order_outline (root, 0));

  /* The same calls as one at a time: each object once, and for each
   * GetAll of both interfaces, then Get of Extra's two properties. */
  std::vector<std::string> paths, expected_paths, expected_properties;
  for (const introspect_request &request : w.introspected)
    paths.push_back (request.path);
  for (const std::string a : { "", "/a", "/b", "/c" })
    for (const std::string &b : a.empty () ? std::vector<std::string>{ "" }
                                            : std::vector<std::string>{ "", "/a", "/b", "/c" })
      {
        std::string path = root + a + b;
        expected_paths.push_back (path);
        expected_properties.push_back ("GetAll " + path + " org.busquill.Walk.Item");
        expected_properties.push_back ("GetAll " + path + " org.busquill.Walk.Extra");
        expected_properties.push_back ("Get " + path + " org.busquill.Walk.Extra Size");
        expected_properties.push_back ("Get " + path + " org.busquill.Walk.Extra Mode");
      }
  std::sort (paths.begin (), paths.end ());
  std::sort (expected_paths.begin (), expected_paths.end ());
  std::vector<std::string> properties = w.property_requests;
  std::sort (properties.begin (), properties.end ());
  std::sort (expected_properties.begin (), expected_properties.end ());
  EXPECT_EQ (paths, expected_paths);
  EXPECT_EQ (properties, expected_properties);

  /* The object-path lister lists them in the same order. */
  std::string listed;
  for (const std::string &line : split_lines (w.result.out))
    if (line.find ("node /") != std::string::npos)
      listed += line.substr (line.find ('/'), line.rfind (" {") - line.find ('/')) + " \n";
  run_result candidates = complete (path_line (root));
  EXPECT_EQ (candidates.status, 0);
  EXPECT_EQ (candidates.err, "");
  EXPECT_EQ (candidates.out, listed);
}

TEST_F (Walk, AStalledObjectHoldsOnlyItsOwnPlace)
{
  /* stalled never answers: its time-out is reported at its place, and the
   * objects after it follow.  (How much is fetched while the output waits
   * for it is tested against a scripted peer, in test-walk-orders.) */
  const std::string root = base + "/Stalled";
  walked w = introspect (root);
  EXPECT_EQ (w.result.status, 0);
  EXPECT_EQ (w.result.err, "Error: Timeout was reached\n");
  std::string expected = "node " + root + " {\n"
                         "  node " + root + "/first {\n  };\n"
                         "  node " + root + "/after {\n";
  for (int i = 0; i < 20; i++)
    expected += "    node " + root + "/after/n" + std::to_string (i) + " {\n    };\n";
  expected += "  };\n};\n";
  EXPECT_EQ (w.result.out, expected);

}

TEST_F (Walk, AStalledObjectDoesNotLetTheWalkRunAhead)
{
  /* Behind the stalled object 1000 more wait to be printed: all of them
   * are, in order, once the stalled one has timed out. */
  const std::string root = base + "/StalledWide";
  walked w = introspect (root);
  EXPECT_EQ (w.result.status, 0);
  EXPECT_EQ (w.result.err, "Error: Timeout was reached\n");
  EXPECT_EQ (count (w.result.out, "    node " + root + "/after/n"), 1000u);
  const std::string end = "    node " + root + "/after/n999 {\n    };\n  };\n};\n";
  EXPECT_EQ (w.result.out.substr (w.result.out.size () - std::min (end.size (), w.result.out.size ())), end);

}

TEST_F (Walk, ChildrenNamedByARelativePathOfSeveralElementsAreFetched)
{
  /* The bus lists exactly such a child below "/"; dbus-daemon's "/" is
   * the bus object as well, dbus-broker's is only the way to it. */
  run_result bus = run_busquill ({ "introspect", "--session", "--dest", "org.freedesktop.DBus",
                                   "--object-path", "/", "--recurse" });
  EXPECT_EQ (bus.status, 0);
  EXPECT_EQ (bus.err, "");
  EXPECT_EQ (bus.out.rfind (bus_environment::traits ().bus_object_at_root ? "node / {\n  interface org.freedesktop.DBus {\n"
                                                                          : "node / {\n  node /org/freedesktop/DBus {\n",
                            0),
             0u)
      << bus.out;
  EXPECT_NE (bus.out.find ("\n  node /org/freedesktop/DBus {\n"), std::string::npos) << bus.out;
  EXPECT_NE (bus.out.find ("\n    interface org.freedesktop.DBus {\n"), std::string::npos) << bus.out;

  walked w = introspect (base + "/Multi");
  EXPECT_EQ (w.result.status, 0);
  EXPECT_EQ (w.result.err, "");
  EXPECT_EQ (w.result.out, "node " + base + "/Multi {\n" + empty_interface ("org.busquill.Walk.Multi", 2)
                               + "  node " + base + "/Multi/deeper/still {\n"
                               + empty_interface ("org.busquill.Walk.Still", 4) + "  };\n};\n");
}

TEST_F (Walk, ChildrenNestedInTheDataPrintWholeWithoutRecursion)
{
  /* 70 levels written inside one object's data: deeper than the walks
   * go, within what the parser takes. */
  walked w = introspect (base + "/Inline", {});
  EXPECT_EQ (w.result.status, 0);
  EXPECT_EQ (w.result.err, "");
  EXPECT_EQ (count (w.result.out, "node n"), 70u);
  EXPECT_NE (w.result.out.find (std::string (140, ' ') + "node n69 {\n" + std::string (140, ' ') + "};\n"),
             std::string::npos);
  EXPECT_EQ (w.introspected.size (), 1u);
}

TEST_F (Walk, EachPathIsFetchedOnce)
{
  /* x named twice, the object itself, and x again by its absolute path:
   * each object is asked for once, and the repeats are shown as the
   * parent's data describes them. */
  const std::string twice = base + "/Twice";
  walked w = introspect (twice);
  EXPECT_EQ (w.result.status, 0);
  EXPECT_EQ (w.result.err, "");
  EXPECT_EQ (w.result.out, "node " + twice + " {\n" + empty_interface ("org.busquill.Walk.Twice", 2)
                               + "  node " + twice + "/x {\n" + empty_interface ("org.busquill.Walk.Once", 4)
                               + "  };\n"
                                 "  node x {\n  };\n"
                                 "  node " + twice + " {\n  };\n"
                                 "  node " + twice + "/x {\n  };\n"
                                 "};\n");
  std::vector<std::string> paths;
  for (const introspect_request &request : w.introspected)
    paths.push_back (request.path);
  EXPECT_EQ (paths, (std::vector<std::string>{ twice, twice + "/x" }));
}

TEST_F (Walk, AChildNamedEmptyBelowTheRootEnds)
{
  /* "" below "/" gives "/" again. */
  test_service root;
  root.start (bus_environment::session ().address (), { "org.busquill.WalkRoot" }, {},
              { { "BUSQUILL_TEST_WALK_ROOT", "1" } });

  run_result r = run_busquill ({ "introspect", "--session", "--dest", "org.busquill.WalkRoot",
                                 "--object-path", "/", "--recurse" });
  EXPECT_FALSE (r.timed_out);
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.err, "");
  EXPECT_EQ (r.out, "node / {\n" + empty_interface ("org.busquill.Walk.Root", 2)
                        + "  node  {\n  };\n"
                          "  node " + base + "/Multi {\n" + empty_interface ("org.busquill.Walk.Multi", 4)
                        + "    node " + base + "/Multi/deeper/still {\n"
                        + empty_interface ("org.busquill.Walk.Still", 6) + "    };\n  };\n};\n");

  /* The object-path lister, which any --object-path completion starts
   * from "/", likewise. */
  const std::string line = "busquill introspect --session --dest org.busquill.WalkRoot --object-path ";
  run_result listed = complete (line);
  EXPECT_EQ (listed.status, 0);
  EXPECT_EQ (listed.err, "");
  EXPECT_EQ (listed.out, "/ \n" + base + "/Multi \n" + base + "/Multi/deeper/still \n");
}

TEST_F (Walk, ATreeThatBranchesWithoutEndStopsAtTheBudget)
{
  /* Two children below every path down to 64 elements: 2^60 objects. */
  run_options patient;
  patient.timeout_ms = 400000;
  walked w = introspect (base + "/Branching", { "--recurse" }, patient);
  EXPECT_EQ (w.result.status, 0);
  EXPECT_EQ (w.result.err, "Warning: not fetching more than 100000 objects: the object tree is larger\n");
  EXPECT_EQ (count (w.result.out, "node /"), 100000u);
  /* The budget counts the objects printed; the walk may have fetched a
   * few ahead of the output that it then did not print. */
  EXPECT_GE (w.introspected.size (), 100000u);
  EXPECT_LT (w.introspected.size (), 101000u);
  /* The children left out are shown from their parents' data, and the
   * outline is whole. */
  EXPECT_NE (w.result.out.find ("node l {\n"), std::string::npos);
  EXPECT_EQ (w.result.out.substr (w.result.out.size () - 3), "};\n");
}

TEST_F (Walk, CompletionStopsAtItsBudgets)
{
  /* The same tree for the lister, every object with an interface: 10,000
   * objects, listed in order. */
  std::size_t before = introspect_requests ().size ();
  run_result wide = complete (path_line (base + "/Listed"));
  EXPECT_EQ (wide.status, 0);
  EXPECT_EQ (wide.err, "Warning: not fetching more than 10000 objects: the object tree is larger\n");
  EXPECT_GE (introspect_requests ().size () - before, 10000u);
  EXPECT_LT (introspect_requests ().size () - before, 11000u);
  std::vector<std::string> lines = split_lines (wide.out);
  EXPECT_EQ (lines.size (), 10000u);
  std::vector<std::string> sorted = lines;
  std::sort (sorted.begin (), sorted.end ());
  EXPECT_EQ (lines, sorted) << "not in the order of a walk";

  /* Every object takes 900 ms to answer, below each four more: the run
   * ends after 10 s with what it found, in order. */
  before = introspect_requests ().size ();
  run_result slow = complete (path_line (base + "/Sluggish"));
  EXPECT_EQ (slow.status, 0);
  EXPECT_EQ (slow.err, "Warning: stopped fetching objects after 10 seconds\n");
  lines = split_lines (slow.out);
  /* In walk order only the first path of each level can be printed, one
   * level every 900 ms: 11 in 10 s at best, fewer on a loaded machine. */
  EXPECT_GE (lines.size (), 8u);
  EXPECT_LT (lines.size (), introspect_requests ().size () - before);
  sorted = lines;
  std::sort (sorted.begin (), sorted.end ());
  EXPECT_EQ (lines, sorted) << "not in the order of a walk";
  EXPECT_EQ (lines.front (), base + "/Sluggish ");
}

TEST_F (Walk, CompletionKeepsTheOrderOfItsTwoStreams)
{
  /* Missing and Broken, halfway through the tree, fail: with both streams
   * in one pipe their errors come between the candidates before and after
   * them. */
  const std::string line = std::string ("busquill call --session --dest ") + service_name
                           + " --object-path /org/busquill/Tree/";
  run_result apart = complete (line);
  std::vector<std::string> errors = split_lines (apart.err);
  ASSERT_EQ (errors.size (), 2u) << apart.err;
  run_options together;
  together.merge_stderr = true;
  run_result merged = complete (line, together);
  EXPECT_EQ (merged.status, 0);
  EXPECT_EQ (merged.err, "");
  EXPECT_EQ (merged.out, "/org/busquill/Tree \n"
                         "/org/busquill/Tree/Members \n"
                         "/org/busquill/Tree/Bare \n"
                         "/org/busquill/Tree/Branch \n"
                         "/org/busquill/Tree/Branch/Leaf \n"
                             + errors[0] + "\n" + errors[1] + "\n"
                             + "/org/busquill/Tree/Last \n");
}

TEST_F (Walk, AReaderThatWentAwayStopsTheWalk)
{
  run_options gone;
  gone.stdout_reader_gone = true;
  walked w = introspect (base + "/Branching", { "--recurse" }, gone);
  EXPECT_EQ (w.result.status, 1);
  EXPECT_EQ (w.result.err, "");
  /* The walk ends soon after its outline could not be written, far from
   * the 100,000 objects of its budget.  (How many it had fetched by then
   * depends on how fast the replies came.) */
  EXPECT_LT (w.introspected.size (), 1000u);

  /* Candidates are written at the end, or when an error comes: here the
   * failing child near the start. */
  std::size_t before = introspect_requests ().size ();
  run_result listed = complete (path_line (base + "/FailsEarly"), gone);
  EXPECT_EQ (listed.status, 1);
  EXPECT_EQ (listed.err, "Error: GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: No such method here\n");
  EXPECT_LT (introspect_requests ().size () - before, 1000u);
}

/* How many Introspect calls the service at dest has received. */
std::size_t introspect_calls (GDBusConnection *connection, const char *dest)
{
  g_ref<GVariant> reply = control_call (connection, dest, "IntrospectRequests", nullptr);
  if (!reply)
    return 0;
  g_ref<GVariant> list = adopt_ref (g_variant_get_child_value (reply.get (), 0));
  return g_variant_n_children (list.get ());
}

TEST (WalkBusGoingAway, EndsTheWalkWithOneErrorAndAFailure)
{
  /* A bus of its own, stopped while the walk is under way (every
   * Introspect of the tree takes 200 ms). */
  const char dest[] = "org.busquill.WalkGone";
  test_bus bus;
  bus.start ();
  test_service slow;
  slow.start (bus.address (), { dest });
  g_ref<GDBusConnection> watcher = connect_test_client (bus.address ());
  environment_list environment = { { "DBUS_SESSION_BUS_ADDRESS", bus.address () },
                                   { "LC_ALL", "C.UTF-8" },
                                   { "LANGUAGE", "" } };
  background_busquill walk ({ "introspect", "--session", "--dest", dest, "--object-path", base + "/Slow",
                              "--recurse" },
                            environment);
  for (int i = 0; i < 200 && introspect_calls (watcher.get (), dest) < 20; i++)
    g_usleep (50 * 1000);
  EXPECT_GE (introspect_calls (watcher.get (), dest), 20u);
  bus.stop ();
  EXPECT_EQ (walk.process.wait_for_exit (10000), 1);
  EXPECT_EQ (walk.err (), "Error: The connection is closed\n");
  EXPECT_EQ (walk.process.output ().rfind ("node " + base + "/Slow {\n", 0), 0u) << walk.process.output ();

  /* The lister alike, in a completion run, which ends with 0 whatever
   * happens. */
  bus.start ();
  slow.start (bus.address (), { dest });
  watcher = connect_test_client (bus.address ());
  environment[0].second = bus.address ();
  const std::string line = std::string ("busquill call --session --dest ") + dest + " --object-path " + base + "/Slow/";
  background_busquill lister ({ "complete", line, std::to_string (line.size ()) }, environment);
  for (int i = 0; i < 200 && introspect_calls (watcher.get (), dest) < 20; i++)
    g_usleep (50 * 1000);
  EXPECT_GE (introspect_calls (watcher.get (), dest), 20u);
  bus.stop ();
  EXPECT_EQ (lister.process.wait_for_exit (10000), 0);
  EXPECT_EQ (lister.err (), "Error: The connection is closed\n");
  EXPECT_EQ (lister.process.output ().rfind (base + "/Slow \n", 0), 0u) << lister.process.output ();
}

TEST (WalkBusReplyTimeout, CallsTheBusEndsBeforeTheirTurnGoOutAgain)
{
  /* A bus that ends a call after 4 s without a reply.  The walk sends its
   * calls to three stalled children at once; one call at a time, each
   * would run out after 3 s of its own, and the bus would end none.  The
   * bus ends the second and third at 4 s, before their turn: they go out
   * again when it comes, and the walk reports what one call at a time
   * would. */
  const char dest[] = "org.busquill.WalkBusTimeout";
  test_bus bus;
  bus.start ("<limit name=\"reply_timeout\">4000</limit>");
  test_service service;
  service.start (bus.address (), { dest });
  environment_list environment = { { "DBUS_SESSION_BUS_ADDRESS", bus.address () },
                                   { "LC_ALL", "C.UTF-8" },
                                   { "LANGUAGE", "" } };
  background_busquill walk ({ "introspect", "--session", "--dest", dest, "--object-path", base + "/StalledRow",
                              "--recurse" },
                            environment);
  EXPECT_EQ (walk.process.wait_for_exit (30000), 0);
  EXPECT_EQ (walk.err (), "Error: Timeout was reached\nError: Timeout was reached\nError: Timeout was reached\n");
  EXPECT_NE (walk.process.output ().find ("node " + base + "/StalledRow/after/n19"), std::string::npos)
      << walk.process.output ();
}

}  // namespace
