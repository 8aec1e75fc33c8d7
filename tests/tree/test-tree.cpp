/* The tree command: the objects of the walk, one path per line in a pipe
 * and drawn on a terminal; the trees of every name on the bus; JSON lines;
 * refusals that send nothing; hostile, endless and huge trees. */
#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const char service_name[] = "org.busquill.TreeTest";
const char second_name[] = "org.busquill.TreeTest.Second";
const std::string tree = "/org/busquill/Tree";
const std::string walk = "/org/busquill/Walk";
const std::string hostile = "/org/busquill/Hostile";

class Tree : public service_suite<Tree>
{
public:
  static std::vector<std::string> service_names () { return { service_name, second_name }; }

protected:
  /* busquill tree of path, in the C.UTF-8 locale unless options set
   * another. */
  static run_result tree_of (const std::string &path, const std::vector<std::string> &extra = {},
                             const run_options &options = {})
  {
    std::vector<std::string> args{ busquill_path (), "tree", "--session", "--dest", service_name, "--object-path",
                                   path };
    args.insert (args.end (), extra.begin (), extra.end ());
    run_options with_locale = options;
    if (with_locale.environment.empty ())
      with_locale.environment = { { "LC_ALL", "C.UTF-8" }, { "LANGUAGE", "" } };
    run_result r = run_program (args, with_locale);
    EXPECT_FALSE (r.timed_out) << path;
    return r;
  }

  /* The object-path lister's candidates below path, without their
   * trailing blanks. */
  static std::vector<std::string> listed_paths (const std::string &path)
  {
    const std::string line = std::string ("busquill call --session --dest ") + service_name + " --object-path "
                             + path + "/";
    run_result r = run_busquill ({ "complete", line, std::to_string (line.size ()) });
    EXPECT_EQ (r.status, 0);
    std::vector<std::string> paths;
    for (std::string candidate : split_lines (r.out))
      paths.push_back (candidate.substr (0, candidate.size () - 1));
    return paths;
  }

  static std::size_t introspect_calls () { return introspect_call_count (client.get (), service_name); }

  /* How many Introspect calls have come without NO_AUTO_START. */
  static guint32 auto_start_calls ()
  {
    g_ref<GVariant> reply = control_call (client.get (), service_name, "IntrospectAutoStarts", nullptr);
    guint32 count = 0;
    if (reply)
      g_variant_get (reply.get (), "(u)", &count);
    return count;
  }
};

/* What a pseudo-terminal shows, its CR LF line ends made LF again. */
std::string without_carriage_returns (const std::string &text)
{
  std::string out;
  for (std::size_t i = 0; i < text.size (); i++)
    if (!(text[i] == '\r' && i + 1 < text.size () && text[i + 1] == '\n'))
      out += text[i];
  return out;
}

/* Standard output and standard error on one pseudo-terminal, as a user
 * sees them. */
run_options on_terminal (const char *locale)
{
  run_options options;
  options.terminal = true;
  options.merge_stderr = true;
  options.environment = { { "LC_ALL", locale }, { "LANGUAGE", "" } };
  return options;
}

const std::string missing_error = "Error: GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: No such method here\n";
const std::string broken_error = "Error parsing introspection XML: 2:2: Error on line 2 char 2: Document ended "
                                 "unexpectedly with elements still open \u2014 \u201cinterface\u201d was the last "
                                 "element opened\n";

