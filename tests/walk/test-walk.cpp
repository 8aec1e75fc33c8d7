/* The walks over an object tree end to end: the recursive outline of
 * introspect and the object-path lister of completion, with calls in
 * flight.  Whatever order the answers come in, the output is the one a
 * walk one call at a time prints; a stalled object holds only its own
 * place; the walks end on trees that never do, and when the bus goes. */
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const char service_name[] = "org.busquill.WalkTest";
const std::string base = "/org/busquill/Walk";

class Walk : public ::testing::Test
{
protected:
  static void SetUpTestSuite ()
  {
    service = new test_service;
    service->start (bus_environment::session ().address (), { service_name });
    client = connect_test_client (bus_environment::session ().address ()).release ();
  }

  static void TearDownTestSuite ()
  {
    g_clear_object (&client);
    delete service;
    service = nullptr;
  }

  struct introspect_request
  {
    std::string path;
    gint64 when_us;
  };

  /* Every Introspect call the service has received, in order. */
  static std::vector<introspect_request> introspect_requests ()
  {
    std::vector<introspect_request> requests;
    g_ref<GVariant> reply = control_call (client, service_name, "IntrospectRequests", nullptr);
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
    std::vector<std::string> requests;
    g_ref<GVariant> reply = control_call (client, service_name, "PropertyRequests", nullptr);
    if (!reply)
      return requests;
    g_ref<GVariant> list = adopt_ref (g_variant_get_child_value (reply.get (), 0));
    GVariantIter iter;
    g_variant_iter_init (&iter, list.get ());
    const char *line = nullptr;
    while (g_variant_iter_next (&iter, "&s", &line))
      requests.push_back (line);
    return requests;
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

  static test_service *service;
  static GDBusConnection *client;
};

test_service *Walk::service = nullptr;
GDBusConnection *Walk::client = nullptr;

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
   * objects after it are fetched meanwhile, not one time-out later. */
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

  gint64 stalled_at = -1;
  for (const introspect_request &request : w.introspected)
    if (request.path == root + "/stalled")
      stalled_at = request.when_us;
  ASSERT_NE (stalled_at, -1);
  for (const introspect_request &request : w.introspected)
    EXPECT_LT (request.when_us, stalled_at + 3000 * 1000) << request.path << " waited for the stalled object";
}

TEST_F (Walk, AStalledObjectDoesNotLetTheWalkRunAhead)
{
  /* Behind the stalled object 1000 more wait to be printed: the walk
   * fetches a bounded number of them while it waits, and the rest once
   * the stalled one has timed out. */
  const std::string root = base + "/StalledWide";
  walked w = introspect (root);
  EXPECT_EQ (w.result.status, 0);
  EXPECT_EQ (w.result.err, "Error: Timeout was reached\n");
  EXPECT_EQ (count (w.result.out, "    node " + root + "/after/n"), 1000u);
  const std::string end = "    node " + root + "/after/n999 {\n    };\n  };\n};\n";
  EXPECT_EQ (w.result.out.substr (w.result.out.size () - std::min (end.size (), w.result.out.size ())), end);

  gint64 stalled_at = -1;
  for (const introspect_request &request : w.introspected)
    if (request.path == root + "/stalled")
      stalled_at = request.when_us;
  ASSERT_NE (stalled_at, -1);
  std::size_t while_stalled = 0;
  for (const introspect_request &request : w.introspected)
    if (request.when_us > stalled_at && request.when_us < stalled_at + 2500 * 1000)
      while_stalled++;
  /* The 256 objects the walk may hold ahead of the printer, and the calls
   * in flight when that bound was reached. */
  EXPECT_GT (w.introspected.size (), 1000u);
  EXPECT_LE (while_stalled, 256u + 16u);
}

}  // namespace
