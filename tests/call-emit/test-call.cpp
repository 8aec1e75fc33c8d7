/* The call command against a private session bus: bodies built from the
 * words and the declared types, the validations, remote errors and their
 * hint, time-outs, and the completion run. */
#include <algorithm>
#include <cstdlib>

#include "harness.h"

namespace {

const char target_name[] = "org.busquill.CallTarget";
const char calls_path[] = "/org/busquill/Calls";
const char opaque_path[] = "/org/busquill/Calls/Opaque";

class Call : public service_suite<Call>
{
public:
  static std::vector<std::string> service_names () { return { target_name }; }

protected:
  /* call on the session bus to the test service. */
  static run_result call (const char *path, const std::string &method,
                          const std::vector<std::string> &words, const run_options &options = {})
  {
    std::vector<std::string> args{ "call", "--session", "--dest", target_name, "--object-path", path,
                                   "--method", method };
    args.insert (args.end (), words.begin (), words.end ());
    return run_busquill (args, options);
  }
};

run_result complete (const std::string &line)
{
  return run_busquill ({ "complete", line, std::to_string (line.size ()) });
}

TEST_F (Call, TypicalRunSendsTheDeclaredTypes)
{
  run_result r = call (calls_path, "org.busquill.Calls.Describe", { "42", "hello" });
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.out, "(\"(42, 'hello')\",)\n");
  EXPECT_EQ (r.err, "");
}

TEST_F (Call, BodiesAndReplies)
{
  struct body_case
  {
    const char *path;
    std::string method;
    std::vector<std::string> words;
    std::string out;
    std::string err;
  };
  const std::string surplus = "Warning: Introspection data indicates ";
  const body_case cases[] = {
    /* The reply of the Describe methods is the body they received. */
    { calls_path, "org.busquill.Calls.DescribeText", { "42" }, "(\"('42',)\",)\n", "" },
    { calls_path, "org.busquill.Calls.DescribeCount", { "42" }, "('(uint32 42,)',)\n", "" },
    { calls_path, "org.busquill.Calls.DescribeNothing", {}, "('()',)\n", "" },
    { calls_path, "org.busquill.Calls.Describe", { "--", "-5", "bare word" },
      "(\"(-5, 'bare word')\",)\n", "" },
    /* The first argument's signature is not one type: its word is inferred. */
    { calls_path, "org.busquill.Calls.DescribeMixed", { "5", "42", "7" },
      "(\"(5, '42', uint64 7)\",)\n", "" },
    { calls_path, "org.busquill.Calls.DescribeNothing", { "7" }, "('(7,)',)\n",
      surplus + "0 parameters but more was passed\n" },
    { calls_path, "org.busquill.Calls.Describe", { "1", "a", "2", "b" },
      "(\"(1, 'a', 2, 'b')\",)\n", surplus + "2 parameters but more was passed\n" },
    /* No introspection data, or none for this method or interface: all
     * types are inferred and no warning can appear. */
    { opaque_path, "org.busquill.Calls.DescribeText", { "42", "x" }, "(\"(42, 'x')\",)\n", "" },
    { calls_path, "org.busquill.Calls.DescribeHidden", { "42" }, "('(42,)',)\n", "" },
    { calls_path, "org.busquill.Elsewhere.DescribeText", { "42" }, "('(42,)',)\n", "" },
    /* Replies of other shapes. */
    { calls_path, "org.busquill.Calls.Void", {}, "()\n", "" },
    { calls_path, "org.busquill.Calls.Echo", { "['a', 'b']", "{'k': <1>}" },
      "(['a', 'b'], {'k': <1>})\n", "" },
    { calls_path, "org.busquill.Calls.Echo", { "@as []", "@a{sv} {}" }, "(@as [], @a{sv} {})\n", "" },
    /* The reply's characters that would break or hide the line are shown
     * escaped, as GVariant text. */
    { opaque_path, "org.busquill.Calls.Echo", { "'one\u2028two\u2029'", "'soft\u00ad\U000e0041'" },
      "('one\\u2028two\\u2029', 'soft\\u00ad\\U000e0041')\n", "" },
  };
  for (const body_case &c : cases)
    {
      run_result r = call (c.path, c.method, c.words);
      EXPECT_EQ (r.status, 0) << c.method << ": " << r.err;
      EXPECT_EQ (r.out, c.out) << c.method;
      EXPECT_EQ (r.err, c.err) << c.method;
    }
}