TEST_F (Tree, APipeGetsEveryPathOfTheWalk)
{
  /* Every object reached, with interfaces or without, and those that fail
   * (their parent names them; their errors go to standard error).  Only
   * the paths of objects with interfaces are completion candidates: the
   * same walk, the same calls, the same order. */
  struct tree_case
  {
    std::string path;
    std::vector<std::string> lines;
    std::vector<std::string> failed;
    std::string err;
  };
  const std::string out_of_order = walk + "/OutOfOrder";
  std::vector<std::string> out_of_order_lines{ out_of_order };
  for (const char *a : { "/a", "/b", "/c" })
    {
      out_of_order_lines.push_back (out_of_order + a);
      for (const char *b : { "/a", "/b", "/c" })
        out_of_order_lines.push_back (out_of_order + a + b);
    }
  const tree_case cases[] = {
    { tree,
      { tree, tree + "/Members", tree + "/Bare", tree + "/Branch", tree + "/Branch/Leaf", tree + "/Missing",
        tree + "/Broken", tree + "/Last" },
      { tree + "/Missing", tree + "/Broken" },
      missing_error + broken_error },
    /* Later objects answer first. */
    { out_of_order, out_of_order_lines, {}, "" },
    /* A relative name of two elements; x twice and the object's own
     * absolute path, which makes no path below it. */
    { walk + "/Multi", { walk + "/Multi", walk + "/Multi/deeper/still" }, {}, "" },
    { walk + "/Twice",
      { walk + "/Twice", walk + "/Twice/x" },
      {},
      "Error: " + walk + "/Twice/" + walk + "/Twice is not a valid object path\nError: " + walk + "/Twice/"
          + walk + "/Twice/x is not a valid object path\n" },
  };
  for (const tree_case &c : cases)
    {
      run_result r = tree_of (c.path);
      EXPECT_EQ (r.status, 0) << c.path;
      EXPECT_EQ (r.err, c.err) << c.path;
      std::string expected;
      std::vector<std::string> with_interfaces;
      for (const std::string &line : c.lines)
        {
          expected += line + "\n";
          if (std::find (c.failed.begin (), c.failed.end (), line) == c.failed.end ())
            with_interfaces.push_back (line);
        }
      EXPECT_EQ (r.out, expected) << c.path;
      EXPECT_EQ (listed_paths (c.path), with_interfaces) << c.path;
    }
}

TEST_F (Tree, ATerminalGetsTheTreeDrawn)
{
  /* Box-drawing characters in a UTF-8 locale, ASCII in another; errors
   * in their places. */
  const std::string utf8 = tree + "\n"
                           "├─" + tree + "/Members\n"
                           "├─" + tree + "/Bare\n"
                           "├─" + tree + "/Branch\n"
                           "│ └─" + tree + "/Branch/Leaf\n"
                           "├─" + tree + "/Missing\n" + missing_error
                           + "├─" + tree + "/Broken\n" + broken_error
                           + "└─" + tree + "/Last\n";
  run_result drawn = tree_of (tree, {}, on_terminal ("C.UTF-8"));
  EXPECT_EQ (drawn.status, 0);
  EXPECT_EQ (without_carriage_returns (drawn.out), utf8);

  /* A last child with children of its own: nothing goes on down beside
   * them. */
  const std::string root = walk + "/OutOfOrder";
  std::string ascii = root + "\n";
  for (const char *a : { "a", "b", "c" })
    {
      const bool last = *a == 'c';
      ascii += std::string (last ? "`-" : "|-") + root + "/" + a + "\n";
      for (const char *b : { "a", "b", "c" })
        ascii += std::string (last ? "  " : "| ") + (*b == 'c' ? "`-" : "|-") + root + "/" + a + "/" + b + "\n";
    }
  run_result plain = tree_of (root, {}, on_terminal ("C"));
  EXPECT_EQ (plain.status, 0);
  EXPECT_EQ (without_carriage_returns (plain.out), ascii);

  /* x named twice, then two names that make no path: the first x is the
   * last child drawn. */
  const std::string twice = walk + "/Twice";
  run_result repeated = tree_of (twice, {}, on_terminal ("C.UTF-8"));
  EXPECT_EQ (repeated.status, 0);
  EXPECT_EQ (without_carriage_returns (repeated.out),
             twice + "\n└─" + twice + "/x\nError: " + twice + "/" + twice + " is not a valid object path\nError: "
                 + twice + "/" + twice + "/x is not a valid object path\n");
}

