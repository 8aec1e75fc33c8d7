/* The introspect command end to end: validation and errors, the XML as
 * received, the outline with property values and its requests, recursion
 * and its limits, colours on a terminal, and the completion run. */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "harness.h"
#include "example-outline.h"

namespace {

const char service_name[] = "org.busquill.IntrospectTest";
const char root_service_name[] = "org.busquill.IntrospectRoot";

class Introspect : public service_suite<Introspect>
{
public:
  static std::vector<std::string> service_names () { return { service_name }; }

protected:
  /* The property requests the service has seen so far. */
  static std::vector<std::string> property_requests ()
  {
    std::vector<std::string> requests;
    g_ref<GVariant> reply = control_call (client.get (), service_name, "PropertyRequests", nullptr);
    if (!reply)
      return requests;
    GVariantIter *iter = nullptr;
    g_variant_get (reply.get (), "(as)", &iter);
    g_unique<GVariantIter> owned_iter (iter);
    const char *line = nullptr;
    while (g_variant_iter_loop (iter, "&s", &line))
      requests.push_back (line);
    return requests;
  }

  /* Runs busquill introspect on the test service and returns the result
   * and the property requests it caused. */
  static run_result introspect (const std::vector<std::string> &extra, std::vector<std::string> *requests = nullptr,
                                const run_options &options = {})
  {
    std::size_t before = requests ? property_requests ().size () : 0;
    std::vector<std::string> args{ "introspect", "--session", "--dest", service_name };
    args.insert (args.end (), extra.begin (), extra.end ());
    run_result r = run_busquill (args, options);
    EXPECT_FALSE (r.timed_out);
    if (requests)
      {
        std::vector<std::string> all = property_requests ();
        requests->assign (all.begin () + (std::ptrdiff_t) std::min (before, all.size ()), all.end ());
      }
    return r;
  }
};

TEST_F (Introspect, ExampleObjectAndItsChild)
{
  std::vector<std::string> requests;
  run_result r = introspect ({ "--object-path", "/org/example/Obj" }, &requests);
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.out, example_outline);
  EXPECT_EQ (r.err, "");
  EXPECT_EQ (requests, std::vector<std::string>{ "GetAll /org/example/Obj org.example.Sample" });

  /* With recursion the child is fetched and printed in place, values and
   * all, and its GetAll goes to its own path. */
  std::string recursive = example_outline;
  recursive.replace (recursive.find ("  node sub {\n  };\n"), strlen ("  node sub {\n  };\n"),
                     "  node /org/example/Obj/sub {\n"
                     "    interface org.example.Leaf {\n"
                     "      methods:\n"
                     "      signals:\n"
                     "      properties:\n"
                     "        readonly u Count = 7;\n"
                     "    };\n"
                     "  };\n");
  r = introspect ({ "-o", "/org/example/Obj", "-r" }, &requests);
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.out, recursive);
  EXPECT_EQ (r.err, "");
  EXPECT_EQ (requests, (std::vector<std::string>{ "GetAll /org/example/Obj org.example.Sample",
                                                  "GetAll /org/example/Obj/sub org.example.Leaf" }));
}

