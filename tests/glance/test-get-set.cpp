/* The get and set commands against a private bus: values of several
 * types read and written back, the type a value is sent as, refusals
 * before anything is sent, the peer's errors, and their completion. */
#include "harness.h"

namespace {

// The tests address two objects of one service. The one at glance_path has introspection data that
// declares types and access, so set can refuse or convert a value by it. The one at opaque_path
// has none, so there the tool has only the value's own text to choose a type from.
const char glance_name[] = "org.busquill.GlanceTarget";
const char glance_path[] = "/org/busquill/Glance";
const char opaque_path[] = "/org/busquill/Glance/Opaque";

// The base class is given this class itself, so it can take the names to serve from service_names.
// The tests of this fixture share the helpers below, which fix the destination to glance_name; a
// test that needs another destination builds its own argument list.
class GetSet : public service_suite<GetSet>
{
public:
  static std::vector<std::string> service_names () { return { glance_name }; }

protected:
  static std::vector<std::string> object_args (const char *command, const char *path)
  {
    // The list stops before any property, because get and set take different words after it;
    // callers append theirs.
    return { command, "--session", "--dest", glance_name, "--object-path", path };
  }
  // Each property becomes a "-p" pair of its own, in the order given, since the tests compare the
  // order of the output with the order of the options. The words in more go last, after every
  // property.
  static run_result get (const char *path, const std::vector<std::string> &properties,
                         const std::vector<std::string> &more = {})
  {
    std::vector<std::string> args = object_args ("get", path);
    for (const std::string &property : properties)
      args.insert (args.end (), { "-p", property });
    args.insert (args.end (), more.begin (), more.end ());
    return run_busquill (args);
  }
  // The count includes what earlier tests caused, so only the difference between two readings
  // means anything.
  static std::size_t requests_so_far () { return property_requests (client.get (), glance_name).size (); }
};

run_result complete (const std::string &line)
{
  // The cursor is put at the end of the line, as a byte offset. A trailing space in the line
  // therefore matters: with it the tool completes a new, empty word, without it the word just
  // typed.
  return run_busquill ({ "complete", line, std::to_string (line.size ()) });
}

TEST_F (GetSet, GetPrintsEachValueInOrder)
{
  // Level belongs to another interface and stands between two properties of Glance, so output
  // grouped by interface would fail here.
  run_result r = get (glance_path, { "org.busquill.Glance.Label", "org.busquill.Glance.Count", "org.busquill.Glance.Anything",
                                     "org.busquill.Glance.Settings", "org.busquill.Other.Level", "org.busquill.Glance.Frozen" });
  EXPECT_EQ (r.status, 0) << r.err;
  // Values are printed with type annotations where the text alone would be read as another type: 5
  // of type u is "uint32 5", while the int32 -3 stays bare. The variant in which a reply carries
  // any property is taken off, but a property that is itself a variant keeps its brackets, as <5>
  // does.
  EXPECT_EQ (r.out, "'start'\nuint32 5\n<5>\n{'depth': <2>}\n-3\ntrue\n");
  EXPECT_EQ (r.err, "");

  /* A peer's text is escaped for the terminal, and stays GVariant text. */
  run_result escaped = get (glance_path, { "org.busquill.Glance.Escaped" });
  EXPECT_EQ (escaped.out, "'\\u001b[31mred\\u202e'\n");

  /* Get needs no introspection data. */
  run_result opaque = get (opaque_path, { "org.busquill.Glance.Count", "org.busquill.Glance.Label" });
  EXPECT_EQ (opaque.status, 0) << opaque.err;
  // Count is a plain int32 at this object, hence "5" and not "uint32 5" as above.
  EXPECT_EQ (opaque.out, "5\n'start'\n");
}

TEST_F (GetSet, GetReportsEachRefusalInItsPlace)
{
  const std::string unknown = "Error: GDBus.Error:org.freedesktop.DBus.Error.UnknownProperty: No such property\n";
  run_options merged;
  // With both streams in r.out, the place of the error line between the two values can be checked;
  // two separate strings would not show it.
  merged.merge_stderr = true;
  std::vector<std::string> args = object_args ("get", glance_path);
  // The last property uses the long option, so both spellings must feed one list in command-line
  // order.
  args.insert (args.end (), { "-p", "org.busquill.Glance.Label", "-p", "org.busquill.Glance.Nope", "--property",
                              "org.busquill.Glance.Count" });
  run_result r = run_busquill (args, merged);
  // One refusal makes the status 1, yet the property after it is still read and printed.
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.out, "'start'\n" + unknown + "uint32 5\n");