/* Each row is echoed by an object without introspection data, so every word
 * keeps the type its text gives it; the line must carry exactly what was
 * sent. */
TEST_F (Call, JsonCarriesEveryTypeExactly)
{
  struct json_case
  {
    std::vector<std::string> words;
    std::string json;
  };
  const json_case cases[] = {
    { { "true", "false" }, R"j({"type":"bb","data":[true,false]})j" },
    { { "byte 0", "byte 255", "int16 -32768", "int16 32767", "uint16 0", "uint16 65535" },
      R"j({"type":"yynnqq","data":[0,255,-32768,32767,0,65535]})j" },
    { { "int32 -2147483648", "2147483647", "uint32 4294967295", "handle 7" },
      R"j({"type":"iiuh","data":[-2147483648,2147483647,4294967295,7]})j" },
    /* Past a double's 53 bits: exact.  A t past 2^63-1 as its digits. */
    { { "int64 -9223372036854775808", "int64 9223372036854775807", "int64 9007199254740993" },
      R"j({"type":"xxx","data":[-9223372036854775808,9223372036854775807,9007199254740993]})j" },
    { { "uint64 0", "uint64 9223372036854775807", "uint64 9223372036854775808", "uint64 18446744073709551615" },
      R"j({"type":"tttt","data":[0,9223372036854775807,"9223372036854775808","18446744073709551615"]})j" },
    { { "0.1", "-0.0", "1.0", "1.7976931348623157e308", "2.2250738585072014e-308", "0.30000000000000004" },
      R"j({"type":"dddddd","data":[0.1,-0.0,1.0,1.7976931348623157e308,2.2250738585072014e-308,0.30000000000000004]})j" },
    { { "nan", "inf", "-inf" }, R"j({"type":"ddd","data":[null,null,null]})j" },
    /* Escapes read back as what was sent. */
    { { R"j('\u0001\u001f\t\n"\\/\u007f')j", R"j('é \u202e 日本')j", "''" },
      R"j({"type":"sss","data":["\u0001\u001f\t\n\"\\/\u007f","é \u202e 日本",""]})j" },
    { { "objectpath '/a/b'", "signature 'a{sv}'", "signature ''" },
      R"j({"type":"ogg","data":["/a/b","a{sv}",""]})j" },
    /* A variant carries its own type, in a variant too. */
    { { "<int32 5>", "<<'x'>>", "<@as []>" },
      R"j({"type":"vvv","data":[{"type":"i","data":5},{"type":"v","data":{"type":"s","data":"x"}},)j"
      R"j({"type":"as","data":[]}]})j" },
    { { "[byte 1, 2, 255]", "@ay []", "[[1, 2], @ai []]", "['a', 'b']", "(1, 'a', (true,))" },
      R"j({"type":"ayayaaias(is(b))","data":[[1,2,255],[],[[1,2],[]],["a","b"],[1,"a",[true]]]})j" },
    { { "[true, false]", "[int16 -1, 2]", "[uint64 18446744073709551615, 1]", "[nan, 1.5]", "[handle 3]" },
      R"j({"type":"abanatadah","data":[[true,false],[-1,2],["18446744073709551615",1],[null,1.5],[3]]})j" },
    /* Dictionaries: objects, in order, for string-like keys that differ... */
    { { "{'z': 1, 'a': 2}", "@a{ss} {}", "{objectpath '/a': 1}", "{signature 's': <1>}" },
      R"j({"type":"a{si}a{ss}a{oi}a{gv}","data":[{"z":1,"a":2},{},{"/a":1},{"s":{"type":"i","data":1}}]})j" },
    /* ...pairs for a repeated key and for other key types. */
    { { "{'k': 1, 'k': 2}", "{1: 'x', 2: 'y'}", "@a{is} {}", "{uint64 18446744073709551615: true}", "{1.5: nan}" },
      R"j({"type":"a{si}a{is}a{is}a{tb}a{dd}","data":[[["k",1],["k",2]],[[1,"x"],[2,"y"]],[],)j"
      R"j([["18446744073709551615",true]],[[1.5,null]]]})j" },
    { { "{'a': <{'b': <[{'c': <(uint64 1, [<'d'>])>}]>}>}" },
      R"j({"type":"a{sv}","data":[{"a":{"type":"a{sv}","data":{"b":{"type":"aa{sv}","data":[{"c":)j"
      R"j({"type":"(tav)","data":[1,[{"type":"s","data":"d"}]]}}]}}}}]})j" },
  };
  for (const json_case &c : cases)
    {
      std::vector<std::string> words{ "--json", "--" };
      words.insert (words.end (), c.words.begin (), c.words.end ());
      run_result r = call (opaque_path, "org.busquill.Calls.Echo", words);
      EXPECT_EQ (r.status, 0) << c.json << ": " << r.err;
      EXPECT_EQ (r.err, "") << c.json;
      ASSERT_FALSE (r.out.empty ()) << c.json;
      EXPECT_EQ (r.out.find ('\n'), r.out.size () - 1) << r.out;
      EXPECT_EQ (canonical_json (r.out.substr (0, r.out.size () - 1)), canonical_json (c.json));
    }

  /* UTF-8 whatever the locale: no conversion to the console's characters. */
  run_options c_locale;
  c_locale.environment = c_locale_environment;
  run_result r = call (opaque_path, "org.busquill.Calls.Echo", { "--json", "'é 日本'" }, c_locale);
  EXPECT_EQ (r.out, "{\"type\":\"s\",\"data\":[\"é 日本\"]}\n");
}