TEST_F (Introspect, ValidationAndFailures)
{
  struct failure_case
  {
    std::vector<std::string> args;
    std::string err; /* whole text, or its beginning when it ends in "…" */
  };
  const std::string session = "--session";
  const failure_case cases[] = {
    { { "introspect", session }, "Error: Destination is not specified\n" },
    { { "introspect", session, "-o", "bad path" }, "Error: Destination is not specified\n" },
    { { "introspect", session, "-d", "not a name!", "-o", "/" }, "Error: not a name! is not a valid bus name\n" },
    { { "introspect", session, "-d", ":1.7" }, "Error: Object path is not specified\n" },
    { { "introspect", session, "-d", service_name, "-o", "/trailing/" },
      "Error: /trailing/ is not a valid object path\n" },
    /* The connection comes first: nothing else is reported without one. */
    { { "introspect" }, "Error connecting: No connection endpoint specified\n" },
    { { "introspect", "--address", "unix:path=/nonexistent/busquill-bus" }, "Error connecting: …" },
    { { "introspect", session, "-d", "org.busquill.NobodyOwnsThis", "-o", "/" },
      "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: …" },
    { { "introspect", session, "-d", service_name, "-o", "/org/busquill/Nowhere" },
      "Error: GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: No such method here\n" },
    { { "introspect", session, "-d", service_name, "-o", "/org/busquill/Introspect/Tree/broken" },
      "Error parsing introspection XML: …" },
    { { "introspect", session, "--help" }, "Usage:\n  busquill introspect [OPTION…]\n\nIntrospect a remote object.\n…" },
    /* A real parse error is named before the help. */
    { { "introspect", session, "--bogus" },
      "Error parsing options: Unknown option --bogus\nUsage:\n  busquill introspect [OPTION…]\n…" },
    { { "introspect", session, "--dest" }, "Error parsing options: Missing argument for --dest\nUsage:\n…" },
  };
  for (const failure_case &c : cases)
    {
      run_result r = run_busquill (c.args);
      std::string label = c.args.back ();
      EXPECT_EQ (r.status, 1) << label;
      EXPECT_EQ (r.out, "") << label;
      const std::string ellipsis = "…";
      if (c.err.size () >= ellipsis.size () && c.err.compare (c.err.size () - ellipsis.size (), ellipsis.size (), ellipsis) == 0)
        EXPECT_EQ (r.err.substr (0, c.err.size () - ellipsis.size ()), c.err.substr (0, c.err.size () - ellipsis.size ()))
            << label << ": " << r.err;
      else
        EXPECT_EQ (r.err, c.err) << label;
    }

  run_result help = run_busquill ({ "introspect", "--help" });
  for (const char *line : { "  -d, --dest                Destination name to introspect\n",
                            "  -o, --object-path         Object path to introspect\n",
                            "  -x, --xml                 Print XML\n",
                            "  -r, --recurse             Introspect children\n",
                            "  -p, --only-properties     Only print properties\n",
                            "Connection Endpoint Options:\n" })
    EXPECT_NE (help.err.find (line), std::string::npos) << line << help.err;

  /* Words left after the options are not looked at. */
  run_result extra = introspect ({ "-o", "/org/example/Obj", "extra", "words" });
  EXPECT_EQ (extra.status, 0);
  EXPECT_EQ (extra.out, example_outline);
}

TEST_F (Introspect, XmlAsReceived)
{
  /* Byte for byte, without a final newline, and no child is fetched even
   * with --recurse. */
  const std::string raw = "<node>\n  <node name=\"child\"/>  <!-- kept as sent -->\n</node>";
  for (const std::vector<std::string> &flags :
       { std::vector<std::string>{ "--xml" }, { "-x", "-r" }, { "-x", "--only-properties", "--recurse" } })
    {
      std::vector<std::string> args{ "-o", "/org/busquill/Introspect/Raw" };
      args.insert (args.end (), flags.begin (), flags.end ());
      run_result r = introspect (args);
      EXPECT_EQ (r.status, 0);
      EXPECT_EQ (r.out, raw);
      EXPECT_EQ (r.err, "");
    }
}

TEST_F (Introspect, XmlIsByteForByteInEveryLocale)
{
  /* In the C locale text for the terminal is converted to ASCII, but the
   * XML must stay as the peer sent it. */
  const std::string sent = "<node><!-- Grüße, 日本, ✓ -->"
                           "<annotation name='org.busquill.Note' value='Größe: 3 µm'/></node>";
  run_options c_locale;
  c_locale.environment = { { "LC_ALL", "C" }, { "LANGUAGE", "" } };
  run_result r = run_program ({ busquill_path (), "introspect", "--session", "--dest", service_name,
                                "--object-path", "/org/busquill/Introspect/NonAscii", "--xml" },
                              c_locale);
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.err, "");
  EXPECT_EQ (r.out, sent);
}

