/* The introspect command end to end: validation and errors, the XML as
 * received, the outline with property values and its requests, recursion
 * and its limits, colours on a terminal, and the completion run. */
#include <algorithm>
#include <cstring>

#include "harness.h"
#include "example-outline.h"

namespace {

// Runs the busquill program against a service on a session bus and compares its exit status, its
// two output streams and, where a test asks for them, the property requests that the service
// recorded. Most runs go through introspect(), which puts the session bus and this destination
// before a test's own arguments; tests of bad arguments, the root path, the C locale, completion
// and the endless walk build their command lines themselves. The request log is shared and keeps
// growing, so introspect() cuts out the part its own run added. The JSON tests build their
// expected lines with node_line() and compare them through canonical_lines().
const char service_name[] = "org.busquill.IntrospectTest";
// Not listed in service_names(): RecursionFromTheRoot starts a second service under this name
// itself.
const char root_service_name[] = "org.busquill.IntrospectRoot";

// The helpers are static and still use client, so they work on state that belongs to the whole
// suite and not to one test object. A test must therefore not assume that the request log is empty
// when it begins.
class Introspect : public service_suite<Introspect>
{
public:
  // Static and public, so the base, which gets this class as its template argument, can ask for
  // the names without having a test object.
  static std::vector<std::string> service_names () { return { service_name }; }

protected:
  /* The property requests the service has seen so far. */
  static std::vector<std::string> property_requests ()
  {
    // The leading :: is needed: without it the name would find this member, which takes no
    // arguments, and the call would not compile.
    return ::property_requests (client.get (), service_name);
  }