/* Byte for byte, where a reader's own rewriting would hide the fault:
 * doubles are JSON numbers after an exponent too, and strings escape, as
 * \uNNNN, what the text output escapes. */
TEST_F (Call, JsonIsStrictAndTerminalSafe)
{
  const std::pair<std::string, std::string> cases[] = {
    { "1e20", R"j({"type":"d","data":[1e+20]})j" },
    { "1e308", R"j({"type":"d","data":[1e+308]})j" },
    { "-1e100", R"j({"type":"d","data":[-1e+100]})j" },
    { "-0.0", R"j({"type":"d","data":[-0.0]})j" },
    { "0.1", R"j({"type":"d","data":[0.10000000000000001]})j" },
    { "9007199254740993.0", R"j({"type":"d","data":[9007199254740992.0]})j" },
    { "[1e20, 3.0]", R"j({"type":"ad","data":[[1e+20,3.0]]})j" },
    { "'\u001f\u009b\u202e\u2028 Get\u3164 \U000f0000 é'",
      R"j({"type":"s","data":["\u001f\u009b\u202e\u2028 Get\u3164 \udb80\udc00 é"]})j" },
  };
  for (const auto &[word, json] : cases)
    {
      run_result r = call (opaque_path, "org.busquill.Calls.Echo", { "--json", "--", word });
      EXPECT_EQ (r.status, 0) << word << ": " << r.err;
      EXPECT_EQ (r.out, json + "\n") << word;
    }
}