TEST_F (Tree, EveryWellKnownNameHasItsTree)
{
  /* In byte order, unique names left out; the bus's own name answers for
   * any path.  A listed name's calls do not start a service. */
  const std::string branch = tree + "/Branch";
  const guint32 auto_starts = auto_start_calls ();
  run_result listed = run_busquill ({ "tree", "--session", "--object-path", branch });
  EXPECT_EQ (auto_start_calls (), auto_starts);
  EXPECT_EQ (listed.status, 0);
  EXPECT_EQ (listed.err, "");
  std::string expected;
  for (const char *name : { service_name, second_name })
    expected += std::string (name) + " " + branch + "\n" + name + " " + branch + "/Leaf\n";
  EXPECT_EQ (listed.out.rfind (expected + "org.freedesktop.DBus " + branch + "\n", 0), 0u) << listed.out;

  run_result drawn = run_busquill ({ "tree", "--session", "--object-path", branch }, on_terminal ("C.UTF-8"));
  EXPECT_EQ (drawn.status, 0);
  expected.clear ();
  for (const char *name : { service_name, second_name })
    expected += std::string (name) + ":\n" + branch + "\n└─" + branch + "/Leaf\n\n";
  EXPECT_EQ (without_carriage_returns (drawn.out).rfind (expected + "org.freedesktop.DBus:\n" + branch + "\n", 0), 0u)
      << drawn.out;

  /* A name that fails is its error, and the others follow. */
  run_result failing = run_busquill ({ "tree", "--session", "--object-path", tree + "/Missing" });
  EXPECT_EQ (failing.status, 1);
  EXPECT_EQ (failing.err.rfind (missing_error + missing_error, 0), 0u) << failing.err;
  EXPECT_EQ (failing.out.find (service_name), std::string::npos) << failing.out;
}

TEST_F (Tree, JsonLinesNameEachObjectAndItsParent)
{
  /* A name given is started if need be, as introspect starts it. */
  const guint32 auto_starts = auto_start_calls ();
  run_result r = tree_of (tree + "/Branch", { "--json" });
  EXPECT_EQ (auto_start_calls (), auto_starts + 2);
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.out, std::string ("{\"name\":\"") + service_name + "\",\"path\":\"" + tree
                        + "/Branch\",\"parent\":null}\n{\"name\":\"" + service_name + "\",\"path\":\"" + tree
                        + "/Branch/Leaf\",\"parent\":\"" + tree + "/Branch\"}\n");

  /* A failure is a line too, with the error, and the first object's
   * failure fails the run. */
  run_result failed = tree_of (tree + "/Missing", { "--json" });
  EXPECT_EQ (failed.status, 1);
  EXPECT_EQ (failed.err, missing_error);
  EXPECT_EQ (failed.out, std::string ("{\"name\":\"") + service_name + "\",\"path\":\"" + tree
                             + "/Missing\",\"parent\":null,\"error\":\"" + missing_error.substr (0, missing_error.size () - 1)
                             + "\"}\n");
}

TEST_F (Tree, RefusalsSendNothing)
{
  struct refusal
  {
    std::vector<std::string> args;
    std::string err;
  };
  const refusal cases[] = {
    { { "--dest", "not a name" }, "Error: not a name is not a valid bus name\n" },
    { { "--dest", service_name, "--object-path", "org/busquill" }, "Error: org/busquill is not a valid object path\n" },
    { { "--object-path", "/trailing/" }, "Error: /trailing/ is not a valid object path\n" },
  };
  for (const refusal &c : cases)
    {
      std::size_t before = introspect_calls ();
      std::vector<std::string> args{ "tree", "--session" };
      args.insert (args.end (), c.args.begin (), c.args.end ());
      run_result r = run_busquill (args);
      EXPECT_EQ (r.status, 1) << c.err;
      EXPECT_EQ (r.out, "") << c.err;
      EXPECT_EQ (r.err, c.err);
      EXPECT_EQ (introspect_calls (), before) << c.err;
    }

  /* A start that fails, or a name nobody owns: the error alone. */
  run_result missing = tree_of (tree + "/Missing");
  EXPECT_EQ (missing.status, 1);
  EXPECT_EQ (missing.out, "");
  EXPECT_EQ (missing.err, missing_error);
  run_result nobody = run_busquill ({ "tree", "--session", "--dest", "org.busquill.NobodyHere" });
  EXPECT_EQ (nobody.status, 1);
  EXPECT_EQ (nobody.out, "");
  EXPECT_EQ (nobody.err.rfind ("Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: ", 0), 0u) << nobody.err;
}