  /* Runs busquill introspect on the test service and returns the result
   * and the property requests it caused. */
  static run_result introspect (const std::vector<std::string> &extra, std::vector<std::string> *requests = nullptr,
                                const run_options &options = {})
  {
    // The log still holds what earlier runs caused, so its length is noted first: with 5 entries
    // before the run and 7 after it, requests receives the last two. Without a requests pointer
    // the log is not read at all.
    std::size_t before = requests ? property_requests ().size () : 0;
    std::vector<std::string> args{ "introspect", "--session", "--dest", service_name };
    // The caller's words come last, so a test can end the command line with an option or with
    // stray words of its own.
    args.insert (args.end (), extra.begin (), extra.end ());
    run_result r = run_busquill (args, options);
    // An EXPECT and not an ASSERT, since an ASSERT returns without a value and cannot stand in a
    // function that returns one. After a time-out the result still reaches the caller, whose own
    // checks then run as well.
    EXPECT_FALSE (r.timed_out);
    if (requests)
      {
        std::vector<std::string> all = property_requests ();
        // assign() replaces the old contents, so one vector can serve several runs in a row. The
        // min() keeps the start inside the list: if the log had 5 entries before and only 3 now,
        // the result is empty and not a range that starts past the end.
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
  // One GetAll settles the whole interface: Level stays without a value, yet no Get is sent for
  // it. Nothing is asked of the child either, because it is shown from the parent's data.
  EXPECT_EQ (requests, std::vector<std::string>{ "GetAll /org/example/Obj org.example.Sample" });

  /* With recursion the child is fetched and printed in place, values and
   * all, and its GetAll goes to its own path. */
  std::string recursive = example_outline;
  // Only the child's block is exchanged, so the comparison below also checks that recursion leaves
  // the rest of the outline as it was. The searched text has to match example_outline exactly,
  // with its two spaces of indentation; if it were not found, replace() would throw
  // std::out_of_range.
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
  // The order counts: the parent's values are requested before the child's.
  EXPECT_EQ (requests, (std::vector<std::string>{ "GetAll /org/example/Obj org.example.Sample",
                                                  "GetAll /org/example/Obj/sub org.example.Leaf" }));
}

TEST_F (Introspect, ValidationAndFailures)
{
  struct failure_case
  {
    // The whole command line from the subcommand on, because several cases leave out the very
    // options that introspect() would add.
    std::vector<std::string> args;
    std::string err; /* whole text, or its beginning when it ends in "…" */
  };
  const std::string session = "--session";
  // Where a case holds two mistakes, the expected text shows which check comes first: with "bad
  // path" and no destination, only the destination is reported. The name :1.7 passes the name
  // check, so that case gets as far as the object path. In each case the exit status is 1 and
  // standard output stays empty, also for --help.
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
      // The last word tells most cases apart, but not all: "/" ends two of them. The expected and
      // actual error texts in the failure message settle which one it was.
      std::string label = c.args.back ();
      EXPECT_EQ (r.status, 1) << label;
      EXPECT_EQ (r.out, "") << label;
      const std::string ellipsis = "…";
      // The sizes are in bytes, and the ellipsis takes three of them in UTF-8, not one. The length
      // test comes first because the subtraction is unsigned and would wrap for a shorter text.
      // "Error connecting: …" is 21 bytes long, so the first 18 are compared and the rest of the
      // message is left open. An ellipsis in the middle, as in [OPTION…], is compared like other
      // text.
      if (c.err.size () >= ellipsis.size () && c.err.compare (c.err.size () - ellipsis.size (), ellipsis.size (), ellipsis) == 0)
        EXPECT_EQ (r.err.substr (0, c.err.size () - ellipsis.size ()), c.err.substr (0, c.err.size () - ellipsis.size ()))
            << label << ": " << r.err;
      else
        EXPECT_EQ (r.err, c.err) << label;
    }

  // No connection option is given here: the help still comes, where a bare introspect stops at the
  // connection. It is read from standard error, and each line is looked for on its own, so further
  // options or another order do not break the test.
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
  // The first list spells out its type because the compiler cannot deduce an element type from
  // bare nested braces; the other two then follow it.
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
  c_locale.environment = c_locale_environment;
  // run_program() is given the program's path as the first word, so the command line is written
  // out in full here.
  run_result r = run_program ({ busquill_path (), "introspect", "--session", "--dest", service_name,
                                "--object-path", "/org/busquill/Introspect/NonAscii", "--xml" },
                              c_locale);
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.err, "");
  // The text has characters of two bytes (ü) and of three (日), so a conversion to ASCII anywhere
  // on the way would change the bytes and fail this comparison.
  EXPECT_EQ (r.out, sent);
}

TEST_F (Introspect, PropertyValuesAndTheirRequests)
{
  struct values_case
  {
    const char *path;
    std::vector<std::string> flags;
    std::string out;
    // The complete list in the order of sending. A request too many fails the case just as one too
    // few does.
    std::vector<std::string> requests;
  };
  // In the first case a Get goes out for B as well, but it fails, so B is printed without a value
  // while A and C have theirs. In the Empty object Secret is write-only: it gets no value, and no
  // Get follows the successful GetAll. The last two cases read the same object, and only the flag
  // differs: the interfaces without properties vanish from the outline and from the requests
  // together, while the child node stays.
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
      // Both the outline and the requests are compared because the outline alone cannot show a
      // needless request: a Get that fails leaves no trace in it.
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
  // The prefix rule compares plain text, without asking for a slash after the parent:
  // .../Tree/a/bc begins with .../Tree/a/b and is fetched below it, while .../Tree/x does not and
  // is skipped. The notes about skipped paths stand unindented on standard output, between the
  // nodes. "(not set)" is a child without a name, and the two spaces after the next "node" enclose
  // an empty name. The child named broken leaves nothing in the outline; its error shows only on
  // standard error.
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
  // rfind() with position 0 can match only at the very start, so this tests the beginning of the
  // text. What the XML parser says after it is left open.
  EXPECT_EQ (r.err.rfind ("Error parsing introspection XML: ", 0), 0u) << r.err;
  // A single line, so the two notes about skipped paths did not come here.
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
  test_service root;
  // This service is separate from the one the suite uses: it joins the same bus under its own
  // name, and its arguments select the root object. The variable lives to the end of the test,
  // past the run that needs it.
  root.start (bus_environment::session ().address (), { root_service_name }, { "--serve", "introspect-root" });

  run_result r = run_busquill ({ "introspect", "--session", "-d", root_service_name, "-o", "/", "-r" });
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.err, "");
  // The parent "/" already ends in a slash, so its child leaf becomes /leaf and not //leaf. The
  // absolute child .../Tree/a/b begins with "/" and is fetched. Below it the usual rule applies
  // again with the new parent: .../Tree/x is skipped there, although it too lies inside the root.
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
  // Each slash starts one path element. The path begins with 4 of them, so the loop adds "/d" 60
  // times and stops at 64, which gives the last object that is still fetched.
  while (std::count (deepest.begin (), deepest.end (), '/') < 64)
    deepest += "/d";
  run_result r = introspect ({ "-o", "/org/busquill/Introspect/Endless", "-r" });
  EXPECT_EQ (r.status, 0);
  // Reaching the limit is a warning and not a failure: the status stays 0, and the message names
  // the last object fetched, not the child that was left alone.
  EXPECT_EQ (r.err, "Warning: not descending below " + deepest + ": the object tree is deeper than 64 levels\n");
  std::size_t fetched = 0;
  // A fetched object is printed with its full path, so its line holds "node /". The child below
  // the limit is printed by its bare name and is not counted.
  for (const std::string &line : split_lines (r.out))
    if (line.find ("node /") != std::string::npos)
      fetched++;
  // The walk starts at 4 elements and ends at 64, both included: 64 - 4 + 1 = 61 objects.
  EXPECT_EQ (fetched, 61u);
  // The outline is still closed properly after the limit was met, and does not break off in the
  // middle.
  EXPECT_EQ (r.out.substr (r.out.size () - 3), "};\n");