TEST_F (Call, JsonKeepsDiagnosticsOnStandardError)
{
  struct stream_case
  {
    std::string method;
    std::vector<std::string> words;
    int status;
    std::string out, err;
  };
  const stream_case cases[] = {
    { "org.busquill.Calls.Void", {}, 0, "{\"type\":\"\",\"data\":[]}\n", "" },
    { "org.busquill.Calls.DescribeNothing", { "7" }, 0, "{\"type\":\"s\",\"data\":[\"(7,)\"]}\n",
      "Warning: Introspection data indicates 0 parameters but more was passed\n" },
    { "org.busquill.Calls.Fail", {}, 1, "",
      "Error: GDBus.Error:org.busquill.Error.Failed: The method failed on purpose\n" },
    { "org.busquill.Calls.Reject", {}, 1, "",
      "Error: GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: Invalid arguments for this method\n"
      "(According to introspection data, you need to pass 's')\n" },
  };
  for (const stream_case &c : cases)
    {
      std::vector<std::string> words{ "--json" };
      words.insert (words.end (), c.words.begin (), c.words.end ());
      run_result r = call (calls_path, c.method, words);
      EXPECT_EQ (r.status, c.status) << c.method;
      EXPECT_EQ (r.out, c.out) << c.method;
      EXPECT_EQ (r.err, c.err) << c.method;
    }

  run_result help = run_busquill ({ "call", "--help" });
  EXPECT_NE (help.err.find ("\n  --json                    Print the reply as JSON\n"), std::string::npos) << help.err;
}

TEST_F (Call, ValidationInOrder)
{
  const std::string dest = target_name;
  struct validation_case
  {
    std::vector<std::string> args;
    std::string err;
  };
  const validation_case cases[] = {
    { {}, "Error: Destination is not specified\n" },
    { { "--object-path", "bad" }, "Error: Destination is not specified\n" },
    { { "--dest", "not a name", "--method", "x" }, "Error: not a name is not a valid bus name\n" },
    { { "--dest", dest }, "Error: Object path is not specified\n" },
    { { "--dest", ":1.999", "--object-path", "no/slash" }, "Error: no/slash is not a valid object path\n" },
    { { "--dest", dest, "--object-path", "/" }, "Error: Method name is not specified\n" },
    { { "--dest", dest, "--object-path", "/", "--method", "Method" },
      "Error: Method name “Method” is invalid\n" },
    { { "--dest", dest, "--object-path", "/", "--method", "a.b." }, "Error: Method name “a.b.” is invalid\n" },
    { { "--dest", dest, "--object-path", "/", "--method", ".Method" },
      "Error: Method name “.Method” is invalid\n" },
    { { "--dest", dest, "--object-path", "/", "--method", "1a.b.M" },
      "Error: Method name “1a.b.M” is invalid\n" },
    { { "--dest", dest, "--object-path", "/", "--method", "a.b.1M" },
      "Error: Method name “a.b.1M” is invalid\n" },
    { { "--dest", dest, "--object-path", calls_path, "--method", "org.busquill.Calls.DescribeCount", "abc" },
      "Error parsing parameter 1 of type “u”: unknown keyword:\n  abc\n  ^^^\n\n" },
  };
  for (const validation_case &c : cases)
    {
      std::vector<std::string> args{ "call", "--session" };
      args.insert (args.end (), c.args.begin (), c.args.end ());
      run_result r = run_busquill (args);
      EXPECT_EQ (r.status, 1) << c.err;
      EXPECT_EQ (r.out, "") << c.err;
      EXPECT_EQ (r.err, c.err);
    }

  /* The connection comes before every validation; bad options before it. */
  run_result r = run_busquill ({ "call", "--address", "unix:path=/nonexistent/busquill" });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err.rfind ("Error connecting: ", 0), 0u) << r.err;
  /* A bad option is named before the help; --help is no error. */
  const std::pair<const char *, std::string> bad_options[] = {
    { "--help", "" },
    { "--timeout=soon", "Error parsing options: Cannot parse integer value “soon” for --timeout\n" },
  };
  for (const auto &[bad, named] : bad_options)
    {
      r = run_busquill ({ "call", "--session", bad });
      EXPECT_EQ (r.status, 1) << bad;
      EXPECT_EQ (r.err.rfind (named + "Usage:\n  busquill call [OPTION…]\n\nInvoke a method on a remote object.\n", 0), 0u)
          << r.err;
      EXPECT_NE (r.err.find ("Connection Endpoint Options:\n"), std::string::npos);
    }
}