TEST_F (Introspect, PropertyValuesAndTheirRequests)
{
  struct values_case
  {
    const char *path;
    std::vector<std::string> flags;
    std::string out;
    std::vector<std::string> requests;
  };
  const values_case cases[] = {
    /* GetAll fails: Get, property by property, shows exactly those it can. */
    { "/org/busquill/Introspect/GetAllFails", {},
      "node /org/busquill/Introspect/GetAllFails {\n"
      "  interface org.busquill.Fallback {\n"
      "    methods:\n"
      "    signals:\n"
      "    properties:\n"
      "      readonly s A = 'from Get';\n"
      "      readonly i B;\n"
      "      readonly as C = ['p', 'q'];\n"
      "  };\n"
      "};\n",
      { "GetAll /org/busquill/Introspect/GetAllFails org.busquill.Fallback",
        "Get /org/busquill/Introspect/GetAllFails org.busquill.Fallback A",
        "Get /org/busquill/Introspect/GetAllFails org.busquill.Fallback B",
        "Get /org/busquill/Introspect/GetAllFails org.busquill.Fallback C" } },
    /* A GetAll reply of the wrong type gives no values and no Get. */
    { "/org/busquill/Introspect/WrongType", {},
      "node /org/busquill/Introspect/WrongType {\n"
      "  interface org.busquill.Fallback {\n"
      "    methods:\n"
      "    signals:\n"
      "    properties:\n"
      "      readonly s A;\n"
      "      readonly i B;\n"
      "      readonly as C;\n"
      "  };\n"
      "};\n",
      { "GetAll /org/busquill/Introspect/WrongType org.busquill.Fallback" } },
    /* One GetAll per printed interface, empty property lists included. */
    { "/org/busquill/Introspect/Empty", {},
      "node /org/busquill/Introspect/Empty {\n"
      "  interface org.busquill.Empty {\n"
      "    methods:\n"
      "    signals:\n"
      "    properties:\n"
      "  };\n"
      "  interface org.busquill.Settings {\n"
      "    methods:\n"
      "      Reset();\n"
      "    signals:\n"
      "    properties:\n"
      "      writeonly s Secret;\n"
      "      readwrite d Volume = 0.5;\n"
      "  };\n"
      "  interface org.busquill.Quiet {\n"
      "    methods:\n"
      "    signals:\n"
      "      Never();\n"
      "    properties:\n"
      "  };\n"
      "  node child {\n"
      "  };\n"
      "};\n",
      { "GetAll /org/busquill/Introspect/Empty org.busquill.Empty",
        "GetAll /org/busquill/Introspect/Empty org.busquill.Settings",
        "GetAll /org/busquill/Introspect/Empty org.busquill.Quiet" } },
    /* Interfaces left out send nothing. */
    { "/org/busquill/Introspect/Empty", { "--only-properties" },
      "node /org/busquill/Introspect/Empty {\n"
      "  interface org.busquill.Settings {\n"
      "    properties:\n"
      "      writeonly s Secret;\n"
      "      readwrite d Volume = 0.5;\n"
      "  };\n"
      "  node child {\n"
      "  };\n"
      "};\n",
      { "GetAll /org/busquill/Introspect/Empty org.busquill.Settings" } },
  };
  for (const values_case &c : cases)
    {
      std::vector<std::string> args{ "-o", c.path };
      args.insert (args.end (), c.flags.begin (), c.flags.end ());
      std::vector<std::string> requests;
      run_result r = introspect (args, &requests);
      EXPECT_EQ (r.status, 0) << c.path;
      EXPECT_EQ (r.out, c.out) << c.path;
      EXPECT_EQ (r.err, "") << c.path;
      EXPECT_EQ (requests, c.requests) << c.path;
    }
}