  /* An object that names itself as its child is fetched once; the child
   * is shown as the data describes it. */
  run_result loop = introspect ({ "-o", "/org/busquill/Introspect/Loop", "-r" });
  EXPECT_EQ (loop.status, 0);
  EXPECT_EQ (loop.err, "");
  // Both node lines read the same, but only the outer one was fetched. The inner one is the
  // child's entry in the data and has no contents.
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
  // Only a CR directly before an LF is dropped, so "\r\n" becomes "\n" and a CR anywhere else
  // stays and fails the comparison. The check of i + 1 comes before r.out[i + 1] is read, for a CR
  // at the very end.
  for (std::size_t i = 0; i < r.out.size (); i++)
    if (!(r.out[i] == '\r' && i + 1 < r.out.size () && r.out[i + 1] == '\n'))
      out += r.out[i];
  EXPECT_EQ (out, example_outline_coloured);

  /* NO_COLOR, set and not empty, turns the colours off on a terminal too. */
  run_options no_color = on_terminal;
  // The copy above keeps the terminal setting. It has to, because without a terminal there would
  // be no colours anyway, and the check would prove nothing about NO_COLOR.
  no_color.environment = { { "NO_COLOR", "1" } };
  run_result plain = introspect ({ "-o", "/org/example/Obj" }, nullptr, no_color);
  EXPECT_EQ (plain.status, 0);
  // Each colour sequence begins with the escape character, so its absence rules out all of them.
  EXPECT_EQ (plain.out.find ('\x1b'), std::string::npos) << plain.out;
  // This shows that the run printed the outline at all. The fragment stops before the line's end,
  // because the terminal has changed the newline there.
  EXPECT_NE (plain.out.find ("readonly s Name = 'abc';"), std::string::npos) << plain.out;

  /* The XML stays as received on a terminal too. */
  run_result xml = introspect ({ "-o", "/org/busquill/Introspect/Raw", "-x" }, nullptr, on_terminal);
  // Only the absence of colours is checked here; a comparison with the sent text would first have
  // to undo the terminal's line endings.
  EXPECT_EQ (xml.out.find ('\x1b'), std::string::npos);
}

/* Lines of JSON parsed with json-glib and written again compactly, so
 * that they compare as values. */
std::vector<std::string> canonical_lines (const std::vector<std::string> &lines)
{
  // The order and the number of lines are kept, so the comparison of two results still notices a
  // line that is lost, added or out of place. Only differences in how the same JSON is written,
  // such as spaces, disappear.
  std::vector<std::string> canonical;
  for (const std::string &line : lines)
    canonical.push_back (canonical_json (line));
  return canonical;
}