TEST_F (Call, RemoteErrorsAndTheInvalidArgsHint)
{
  const std::string invalid = "Error: GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: Invalid arguments for this method\n";
  struct error_case
  {
    const char *path;
    std::string method;
    std::vector<std::string> words;
    std::string err;
  };
  const std::string hint = "(According to introspection data, you need to pass ";
  const std::string surplus = "Warning: Introspection data indicates 0 parameters but more was passed\n";
  const error_case cases[] = {
    { calls_path, "org.busquill.Calls.Reject", {}, invalid + hint + "'s')\n" },
    { calls_path, "org.busquill.Calls.RejectPair", {}, invalid + hint + "'su')\n" },
    { calls_path, "org.busquill.Calls.RejectPair", { "a" }, invalid + hint + "'su')\n" },
    { calls_path, "org.busquill.Calls.RejectNothing", { "1" }, surplus + invalid + hint + "no arguments)\n" },
    /* The body had the declared signature: the service refused a value,
     * and the hint would only mislead. */
    { calls_path, "org.busquill.Calls.Reject", { "bogus" }, invalid },
    { calls_path, "org.busquill.Calls.RejectPair", { "bogus", "7" }, invalid },
    { calls_path, "org.busquill.Calls.RejectNothing", {}, invalid },
    /* A declared signature that is not one type cannot be shown right. */
    { calls_path, "org.busquill.Calls.RejectMixed", {}, invalid },
    { opaque_path, "org.busquill.Calls.Reject", {}, invalid },
    { calls_path, "org.busquill.Calls.Fail", {}, "Error: GDBus.Error:org.busquill.Error.Failed: The method failed on purpose\n" },
    /* What the peer says is not sent to the terminal as it stands. */
    { calls_path, "org.busquill.Calls.Hostile", {}, "Error: GDBus.Error:org.busquill.Error.Hostile: red \\u001b[31mtext\\u0007\n" },
  };
  for (const error_case &c : cases)
    {
      run_result r = call (c.path, c.method, c.words);
      EXPECT_EQ (r.status, 1) << c.method;
      EXPECT_EQ (r.out, "") << c.method;
      EXPECT_EQ (r.err, c.err) << c.method;
    }

  run_result r = run_busquill ({ "call", "--session", "--dest", "org.busquill.Nobody", "--object-path", "/",
                                 "--method", "a.b.C" });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err.rfind ("Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: ", 0), 0u) << r.err;
}

/* No peer sees the time-out of a call, so a preloaded probe reports what
 * reaches GIO. */
run_options call_probe_options ()
{
  run_options probed;
  std::string asan = g_getenv ("ASAN_OPTIONS") ? g_getenv ("ASAN_OPTIONS") : "";
  probed.environment = { { "LD_PRELOAD", CALL_PROBE_LIBRARY },
                         /* A sanitizer build wants its runtime loaded first. */
                         { "ASAN_OPTIONS", asan + (asan.empty () ? "" : ":") + "verify_asan_link_order=0" } };
  return probed;
}

/* The probe's lines in what a run printed on standard error. */
std::string probe_lines (const std::string &err)
{
  std::string lines;
  for (const std::string &line : split_lines (err))
    if (line.rfind ("probe: ", 0) == 0)
      lines += line + "\n";
  return lines;
}