  /* --json: a line per property, in step with the -p order. */
  run_result json = get (glance_path, { "org.busquill.Glance.Label", "org.busquill.Glance.Nope",
                                        "org.busquill.Glance.Settings", "org.busquill.Glance.Escaped" },
                         { "--json" });
  EXPECT_EQ (json.status, 1);
  // With --json a refusal is reported twice: as text on standard error, and as an error object in
  // the output, which keeps line n belonging to property n.
  EXPECT_EQ (json.err, unknown);
  std::vector<std::string> lines = split_lines (json.out);
  // This has to stop the test, because the checks below index four lines.
  ASSERT_EQ (lines.size (), 4u) << json.out;
  EXPECT_EQ (canonical_json (lines[0]), canonical_json (R"({"type":"s","data":"start"})"));
  EXPECT_EQ (canonical_json (lines[1]), canonical_json (
      R"({"error":"GDBus.Error:org.freedesktop.DBus.Error.UnknownProperty: No such property"})"));
  // The variant inside the dictionary has a type and data of its own, so its int32 is not lost
  // behind the outer a{sv}.
  EXPECT_EQ (canonical_json (lines[2]), canonical_json (R"({"type":"a{sv}","data":{"depth":{"type":"i","data":2}}})"));
  // This is not a raw string: the first escape reaches JSON as an escape sequence, while the
  // second is turned by the C++ compiler into the character itself.
  EXPECT_EQ (canonical_json (lines[3]), canonical_json ("{\"type\":\"s\",\"data\":\"\\u001b[31mred\u202e\"}"));
}

/* Calls that are never answered end at the tool's 3000 ms each, in their
 * places; more of them than are sent at once (32) must not stall the rest,
 * which go out as the first ones run out. */
TEST_F (GetSet, GetOfUnansweredPropertiesTimesOutInPlace)
{
  std::vector<std::string> properties;
  // 40 silent properties exceed the 32 in flight by 8, so those 8 and Label have to wait until
  // earlier calls expire. Label is answered, but its line must still come last.
  for (int i = 0; i < 40; i++)
    properties.push_back ("org.busquill.Glance.Missing" + std::to_string (i));
  properties.push_back ("org.busquill.Glance.Label");
  run_options merged;
  merged.merge_stderr = true;
  std::vector<std::string> args = object_args ("get", "/org/busquill/Glance/Silent");
  for (const std::string &property : properties)
    args.insert (args.end (), { "-p", property });
  run_result r = run_busquill (args, merged);
  // This flag concerns the whole run of the tool, not the calls inside it, whose timeouts are
  // expected and appear in the output.
  EXPECT_FALSE (r.timed_out);
  EXPECT_EQ (r.status, 1);
  std::string expected;
  for (int i = 0; i < 40; i++)
    expected += "Error: Timeout was reached\n";
  expected += "'start'\n";
  EXPECT_EQ (r.out, expected);
}