// Adds the quotes and nothing else. Text with a quote, a backslash or a control character would
// need escaping first and must not be passed as it is.
std::string json_string (const std::string &text)
{
  return "\"" + text + "\"";
}

/* One line of introspect --json; path and parent are JSON (quoted() or
 * null). */
std::string node_line (const std::string &path, const std::string &parent, bool fetched,
                       const std::string &interfaces = "[]", const std::string &annotations = "[]")
{
  // Path and parent are inserted as given, which keeps two cases apart: "null" stands for a node
  // without a name, json_string ("") for one with an empty name. A node that failed also has an
  // error member, which this function cannot write, so tests spell out such lines in full. Note
  // that interfaces comes before annotations in the parameters but after it in the line.
  return "{\"path\":" + path + ",\"parent\":" + parent + ",\"fetched\":" + (fetched ? "true" : "false")
         + ",\"annotations\":" + annotations + ",\"interfaces\":" + interfaces + "}";
}

// All four lists are written even though they are empty, since the program does not leave them
// out. The result is one object; callers put the brackets of the interfaces list around it.
std::string empty_interface_json (const std::string &name)
{
  return R"({"name":")" + name + R"(","annotations":[],"methods":[],"signals":[],"properties":[]})";
}

// The JSON counterpart of the interface in example_outline. Name has a value member with its type
// and data; Level has none, just as the outline prints it without "=". The brackets are part of
// the text, so it is a complete interfaces list.
const std::string example_interfaces_json
    = R"([{"name":"org.example.Sample","annotations":[],)"
      R"("methods":[{"name":"Frobate","in":[{"name":"count","type":"i","annotations":[]},)"
      R"({"name":"label","type":"s","annotations":[]}],)"
      R"("out":[{"name":"result","type":"s","annotations":[]}],"annotations":[]},)"
      R"({"name":"Ping","in":[],"out":[],"annotations":[]}],)"
      R"("signals":[{"name":"Changed","args":[{"name":"what","type":"s","annotations":[]}],"annotations":[]}],)"
      R"("properties":[{"name":"Name","type":"s","access":"read","value":{"type":"s","data":"abc"},"annotations":[]},)"
      R"({"name":"Level","type":"u","access":"readwrite","annotations":[]}]}])";