TEST_F (Call, TimeoutAndFlagsReachGio)
{
  const run_options probed = call_probe_options ();
  struct timeout_case
  {
    std::vector<std::string> options;
    std::string call_line;
  };
  const std::string void_call = "probe: org.busquill.Calls.Void ";
  const timeout_case cases[] = {
    { {}, void_call + "timeout=-1 flags=0\n" },
    { { "--timeout", "-1" }, void_call + "timeout=-1 flags=0\n" },
    { { "--timeout", "5" }, void_call + "timeout=5000 flags=0\n" },
    { { "--timeout", "0" }, void_call + "timeout=0 flags=0\n" },
    { { "--timeout=2147483" }, void_call + "timeout=2147483000 flags=0\n" },
    /* The largest time-out: GIO takes G_MAXINT itself for "none at all". */
    { { "--timeout=2147484" }, void_call + "timeout=2147483646 flags=0\n" },
    { { "-t", "2147483647" }, void_call + "timeout=2147483646 flags=0\n" },
    { { "--interactive", "--timeout", "1" }, void_call + "timeout=1000 flags=2\n" },
  };
  for (const timeout_case &c : cases)
    {
      std::vector<std::string> args{ "call", "--session", "--dest", target_name, "--object-path", calls_path,
                                     "--method", "org.busquill.Calls.Void" };
      args.insert (args.end (), c.options.begin (), c.options.end ());
      run_result r = run_busquill (args, probed);
      /* Without words there is nothing to introspect for. */
      EXPECT_EQ (probe_lines (r.err), c.call_line) << r.err;
    }

  /* GIO takes no other negative time-out: refused before anything is sent. */
  run_result r = run_busquill ({ "call", "--session", "--dest", target_name, "--object-path", calls_path,
                                 "--method", "org.busquill.Calls.Void", "--timeout", "-7" },
                               probed);
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.out, "");
  EXPECT_EQ (r.err, "Error: -7 is not a valid timeout\n");
}

/* Introspect comes before a call with words, after a call without words
 * only when it answers InvalidArgs (for the hint), and never waits longer
 * than a shorter --timeout; it has no call flags. */
TEST_F (Call, IntrospectOnlyWhereTheTypesAreNeeded)
{
  const run_options probed = call_probe_options ();
  struct introspect_case
  {
    std::string member;
    std::vector<std::string> words;
    std::string introspect_before, call_timeout, introspect_after;
  };
  const introspect_case cases[] = {
    { "DescribeCount", { "42" }, "3000", "-1", "" },
    { "DescribeCount", { "--timeout", "1", "--interactive", "42" }, "1000", "1000", "" },
    { "DescribeCount", { "--timeout", "2", "42" }, "2000", "2000", "" },
    { "DescribeCount", { "--timeout", "3", "42" }, "3000", "3000", "" },
    { "DescribeCount", { "--timeout", "5", "42" }, "3000", "5000", "" },
    { "DescribeCount", { "--timeout", "0", "42" }, "3000", "0", "" },
    /* A lone "--" is no word. */
    { "Void", { "--" }, "", "-1", "" },
    { "Reject", {}, "", "-1", "3000" },
    { "Reject", { "--timeout", "1" }, "", "1000", "1000" },
    { "Reject", { "x" }, "3000", "-1", "" },
    { "Fail", {}, "", "-1", "" },
  };
  for (const introspect_case &c : cases)
    {
      run_result r = call (calls_path, "org.busquill.Calls." + c.member, c.words, probed);
      const std::string introspect = "probe: org.freedesktop.DBus.Introspectable.Introspect timeout=";
      std::string expected;
      if (!c.introspect_before.empty ())
        expected += introspect + c.introspect_before + " flags=0\n";
      const bool interactive = std::find (c.words.begin (), c.words.end (), "--interactive") != c.words.end ();
      expected += "probe: org.busquill.Calls." + c.member + " timeout=" + c.call_timeout
                  + (interactive ? " flags=2\n" : " flags=0\n");
      if (!c.introspect_after.empty ())
        expected += introspect + c.introspect_after + " flags=0\n";
      EXPECT_EQ (probe_lines (r.err), expected) << c.member << ": " << r.err;
    }
}

/* An object whose Introspect never answers: a call without words does not
 * wait for it, and with a short --timeout a call with words waits for it
 * no longer than that, then sends its words with their inferred types. */