/* Validation, in the order of the tests, before anything is sent. */
TEST_F (GetSet, RefusalsBeforeSending)
{
  struct refusal_case
  {
    std::vector<std::string> args;
    // The complete standard error, which also labels the case when a check fails.
    std::string err;
  };
  const std::string dest = glance_name;
  // Each command line breaks the rule under test while the parts checked earlier are valid, so the
  // message also pins the order of the checks. A valid property followed by "Label" shows that
  // every -p is checked, and a lone "--" does not count as a value. The last three cases depend on
  // declared access or type: "abc" fails only because Count is declared as u.
  const refusal_case cases[] = {
    { { "get", "--session", "-o", "/x", "-p", "a.b" }, "Error: Destination is not specified\n" },
    { { "get", "--session", "-d", "no..name", "-o", "/x", "-p", "a.b" }, "Error: no..name is not a valid bus name\n" },
    { { "get", "--session", "-d", dest, "-p", "a.b" }, "Error: Object path is not specified\n" },
    { { "get", "--session", "-d", dest, "-o", "x/", "-p", "a.b" }, "Error: x/ is not a valid object path\n" },
    { { "get", "--session", "-d", dest, "-o", "/x" }, "Error: Property name is not specified\n" },
    { { "get", "--session", "-d", dest, "-o", "/x", "-p", "a.b.C", "-p", "Label" },
      "Error: Property name “Label” is invalid\n" },
    { { "get", "--session", "-d", dest, "-o", "/x", "-p", "a..b.Label" }, "Error: Property name “a..b.Label” is invalid\n" },
    { { "get", "--session", "-d", dest, "-o", "/x", "-p", "a.b.1x" }, "Error: Property name “a.b.1x” is invalid\n" },
    { { "get", "--session", "-d", dest, "-o", "/x", "-p", "a.b\x1b" }, "Error: Property name “a.b\\u001b” is invalid\n" },
    { { "get", "--session", "-d", dest, "-o", "/x", "-p", "a.b.C", "extra" }, "Error: Too many arguments.\n" },
    { { "set", "--session", "-o", "/x", "-p", "a.b", "1" }, "Error: Destination is not specified\n" },
    { { "set", "--session", "-d", dest, "-p", "a.b", "1" }, "Error: Object path is not specified\n" },
    { { "set", "--session", "-d", dest, "-o", glance_path, "1" }, "Error: Property name is not specified\n" },
    { { "set", "--session", "-d", dest, "-o", glance_path, "-p", "Label", "1" }, "Error: Property name “Label” is invalid\n" },
    { { "set", "--session", "-d", dest, "-o", glance_path, "-p", "org.busquill.Glance.Label", "-t", "-2", "1" },
      "Error: -2 is not a valid timeout\n" },
    { { "set", "--session", "-d", dest, "-o", glance_path, "-p", "org.busquill.Glance.Label" }, "Error: Value is not specified\n" },
    { { "set", "--session", "-d", dest, "-o", glance_path, "-p", "org.busquill.Glance.Label", "--" },
      "Error: Value is not specified\n" },
    { { "set", "--session", "-d", dest, "-o", glance_path, "-p", "org.busquill.Glance.Label", "a", "b" },
      "Error: Too many arguments.\n" },
    /* The introspection data says so: refused before sending. */
    { { "set", "--session", "-d", dest, "-o", glance_path, "-p", "org.busquill.Glance.Frozen", "false" },
      "Error: Property org.busquill.Glance.Frozen is not writable\n" },
    { { "set", "--session", "-d", dest, "-o", glance_path, "-p", "org.busquill.Glance.Escaped", "x" },
      "Error: Property org.busquill.Glance.Escaped is not writable\n" },
    { { "set", "--session", "-d", dest, "-o", glance_path, "-p", "org.busquill.Glance.Count", "abc" },
      "Error parsing parameter 1 of type “u”: unknown keyword:\n  abc\n  ^^^\n\n" },
  };
  // Property requests are counted rather than all traffic, since the tool may well ask for
  // introspection data before it refuses.
  const std::size_t before = requests_so_far ();
  for (const refusal_case &c : cases)
    {
      run_result r = run_busquill (c.args);
      EXPECT_EQ (r.status, 1) << c.err;
      EXPECT_EQ (r.out, "") << c.err;
      EXPECT_EQ (r.err, c.err);
    }
  // Checked once after the loop: a failure here says that some case sent a request, not which one.
  EXPECT_EQ (requests_so_far (), before);
}