TEST_F (Introspect, JsonLinesOfFetchedObjectsAndOfTheirData)
{
  /* One line per node of the outline, in its order: what was fetched,
   * with its values, and the nodes of its data, each with the path it
   * stands for, or its name when that makes none. */
  const std::string obj = json_string ("/org/example/Obj");
  const std::string empty = json_string ("/org/busquill/Introspect/Empty");
  const std::string tree = json_string ("/org/busquill/Introspect/Tree");
  const std::string nested = json_string ("/org/busquill/Introspect/Nested");
  const std::string loop = json_string ("/org/busquill/Introspect/Loop");
  // Shared by the two cases for the Empty object, with and without --only-properties. The text
  // starts at the key and ends after the list, so each user has to open the interface object
  // before it and close it after. Secret, being write-only, has no value member.
  const std::string settings_properties
      = R"("properties":[{"name":"Secret","type":"s","access":"write","annotations":[]},)"
        R"({"name":"Volume","type":"d","access":"readwrite","value":{"type":"d","data":0.5},"annotations":[]}])";
  struct json_case
  {
    // The path has to be the second word, because the label below reads it from there. The loop
    // adds --json itself.
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  // Among the nested nodes, a parent that makes no path still affects its children: below the
  // nameless node, orphan is given by its bare name and has the parent null; below x-y, which
  // cannot be a path element because of its hyphen, z has the parent "x-y". The raw string with
  // the signal type (ii) needs the j delimiter: its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  const json_case cases[] = {
    { { "-o", "/org/example/Obj" },
      { node_line (obj, "null", true, example_interfaces_json),
        node_line (json_string ("/org/example/Obj/sub"), obj, false) } },
    { { "-o", "/org/example/Obj", "--recurse" },
      { node_line (obj, "null", true, example_interfaces_json),
        node_line (json_string ("/org/example/Obj/sub"), obj, true,
                   R"([{"name":"org.example.Leaf","annotations":[],"methods":[],"signals":[],)"
                   R"("properties":[{"name":"Count","type":"u","access":"read","value":{"type":"u","data":7},"annotations":[]}]}])") } },
    /* Interfaces without members keep their empty lists. */
    { { "-o", "/org/busquill/Introspect/Empty" },
      { node_line (empty, "null", true,
                   "[" + empty_interface_json ("org.busquill.Empty") + ","
                   R"({"name":"org.busquill.Settings","annotations":[],)"
                   R"("methods":[{"name":"Reset","in":[],"out":[],"annotations":[]}],"signals":[],)"
                   + settings_properties + "},"
                   R"({"name":"org.busquill.Quiet","annotations":[],"methods":[],)"
                   R"("signals":[{"name":"Never","args":[],"annotations":[]}],"properties":[]}])"),
        node_line (json_string ("/org/busquill/Introspect/Empty/child"), empty, false) } },
    /* Only properties: no methods, no signals, no interface without
     * properties; child nodes still. */
    { { "-o", "/org/busquill/Introspect/Empty", "--only-properties" },
      { node_line (empty, "null", true, R"([{"name":"org.busquill.Settings","annotations":[],)" + settings_properties + "}]"),
        node_line (json_string ("/org/busquill/Introspect/Empty/child"), empty, false) } },
    /* Values from Get where GetAll fails, and none where Get fails too. */
    { { "-o", "/org/busquill/Introspect/GetAllFails" },
      { node_line (json_string ("/org/busquill/Introspect/GetAllFails"), "null", true,
                   R"([{"name":"org.busquill.Fallback","annotations":[],"methods":[],"signals":[],"properties":[)"
                   R"({"name":"A","type":"s","access":"read","value":{"type":"s","data":"from Get"},"annotations":[]},)"
                   R"({"name":"B","type":"i","access":"read","annotations":[]},)"
                   R"({"name":"C","type":"as","access":"read","value":{"type":"as","data":["p","q"]},"annotations":[]}]}])") } },
    /* Annotations everywhere, nested ones within theirs; an argument
     * without a name. */
    { { "-o", "/org/busquill/Introspect/Annotated" },
      { node_line (json_string ("/org/busquill/Introspect/Annotated"), "null", true,
                   R"([{"name":"org.busquill.Annotated",)"
                   R"("annotations":[{"name":"org.freedesktop.DBus.Deprecated","value":"true"}],)"
                   R"("methods":[{"name":"Take",)"
                   R"("in":[{"name":"first","type":"s","annotations":[{"name":"org.busquill.First","value":"1"}]},)"
                   R"({"name":"second","type":"ay","annotations":[{"name":"org.busquill.Second","value":"2a"},)"
                   R"({"name":"org.busquill.Second","value":"2b"}]}],)"
                   R"("out":[{"name":"done","type":"b","annotations":[]}],)"
                   R"("annotations":[{"name":"org.busquill.Outer","value":"outer","annotations":[)"
                   R"({"name":"org.busquill.Inner","value":"inner","annotations":[)"
                   R"({"name":"org.busquill.Innermost","value":"innermost"}]}]}]},)"
                   R"({"name":"Results","in":[],"out":[{"name":"results","type":"a{sv}","annotations":[]},)"
                   R"({"name":"count","type":"u","annotations":[]}],"annotations":[]}],)"
                   R"j("signals":[{"name":"Moved","args":[{"name":"where","type":"(ii)",)j"
                   R"("annotations":[{"name":"org.busquill.Unit","value":"px"}]},)"
                   R"({"name":null,"type":"o","annotations":[]}],"annotations":[]}],)"
                   R"("properties":[{"name":"Mode","type":"s","access":"readwrite","annotations":[)"
                   R"({"name":"org.freedesktop.DBus.Property.EmitsChangedSignal","value":"false"}]}]}])",
                   R"([{"name":"org.busquill.NodeNote","value":"on the node"}])") } },
    /* Without --recurse every child is data, the one outside the parent
     * too; a node without a name has none. */
    { { "-o", "/org/busquill/Introspect/Tree" },
      { node_line (tree, "null", true,
                   R"([{"name":"org.busquill.Branch","annotations":[],"methods":[],"signals":[],)"
                   R"("properties":[{"name":"Depth","type":"u","access":"read","value":{"type":"u","data":1},"annotations":[]}]}])"),
        node_line (json_string ("/org/busquill/Introspect/Tree/a"), tree, false),
        node_line ("null", tree, false),
        node_line (json_string (""), tree, false),
        node_line (json_string ("x-y"), tree, false, "[" + empty_interface_json ("org.busquill.Described") + "]"),
        node_line (json_string ("/org/busquill/Introspect/Elsewhere"), tree, false),
        node_line (json_string ("/org/busquill/Introspect/Tree/broken"), tree, false),
        node_line (json_string ("/org/busquill/Introspect/Tree/last"), tree, false) } },
    /* Nodes nested in the data, each below the one it is nested in; an
     * argument without a name there too. */
    { { "-o", "/org/busquill/Introspect/Nested" },
      { node_line (nested, "null", true),
        node_line (json_string ("/org/busquill/Introspect/Nested/outer"), nested, false,
                   R"([{"name":"org.busquill.Inline","annotations":[],"methods":[],)"
                   R"("signals":[{"name":"Moved","args":[{"name":null,"type":"o","annotations":[]}],"annotations":[]}],)"
                   R"("properties":[]}])"),
        node_line (json_string ("/org/busquill/Introspect/Nested/outer/inner"), json_string ("/org/busquill/Introspect/Nested/outer"),
                   false),
        node_line (json_string ("/org/busquill/Introspect/Anywhere"), json_string ("/org/busquill/Introspect/Nested/outer"), false),
        node_line ("null", nested, false),
        node_line (json_string ("orphan"), "null", false),
        node_line (json_string ("x-y"), nested, false),
        node_line (json_string ("z"), json_string ("x-y"), false) } },
    /* A path met again is data. */
    { { "-o", "/org/busquill/Introspect/Loop", "-r" },
      { node_line (loop, "null", true), node_line (loop, loop, false) } },
  };
  for (const json_case &c : cases)
    {
      std::vector<std::string> args = c.args;
      args.push_back ("--json");
      run_result r = introspect (args);
      // The path and the first flag, if there is one, which is enough to tell the cases apart:
      // /org/example/Obj appears twice, once alone and once with --recurse.
      const std::string label = c.args[1] + (c.args.size () > 2 ? " " + c.args[2] : "");
      EXPECT_EQ (r.status, 0) << label;
      EXPECT_EQ (r.err, "") << label;
      EXPECT_EQ (r.out.back (), '\n') << label;
      EXPECT_EQ (canonical_lines (split_lines (r.out)), canonical_lines (c.lines)) << label;
    }
}