TEST_F (Call, StalledIntrospect)
{
  const char stalled_path[] = "/org/busquill/Calls/StalledIntrospect";
  auto introspect_calls = [] { return introspect_call_count (client.get (), target_name); };

  const gsize before = introspect_calls ();
  run_result r = call (stalled_path, "org.busquill.Calls.Void", {});
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.out, "()\n");
  EXPECT_EQ (introspect_calls (), before);

  /* The declared uint32 is not known in time: 42 goes as an int32. */
  r = call (stalled_path, "org.busquill.Calls.DescribeCount", { "--timeout", "1", "42" });
  EXPECT_FALSE (r.timed_out);
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.out, "('(42,)',)\n");
  EXPECT_EQ (r.err, "");

  /* The hint needs the data: without it, only the error. */
  r = call (stalled_path, "org.busquill.Calls.Reject", { "--timeout", "1" });
  EXPECT_FALSE (r.timed_out);
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err, "Error: GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: Invalid arguments for this method\n");
  EXPECT_EQ (introspect_calls (), before + 2);
}

TEST_F (Call, TimeoutEndsTheWait)
{
  /* Five seconds, not five milliseconds: a reply after one second comes in time. */
  run_result r = call (calls_path, "org.busquill.Calls.Sleep", { "--timeout", "5", "1000" });
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.out, "()\n");

  r = call (calls_path, "org.busquill.Calls.NeverReply", { "--timeout", "1" });
  EXPECT_FALSE (r.timed_out);
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err, "Error: Timeout was reached\n");
}

TEST_F (Call, Completion)
{
  const std::string base = "busquill call --session ";
  const std::string with_dest = base + "--dest " + target_name + " ";
  const std::string with_path = with_dest + "--object-path " + calls_path + " ";
  const std::string methods =
      "org.busquill.Calls.Describe \norg.busquill.Calls.DescribeText \norg.busquill.Calls.DescribeCount \n"
      "org.busquill.Calls.DescribeNothing \norg.busquill.Calls.DescribeMixed \norg.busquill.Calls.Echo \n"
      "org.busquill.Calls.Void \norg.busquill.Calls.Reject \norg.busquill.Calls.RejectPair \n"
      "org.busquill.Calls.RejectNothing \norg.busquill.Calls.RejectMixed \norg.busquill.Calls.Fail \n"
      "org.busquill.Calls.Hostile \norg.busquill.Calls.NeverReply \norg.busquill.Calls.Sleep \n";
  struct completion_case
  {
    std::string line;
    std::string out;
  };
  const completion_case cases[] = {
    { "busquill call --dest ", "--system \n--session \n--address \n" },
    { base, "--dest \n" },
    { base + "--object-path /x --method a.b.C ", "--dest \n" },
    { with_dest, "--object-path \n" },
    { with_dest + "--object-path ", "/ \n" },
    { with_path, "--method \n" },
    { with_path + "--method ", methods },
    { with_path + "--method org.busquill.Calls.D", methods },
    { with_path + "--method org.busquill.Calls.Void ", "" },
    { with_path + "--method org.busquill.Calls.Void --bogus 42 ", "" },
    /* A method that never answers is not called. */
    { with_path + "--method org.busquill.Calls.NeverReply 1 2 ", "" },
    /* Not split: a value without a dot just ends the run. */
    { with_path + "--method Void ", "" },
  };
  for (const completion_case &c : cases)
    {
      run_result r = complete (c.line);
      EXPECT_FALSE (r.timed_out) << c.line;
      EXPECT_EQ (r.status, 0) << c.line;
      EXPECT_EQ (r.out, c.out) << c.line;
      EXPECT_EQ (r.err, "") << c.line;
    }

  /* Bus names: well-known ones after "--dest", unique ones too when the
   * value being typed begins with ':'. */
  run_result names = complete (base + "--dest ");
  EXPECT_NE (names.out.find (std::string (target_name) + " \n"), std::string::npos) << names.out;
  EXPECT_EQ (names.out.find (':'), std::string::npos) << names.out;
  run_result unique = complete (base + "--dest :");
  EXPECT_NE (unique.out.find (service->unique_name () + " \n"), std::string::npos) << unique.out;
  EXPECT_NE (unique.out.find (std::string (target_name) + " \n"), std::string::npos) << unique.out;
  run_result well_known = complete (base + "--dest org.busq");
  EXPECT_EQ (well_known.out, names.out);
}

}  // namespace