/* A service of its own: the values change. */
TEST (SetCommand, ValuesRoundTripWithTheDeclaredType)
{
  test_service service;
  service.start (bus_environment::session ().address (), { "org.busquill.GlanceWritten" });
  // This connection only asks the service what it recorded; the tool makes its own.
  g_ref<GDBusConnection> client = connect_test_client (bus_environment::session ().address ());
  const std::string dest = "org.busquill.GlanceWritten";
  struct set_case
  {
    const char *path;
    const char *property;
    // A list, because a negative number needs "--" before it to keep it from being read as an
    // option.
    std::vector<std::string> words;
    /* What Set carried (its type, the type in a variant after a slash,
     * and its text), and what get prints afterwards. */
    std::string sent;
    std::string read_back;
  };
  // The same text is sent differently by declared type: "42" becomes a string for Label and a
  // uint32 for Count. Without a declaration "7" goes as int32, and "hi there", which is no
  // GVariant text, as a string.
  const set_case cases[] = {
    { glance_path, "org.busquill.Glance.Label", { "hello" }, "s 'hello'", "'hello'" },
    { glance_path, "org.busquill.Glance.Label", { "42" }, "s '42'", "'42'" },
    { glance_path, "org.busquill.Glance.Count", { "42" }, "u uint32 42", "uint32 42" },
    { glance_path, "org.busquill.Glance.Anything", { "<int32 7>" }, "v/i <7>", "<7>" },
    { glance_path, "org.busquill.Glance.Anything", { "<['a', 'b']>" }, "v/as <['a', 'b']>", "<['a', 'b']>" },
    { glance_path, "org.busquill.Glance.Settings", { "{'a': <int32 1>, 'b': <'x'>}" }, "a{sv} {'a': <1>, 'b': <'x'>}",
      "{'a': <1>, 'b': <'x'>}" },
    { glance_path, "org.busquill.Other.Level", { "--", "-5" }, "i -5", "-5" },
    /* Write-only: set, though get has nothing to check it by here. */
    { glance_path, "org.busquill.Glance.Secret", { "s3cret" }, "s 's3cret'", "'s3cret'" },
    /* No introspection data: the value's own type. */
    { opaque_path, "org.busquill.Glance.Count", { "7" }, "i 7", "7" },
    { opaque_path, "org.busquill.Glance.Label", { "hi there" }, "s 'hi there'", "'hi there'" },
  };
  for (const set_case &c : cases)
    {
      std::vector<std::string> args{ "set", "--session", "-d", dest, "-o", c.path, "-p", c.property };
      args.insert (args.end (), c.words.begin (), c.words.end ());
      run_result r = run_busquill (args);
      EXPECT_EQ (r.status, 0) << c.property << ": " << r.err;
      EXPECT_EQ (r.out, "") << c.property;
      EXPECT_EQ (r.err, "") << c.property;
      // Fetched before the get below, which makes a property request of its own; until then the
      // last entry is the Set just sent.
      std::vector<std::string> requests = property_requests (client.get (), dest);
      ASSERT_FALSE (requests.empty ());
      const std::string property = c.property;
      // The interface name has dots itself, so the split is at the last one:
      // org.busquill.Glance.Label gives org.busquill.Glance and Label, and the first case expects
      // "Set /org/busquill/Glance org.busquill.Glance Label s 'hello'".
      const std::size_t dot = property.rfind ('.');
      EXPECT_EQ (requests.back (), std::string ("Set ") + c.path + " " + property.substr (0, dot) + " "
                                       + property.substr (dot + 1) + " " + c.sent);

      run_result read = run_busquill ({ "get", "--session", "-d", dest, "-o", c.path, "-p", c.property });
      EXPECT_EQ (read.out, c.read_back + "\n") << c.property;
    }

  /* --json prints nothing on success either. */
  run_result json = run_busquill ({ "set", "--session", "-d", dest, "-o", glance_path, "-p",
                                    "org.busquill.Glance.Count", "--json", "9" });
  EXPECT_EQ (json.status, 0) << json.err;
  EXPECT_EQ (json.out, "");

  /* The peer's refusals. */
  const std::pair<std::vector<std::string>, std::string> refused[] = {
    { { "-o", glance_path, "-p", "org.busquill.Glance.Nope", "1" },
      "Error: GDBus.Error:org.freedesktop.DBus.Error.UnknownProperty: No such property\n" },
    { { "-o", opaque_path, "-p", "org.busquill.Glance.Count", "word" },
      "Error: GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: Wrong type for the property\n" },
    { { "-o", "/org/busquill/Control", "-p", "org.busquill.Control.Any", "1" },
      "Error: GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: No such method here\n" },
  };
  // These errors come from the service, so the requests must get past the tool's own checks.
  // "word" for Count does so only at the opaque object, where no declared type stops it from being
  // sent as a string.
  for (const auto &[words, err] : refused)
    {
      std::vector<std::string> args{ "set", "--session", "-d", dest };
      args.insert (args.end (), words.begin (), words.end ());
      run_result r = run_busquill (args);
      EXPECT_EQ (r.status, 1);
      EXPECT_EQ (r.err, err);
    }
}