TEST_F (Introspect, RecursionFollowsThePrefixRule)
{
  /* Relative children are fetched below the parent, absolute ones when
   * their text begins with the parent's (/a/bc from /a/b), others are
   * skipped with a note; names that give no path are shown from the
   * parent's data; a child that fails is reported and the outline goes
   * on. */
  std::vector<std::string> requests;
  run_result r = introspect ({ "-o", "/org/busquill/Introspect/Tree", "--recurse" }, &requests);
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.out,
             "node /org/busquill/Introspect/Tree {\n"
             "  interface org.busquill.Branch {\n"
             "    methods:\n"
             "    signals:\n"
             "    properties:\n"
             "      readonly u Depth = 1;\n"
             "  };\n"
             "  node /org/busquill/Introspect/Tree/a {\n"
             "    node /org/busquill/Introspect/Tree/a/b {\n"
             "      node /org/busquill/Introspect/Tree/a/bc {\n"
             "        interface org.busquill.Leaf {\n"
             "          methods:\n"
             "          signals:\n"
             "          properties:\n"
             "        };\n"
             "      };\n"
             "Skipping path /org/busquill/Introspect/Tree/x that is not enclosed by parent "
             "/org/busquill/Introspect/Tree/a/b\n"
             "    };\n"
             "  };\n"
             "  node (not set) {\n"
             "  };\n"
             "  node  {\n"
             "  };\n"
             "  node x-y {\n"
             "    interface org.busquill.Described {\n"
             "      methods:\n"
             "      signals:\n"
             "      properties:\n"
             "    };\n"
             "  };\n"
             "Skipping path /org/busquill/Introspect/Elsewhere that is not enclosed by parent "
             "/org/busquill/Introspect/Tree\n"
             "  node /org/busquill/Introspect/Tree/last {\n"
             "  };\n"
             "};\n");
  EXPECT_EQ (r.err.rfind ("Error parsing introspection XML: ", 0), 0u) << r.err;
  EXPECT_EQ (split_lines (r.err).size (), 1u) << r.err;
  /* Only fetched objects are asked for values. */
  EXPECT_EQ (requests, (std::vector<std::string>{
                           "GetAll /org/busquill/Introspect/Tree org.busquill.Branch",
                           "GetAll /org/busquill/Introspect/Tree/a/bc org.busquill.Leaf" }));
}

TEST_F (Introspect, RecursionFromTheRoot)
{
  /* A service that answers for "/": relative children become "/name",
   * and every absolute path is inside the root. */
  setenv ("BUSQUILL_TEST_INTROSPECT_ROOT", "1", 1);
  test_service root;
  root.start (bus_environment::session ().address (), { root_service_name });
  unsetenv ("BUSQUILL_TEST_INTROSPECT_ROOT");

  run_result r = run_busquill ({ "introspect", "--session", "-d", root_service_name, "-o", "/", "-r" });
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.err, "");
  EXPECT_EQ (r.out,
             "node / {\n"
             "  node /leaf {\n"
             "    interface org.busquill.Leaf {\n"
             "      methods:\n"
             "      signals:\n"
             "      properties:\n"
             "    };\n"
             "  };\n"
             "  node /org/busquill/Introspect/Tree/a/b {\n"
             "    node /org/busquill/Introspect/Tree/a/bc {\n"
             "      interface org.busquill.Leaf {\n"
             "        methods:\n"
             "        signals:\n"
             "        properties:\n"
             "      };\n"
             "    };\n"
             "Skipping path /org/busquill/Introspect/Tree/x that is not enclosed by parent "
             "/org/busquill/Introspect/Tree/a/b\n"
             "  };\n"
             "};\n");
}

TEST_F (Introspect, EndlessTreesStopAtTheDepthLimit)
{
  /* A child below every path: paths go 64 elements deep, and the last
   * child is shown from its parent's data. */
  std::string deepest = "/org/busquill/Introspect/Endless";
  while (std::count (deepest.begin (), deepest.end (), '/') < 64)
    deepest += "/d";
  run_result r = introspect ({ "-o", "/org/busquill/Introspect/Endless", "-r" });
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.err, "Warning: not descending below " + deepest + ": the object tree is deeper than 64 levels\n");
  std::size_t fetched = 0;
  for (const std::string &line : split_lines (r.out))
    if (line.find ("node /") != std::string::npos)
      fetched++;
  EXPECT_EQ (fetched, 61u);
  EXPECT_EQ (r.out.substr (r.out.size () - 3), "};\n");

  /* An object that names itself as its child is fetched once; the child
   * is shown as the data describes it. */
  run_result loop = introspect ({ "-o", "/org/busquill/Introspect/Loop", "-r" });
  EXPECT_EQ (loop.status, 0);
  EXPECT_EQ (loop.err, "");
  EXPECT_EQ (loop.out, "node /org/busquill/Introspect/Loop {\n"
                       "  node /org/busquill/Introspect/Loop {\n"
                       "  };\n"
                       "};\n");
}