TEST_F (Introspect, JsonLinesOfARecursiveWalk)
{
  /* The outline's nodes, each object below the one that led to it; a
   * child that fails has its error in its line and on standard error; the
   * notes go to standard error. */
  const std::string tree = json_string ("/org/busquill/Introspect/Tree");
  const std::string a = json_string ("/org/busquill/Introspect/Tree/a");
  const std::string b = json_string ("/org/busquill/Introspect/Tree/a/b");
  run_result r = introspect ({ "-o", "/org/busquill/Introspect/Tree", "-r", "--json" });
  EXPECT_EQ (r.status, 0);
  std::vector<std::string> err = split_lines (r.err);
  // An ASSERT, because the lines below index err[0] to err[2] and must not run with fewer entries.
  ASSERT_EQ (err.size (), 3u) << r.err;
  // The messages come in the order of the walk: x is met inside .../Tree/a/b, before the walk
  // returns to Tree and finds Elsewhere, and the child broken comes after that.
  EXPECT_EQ (err[0], "Skipping path /org/busquill/Introspect/Tree/x that is not enclosed by parent "
                     "/org/busquill/Introspect/Tree/a/b");
  EXPECT_EQ (err[1], "Skipping path /org/busquill/Introspect/Elsewhere that is not enclosed by parent "
                     "/org/busquill/Introspect/Tree");
  EXPECT_EQ (err[2].rfind ("Error parsing introspection XML: ", 0), 0u) << err[2];
  // A skipped path has no line at all, so x and Elsewhere are absent, whereas the run without
  // --recurse lists Elsewhere as data. The child broken does have a line; its error member must
  // equal the message on standard error, so the text is taken from err[2] and the parser's wording
  // need not be known here.
  const std::vector<std::string> expected = {
    node_line (tree, "null", true,
               R"([{"name":"org.busquill.Branch","annotations":[],"methods":[],"signals":[],)"
               R"("properties":[{"name":"Depth","type":"u","access":"read","value":{"type":"u","data":1},"annotations":[]}]}])"),
    node_line (a, tree, true),
    node_line (b, a, true),
    node_line (json_string ("/org/busquill/Introspect/Tree/a/bc"), b, true, "[" + empty_interface_json ("org.busquill.Leaf") + "]"),
    node_line ("null", tree, false),
    node_line (json_string (""), tree, false),
    node_line (json_string ("x-y"), tree, false, "[" + empty_interface_json ("org.busquill.Described") + "]"),
    R"({"path":"/org/busquill/Introspect/Tree/broken","parent":"/org/busquill/Introspect/Tree","fetched":false,)"
    R"("annotations":[],"interfaces":[],"error":)" + canonical_json (json_string (err[2])) + "}",
    node_line (json_string ("/org/busquill/Introspect/Tree/last"), tree, true),
  };
  EXPECT_EQ (canonical_lines (split_lines (r.out)), canonical_lines (expected));
}