TEST_F (Tree, CompletesNamesPathsAndOptions)
{
  const std::string dest = std::string (" --dest ") + service_name;
  const std::pair<std::string, std::string> cases[] = {
    { "busquill tr", "tree \n" },
    { "busquill tree --session --", "--dest \n--object-path \n--json \n" },
    { "busquill tree --session" + dest + " --json --", "--object-path \n" },
    { "busquill tree --session --dest org.busquill.TreeTest.S", std::string (second_name) + " \n" },
    { "busquill tree --session" + dest + " --object-path " + tree + "/Branch/",
      tree + "/Branch/Leaf \n" },
  };
  for (const auto &[line, expected] : cases)
    {
      run_result r = run_busquill ({ "complete", line, std::to_string (line.size ()) });
      EXPECT_EQ (r.status, 0) << line;
      std::string offered;
      /* The shell keeps the candidates that begin with the word typed. */
      const std::string typed = line.substr (line.rfind (' ') + 1);
      for (const std::string &candidate : split_lines (r.out))
        if (candidate.compare (0, typed.size (), typed) == 0)
          offered += candidate + "\n";
      EXPECT_EQ (offered, expected) << line;
    }
}

TEST_F (Tree, DataBeyondTheChildrenIsLetGo)
{
  /* The tree keeps only the children of an object's data: annotations,
   * interfaces, inline children with interfaces and children of their
   * own, a child without a name all go as the data comes in, and the
   * paths are those of the walk. */
  const std::string nested = "/org/busquill/Introspect/Nested";
  const std::string annotated = "/org/busquill/Introspect/Annotated";
  struct data_case
  {
    std::string path;
    std::string out;
    std::string err;
  };
  const data_case cases[] = {
    { annotated, annotated + "\n", "" },
    { nested, nested + "\n" + nested + "/outer\n",
      missing_error + "Error: " + nested + "/x-y is not a valid object path\n" },
  };
  for (const data_case &c : cases)
    {
      run_result r = tree_of (c.path);
      EXPECT_EQ (r.status, 0) << c.path;
      EXPECT_EQ (r.out, c.out) << c.path;
      EXPECT_EQ (r.err, c.err) << c.path;
    }
}

TEST_F (Tree, HostileTreesAreShownSafelyAndEnd)
{
  /* A child named with a terminal control sequence is reported escaped. */
  run_result escapes = tree_of (hostile + "/Escapes", {}, on_terminal ("C.UTF-8"));
  EXPECT_EQ (escapes.status, 0);
  EXPECT_EQ (without_carriage_returns (escapes.out),
             hostile + "/Escapes\nError: " + hostile + "/Escapes/child\\u001b[8m is not a valid object path\n└─"
                 + hostile + "/Escapes/Plain\n" + missing_error);

  /* A tree without end stops 64 elements down, with one note. */
  run_result endless = tree_of (hostile + "/Endless");
  EXPECT_EQ (endless.status, 0);
  std::vector<std::string> paths = split_lines (endless.out);
  ASSERT_FALSE (paths.empty ());
  EXPECT_EQ (paths.front (), hostile + "/Endless");
  EXPECT_EQ (std::count (paths.back ().begin (), paths.back ().end (), '/'), 64) << paths.back ();
  EXPECT_EQ (endless.err, "Warning: not descending below " + paths.back () + ": the object tree is deeper than 64 levels\n");
}

TEST_F (Tree, AHugeTreeStopsAtTheBudget)
{
  /* A reader that goes away ends the walk, far from the budget. */
  run_options gone;
  gone.stdout_reader_gone = true;
  std::size_t before = introspect_calls ();
  run_result stopped = tree_of (walk + "/Branching", {}, gone);
  EXPECT_EQ (stopped.status, 1);
  EXPECT_EQ (stopped.err, "");
  EXPECT_LT (introspect_calls () - before, 2000u);

  /* Two children below every path down to 64 elements: the walk's budget
   * of objects, in walk order, with its note. */
  run_options patient;
  patient.timeout_ms = 400000;
  run_result r = tree_of (walk + "/Branching", {}, patient);
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.err, "Warning: not fetching more than 100000 objects: the object tree is larger\n");
  std::vector<std::string> lines = split_lines (r.out);
  EXPECT_EQ (lines.size (), 100000u);
  std::vector<std::string> sorted = lines;
  std::sort (sorted.begin (), sorted.end ());
  EXPECT_EQ (lines, sorted) << "not in the order of a walk";
}

}  // namespace