TEST_F (Introspect, ColoursOnlyOnATerminal)
{
  run_options on_terminal;
  on_terminal.terminal = true;
  run_result r = introspect ({ "-o", "/org/example/Obj" }, nullptr, on_terminal);
  EXPECT_EQ (r.status, 0);
  /* The terminal turns each newline into CR LF. */
  std::string out;
  for (std::size_t i = 0; i < r.out.size (); i++)
    if (!(r.out[i] == '\r' && i + 1 < r.out.size () && r.out[i + 1] == '\n'))
      out += r.out[i];
  EXPECT_EQ (out, example_outline_coloured);

  /* NO_COLOR, set and not empty, turns the colours off on a terminal too. */
  run_options no_color = on_terminal;
  no_color.environment = { { "NO_COLOR", "1" } };
  run_result plain = introspect ({ "-o", "/org/example/Obj" }, nullptr, no_color);
  EXPECT_EQ (plain.status, 0);
  EXPECT_EQ (plain.out.find ('\x1b'), std::string::npos) << plain.out;
  EXPECT_NE (plain.out.find ("readonly s Name = 'abc';"), std::string::npos) << plain.out;

  /* The XML stays as received on a terminal too. */
  run_result xml = introspect ({ "-o", "/org/busquill/Introspect/Raw", "-x" }, nullptr, on_terminal);
  EXPECT_EQ (xml.out.find ('\x1b'), std::string::npos);
}

TEST_F (Introspect, CompletionRun)
{
  const std::string base = std::string ("busquill introspect --session --dest ") + service_name + " ";
  struct completion_case
  {
    std::string line;
    std::string out;
  };
  const completion_case cases[] = {
    { "busquill introspect --session ", "--dest \n" },
    { "busquill introspect --session --object-path ", "--dest \n" },
    { "busquill introspect --session --recurse -o /org/example/Obj ", "--dest \n" },
    { base, "--object-path \n" },
    { base + "--recurse ", "--object-path \n" },
    { base + "--object-path ", "/ \n" },
    { base + "--object-path /org/example/Ob", "/org/example \n/org/example/Obj \n/org/example/Obj/sub \n" },
    { base + "-o /org/example/Obj ", "--recurse \n--only-properties \n" },
    { base + "-o /org/example/Obj --xml ", "--recurse \n--only-properties \n" },
    { base + "-o /org/example/Obj --recurse ", "--only-properties \n" },
    { base + "-o /org/example/Obj -p ", "--recurse \n" },
    { base + "-o /org/example/Obj -r -p ", "" },
    /* Not validated in a completion run, and unknown options pass. */
    { base + "-o not-a-path --bogus ", "--recurse \n--only-properties \n" },
    { "busquill introspect ", "--system \n--session \n--address \n" },
    { "busquill introspect --address ", "unix:\ntcp:\nnonce-tcp:\n" },
  };
  for (const completion_case &c : cases)
    {
      run_result r = run_busquill ({ "complete", c.line, std::to_string (c.line.size ()) });
      EXPECT_EQ (r.status, 0) << c.line;
      EXPECT_EQ (r.out, c.out) << c.line;
      EXPECT_EQ (r.err, "") << c.line;
    }

  /* The destination's value: well-known names only, unique names too once
   * the typed word begins with ":". */
  std::string wanted_line = "busquill introspect --session --dest ";
  run_result wanted = run_busquill ({ "complete", wanted_line, std::to_string (wanted_line.size ()) });
  EXPECT_NE (wanted.out.find (std::string (service_name) + " \n"), std::string::npos) << wanted.out;
  EXPECT_NE (wanted.out.find ("org.freedesktop.DBus \n"), std::string::npos) << wanted.out;
  EXPECT_EQ (wanted.out.find (':'), std::string::npos) << wanted.out;

  std::string unique_line = "busquill introspect --session --dest :";
  run_result unique = run_busquill ({ "complete", unique_line, std::to_string (unique_line.size ()) });
  EXPECT_NE (unique.out.find (service->unique_name () + " \n"), std::string::npos) << unique.out;
  EXPECT_NE (unique.out.find (std::string (service_name) + " \n"), std::string::npos) << unique.out;
}

}  // namespace