TEST_F (Introspect, JsonErrorsAndOutput)
{
  run_result help = run_busquill ({ "introspect", "--help" });
  EXPECT_NE (help.err.find ("  --json                    Print JSON lines\n"), std::string::npos) << help.err;

  /* Checked before anything else, the destination included. */
  for (const std::vector<std::string> &args :
       { std::vector<std::string>{ "introspect", "--session", "--xml", "--json" },
         { "introspect", "--session", "-d", service_name, "-o", "/org/example/Obj", "--json", "-x", "-r" } })
    {
      run_result r = run_busquill (args);
      EXPECT_EQ (r.status, 1);
      EXPECT_EQ (r.out, "");
      EXPECT_EQ (r.err, "Error: --xml and --json cannot be used together\n");
    }

  /* An object that cannot be fetched is a line too, and fails the run. */
  run_result missing = introspect ({ "-o", "/org/busquill/Nowhere", "--json" });
  // A failure of the object asked for gives status 1; a child that fails during a recursive walk
  // leaves it at 0, as the test above expects.
  EXPECT_EQ (missing.status, 1);
  // Kept without a newline so that it serves twice: standard error has one after it, the error
  // member has none. The words "Error: " belong to both.
  const std::string error = "Error: GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: No such method here";
  EXPECT_EQ (missing.err, error + "\n");
  EXPECT_EQ (canonical_lines (split_lines (missing.out)),
             canonical_lines ({ R"({"path":"/org/busquill/Nowhere","parent":null,"fetched":false,)"
                                R"("annotations":[],"interfaces":[],"error":")" + error + "\"}" }));
  EXPECT_EQ (missing.out.back (), '\n');

  /* UTF-8 whatever the locale, as the peer sent it: JSON is for programs. */
  run_options c_locale;
  c_locale.environment = c_locale_environment;
  run_result non_ascii = run_program ({ busquill_path (), "introspect", "--session", "--dest", service_name,
                                        "--object-path", "/org/busquill/Introspect/NonAscii", "--json" },
                                      c_locale);
  EXPECT_EQ (non_ascii.status, 0);
  EXPECT_EQ (non_ascii.out, node_line (json_string ("/org/busquill/Introspect/NonAscii"), "null", true, "[]",
                                       R"([{"name":"org.busquill.Note","value":"Größe: 3 µm"}])")
                                + "\n");

  /* No colours on a terminal. */
  run_options on_terminal;
  on_terminal.terminal = true;
  run_result terminal = introspect ({ "-o", "/org/example/Obj", "--json" }, nullptr, on_terminal);
  EXPECT_EQ (terminal.status, 0);
  EXPECT_EQ (terminal.out.find ('\x1b'), std::string::npos) << terminal.out;
}