TEST_F (GetSet, SetPassesTimeoutAndInteractive)
{
  const run_options probe = preloaded (CALL_PROBE_LIBRARY);
  // The option is in seconds and the call in milliseconds, so 5 becomes 5000; -1 leaves the
  // timeout to GDBus. Flag value 2 is GDBus's permission for interactive authorization.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
    { {}, "timeout=-1 flags=0" },
    { { "--timeout", "5", "--interactive" }, "timeout=5000 flags=2" },
    { { "-t", "3" }, "timeout=3000 flags=0" },
  };
  for (const auto &[options, shown] : cases)
    {
      std::vector<std::string> args{ "set", "--session", "-d", glance_name, "-o", opaque_path, "-p",
                                     "org.busquill.Glance.Label", "word" };
      // The options follow the value here, so they must be recognised after a positional word too.
      args.insert (args.end (), options.begin (), options.end ());
      run_result r = run_busquill (args, probe);
      EXPECT_EQ (r.status, 0) << r.err;
      // Searched for rather than compared, as the probe may report other calls as well; the
      // closing line feed keeps "flags=2" from matching a longer number.
      EXPECT_NE (r.err.find ("probe: org.freedesktop.DBus.Properties.Set " + shown + "\n"), std::string::npos)
          << r.err;
    }
}

TEST_F (GetSet, Completion)
{
  // The trailing space puts the cursor on a new word, and the cases append to it.
  const std::string base = std::string ("busquill get --session -d ") + glance_name + " -o " + glance_path + " ";
  const std::string set_base = std::string ("busquill set --session -d ") + glance_name + " -o " + glance_path + " ";
  // What get may offer: Secret is absent because it is write-only. Each candidate ends in a space
  // before its line feed.
  const std::string readable = "org.busquill.Glance.Label \norg.busquill.Glance.Count \norg.busquill.Glance.Anything \n"
                               "org.busquill.Glance.Settings \norg.busquill.Glance.Frozen \n"
                               "org.busquill.Glance.Escaped \norg.busquill.Other.Level \n";
  // What set may offer: Secret is in, while the read-only Frozen and Escaped are out.
  const std::string writable = "org.busquill.Glance.Label \norg.busquill.Glance.Count \norg.busquill.Glance.Anything \n"
                               "org.busquill.Glance.Settings \norg.busquill.Glance.Secret \n"
                               "org.busquill.Other.Level \n";
  // A missing required option is offered alone, first --dest, then --object-path, then --property.
  // Property names are not narrowed by what is typed: "org.busquill.Gl" still lists Other.Level,
  // and a property already given is listed again.
  const std::pair<std::string, std::string> cases[] = {
    { base, "--property \n" },
    { base + "-p ", readable },
    { base + "--property org.busquill.Gl", readable },
    { base + "--property=", readable },
    { base + "-p org.busquill.Glance.Label -p ", readable },
    /* --property can be given again; --json not yet. */
    { base + "-p org.busquill.Glance.Label -", "--property \n--json \n" },
    { set_base + "-p org.busquill.Glance.Label -", "--timeout \n--interactive \n--json \n" },
    { set_base + "-p ", writable },
    { set_base + "--property org.busquill.O", writable },
    { set_base, "--property \n" },
    { "busquill get --session -d " + std::string (glance_name) + " ", "--object-path \n" },
    { "busquill set --session ", "--dest \n" },
  };
  for (const auto &[line, out] : cases)
    {
      run_result r = complete (line);
      EXPECT_EQ (r.status, 0) << line;
      EXPECT_EQ (r.out, out) << line;
      EXPECT_EQ (r.err, "") << line;
    }
}

}  // namespace