TEST_F (Introspect, JsonLinesAreWrittenAsTheWalkGoes)
{
  /* Sluggish answers every Introspect after 900 ms and never ends: its
   * first lines come while the walk goes on. */
  background_busquill walk ({ "introspect", "--session", "--dest", service_name, "--object-path",
                              "/org/busquill/Walk/Sluggish", "--recurse", "--json" },
                            { { "LC_ALL", "C.UTF-8" } });
  // Two lines take two answers of 900 ms each. An ASSERT, since lines[0] and lines[1] are read
  // below and do not exist if the wait fails.
  ASSERT_TRUE (walk.process.wait_for_lines (2, 15000)) << walk.process.output ();
  std::vector<std::string> lines = walk.process.lines ();
  // This must come before stop(): it shows that the lines were written while the program was still
  // running, and not all at once at its end.
  EXPECT_EQ (walk.process.wait_for_exit (0), -1);
  // The walk does not finish in useful time by itself, so the test has to end it.
  walk.process.stop ();
  const std::string sluggish = "[" + empty_interface_json ("org.busquill.Walk.Sluggish") + "]";
  // More lines may have arrived by the time the output was copied, so only the first two are
  // compared.
  EXPECT_EQ (canonical_lines ({ lines[0], lines[1] }),
             canonical_lines ({ node_line (json_string ("/org/busquill/Walk/Sluggish"), "null", true, sluggish),
                                node_line (json_string ("/org/busquill/Walk/Sluggish/a"),
                                           json_string ("/org/busquill/Walk/Sluggish"), true, sluggish) }));
}

TEST_F (Introspect, CompletionRun)
{
  // The space at the end matters: it finishes the service name, so that the word to be completed
  // is a new and empty one.
  const std::string base = std::string ("busquill introspect --session --dest ") + service_name + " ";
  struct completion_case
  {
    std::string line;
    // The whole output, one candidate to a line. The space before the newline belongs to the
    // candidate; the address beginnings such as "unix:" have none.
    std::string out;
  };
  // The options are offered in stages: first the connection, then --dest, even if an object path
  // is already there, then --object-path, and only then the flags. A flag already given is not
  // offered again, in its short form too: after -p only --recurse is left, and after -r -p
  // nothing. Candidates need not begin with the typed text: /org/example/Ob also brings up
  // /org/example.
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
      // The last argument is the length of the line in bytes, which puts the position at its end:
      // "busquill introspect " gives 20.
      run_result r = run_busquill ({ "complete", c.line, std::to_string (c.line.size ()) });
      EXPECT_EQ (r.status, 0) << c.line;
      EXPECT_EQ (r.out, c.out) << c.line;
      EXPECT_EQ (r.err, "") << c.line;
    }

  /* The destination's value: well-known names only, unique names too once
   * the typed word begins with ":". */
  std::string wanted_line = "busquill introspect --session --dest ";
  run_result wanted = run_busquill ({ "complete", wanted_line, std::to_string (wanted_line.size ()) });
  // Searched and not compared as a whole, because other programs may own names on the same bus.
  EXPECT_NE (wanted.out.find (std::string (service_name) + " \n"), std::string::npos) << wanted.out;
  EXPECT_NE (wanted.out.find ("org.freedesktop.DBus \n"), std::string::npos) << wanted.out;
  // Unique names begin with a colon and well-known names cannot contain one, so a single search
  // shows that no unique name was listed.
  EXPECT_EQ (wanted.out.find (':'), std::string::npos) << wanted.out;

  std::string unique_line = "busquill introspect --session --dest :";
  run_result unique = run_busquill ({ "complete", unique_line, std::to_string (unique_line.size ()) });
  // The bus assigns the unique name when the service connects, so it has to be asked for and
  // cannot be written into the test.
  EXPECT_NE (unique.out.find (service->unique_name () + " \n"), std::string::npos) << unique.out;
  // The well-known names are still listed, although they do not begin with the typed colon: it
  // adds the unique names and filters nothing out here.
  EXPECT_NE (unique.out.find (std::string (service_name) + " \n"), std::string::npos) << unique.out;
}

}  // namespace
