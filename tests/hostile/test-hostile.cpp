/* What busquill does against hostile and dead peers: huge and endless
 * introspection data, badly named children, data shaped to trip GIO's
 * parser, peers that never answer, text that would drive the terminal,
 * a bus that goes away, and an owner that keeps dropping its name. */
#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const char hostile_name[] = "org.busquill.Hostile";
const std::string root = "/org/busquill/Hostile";

class HostilePeer : public service_suite<HostilePeer>
{
public:
  static std::vector<std::string> service_names () { return { hostile_name }; }
};

std::vector<std::string> introspect_args (const std::string &object, bool recurse = false)
{
  std::vector<std::string> args = { "introspect", "--session", "--dest", hostile_name,
                                    "--object-path", root + object };
  if (recurse)
    args.push_back ("--recurse");
  return args;
}

/* Completes line with the cursor at its end. */
run_result complete (const std::string &line)
{
  return run_busquill ({ "complete", line, std::to_string (line.size ()) });
}

std::string member_line (const std::string &object)
{
  return std::string ("busquill call --session --dest ") + hostile_name + " --object-path "
         + root + object + " --method ";
}

std::string path_line (const std::string &object)
{
  return std::string ("busquill call --session --dest ") + hostile_name + " --object-path "
         + root + object + "/";
}

std::size_t count (const std::string &text, const std::string &part)
{
  std::size_t n = 0;
  for (std::size_t at = text.find (part); at != std::string::npos; at = text.find (part, at + 1))
    n++;
  return n;
}

/* What the peer answers to Introspect, asked directly. */
std::string introspection_text (const std::string &object)
{
  g_ref<GDBusConnection> connection = connect_test_client (bus_environment::session ().address ());
  g_unique<GError> error;
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_sync (
      connection.get (), hostile_name, (root + object).c_str (), "org.freedesktop.DBus.Introspectable",
      "Introspect", nullptr, G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, out_ptr (error)));
  std::string text;
  if (!reply)
    ADD_FAILURE () << error->message;
  else
    {
      const char *xml = nullptr;
      g_variant_get (reply.get (), "(&s)", &xml);
      text = xml;
    }
  return text;
}

/* True when text holds no C0 control but the line feed, no DEL and no C1
 * control, once our own colour sequences are taken out. */
bool terminal_safe_text (std::string text, std::string *offending = nullptr)
{
  for (const char *colour : { "\x1b[0m", "\x1b[33m", "\x1b[4m", "\x1b[34m", "\x1b[32m", "\x1b[35m" })
    for (std::size_t at; (at = text.find (colour)) != std::string::npos;)
      text.erase (at, std::string (colour).size ());
  for (std::size_t i = 0; i < text.size (); i++)
    {
      unsigned char c = text[i];
      bool c1 = c == 0xc2 && i + 1 < text.size () && (unsigned char) text[i + 1] >= 0x80
                && (unsigned char) text[i + 1] <= 0x9f;
      if ((c < 0x20 && c != '\n' && c != '\r') || c == 0x7f || c1)
        {
          if (offending != nullptr)
            *offending = text.substr (i > 20 ? i - 20 : 0, 40);
          return false;
        }
    }
  return true;
}

TEST_F (HostilePeer, TenMebibyteIntrospectReply)
{
  std::string served = introspection_text ("/Huge");
  ASSERT_GE (served.size (), 10u * 1024 * 1024);

  run_result xml = run_busquill ({ "introspect", "--session", "--dest", hostile_name,
                                   "--object-path", root + "/Huge", "--xml" });
  EXPECT_EQ (xml.status, 0) << xml.err;
  EXPECT_FALSE (xml.timed_out);
  EXPECT_TRUE (xml.out == served) << "--xml gave " << xml.out.size () << " bytes of "
                                  << served.size ();

  run_result outline = run_busquill (introspect_args ("/Huge"));
  EXPECT_EQ (outline.status, 0) << outline.err;
  EXPECT_EQ (count (outline.out, "(in  s text,\n"), 65536u);
  EXPECT_NE (outline.out.find ("      Method65535(in  s text,\n"
                               "                  out s padding_padding_padding);\n"),
             std::string::npos);

  run_result members = complete (member_line ("/Huge"));
  EXPECT_EQ (members.status, 0);
  EXPECT_EQ (split_lines (members.out).size (), 65536u);
  EXPECT_EQ (members.err, "");
}

TEST_F (HostilePeer, TreesThatNeverEndStopAtTheDepthLimitWithOneNote)
{
  const char note[] = "Warning: not descending below ";
  for (const char *object : { "/Endless", "/Loop" })
    {
      run_result outline = run_busquill (introspect_args (object, true));
      EXPECT_FALSE (outline.timed_out) << object;
      EXPECT_EQ (outline.status, 0) << object << ": " << outline.err;
      /* The loop ends at once: its path is not fetched a second time. */
      EXPECT_EQ (count (outline.err, note), std::string (object) == "/Loop" ? 0u : 1u)
          << object << ": " << outline.err;
      EXPECT_EQ (outline.out.compare (0, 5, "node "), 0) << object;
      EXPECT_EQ (outline.out.substr (outline.out.size () - 3), "};\n") << object;
    }

  /* The path lister walks the endless tree down to the limit; the loop's
   * absolute child gives no path below it. */
  run_result endless = complete (path_line ("/Endless"));
  EXPECT_FALSE (endless.timed_out);
  EXPECT_EQ (endless.status, 0);
  EXPECT_EQ (count (endless.err, note), 1u) << endless.err;
  std::vector<std::string> paths = split_lines (endless.out);
  ASSERT_FALSE (paths.empty ());
  EXPECT_EQ (paths.front (), root + "/Endless ");
  int deepest = 0;
  for (const std::string &path : paths)
    deepest = std::max (deepest, (int) std::count (path.begin (), path.end (), '/'));
  EXPECT_EQ (deepest, 64);

  run_result loop = complete (path_line ("/Loop"));
  EXPECT_EQ (loop.status, 0);
  EXPECT_EQ (loop.out, root + "/Loop \n");
  EXPECT_EQ (loop.err, "Error: " + root + "/Loop/" + root + "/Loop is not a valid object path\n");
}

TEST_F (HostilePeer, ChildrenNamedOutsideTheirParent)
{
  const std::string names = root + "/Names";

  /* Without recursion the children are shown as the parent names them. */
  run_result flat = run_busquill (introspect_args ("/Names"));
  EXPECT_EQ (flat.status, 0) << flat.err;
  for (const char *child : { "..", ".", "a/b", "/elsewhere", "Child" })
    EXPECT_NE (flat.out.find (std::string ("  node ") + child + " {\n  };\n"), std::string::npos)
        << child << " in\n" << flat.out;

  /* With recursion only children inside the parent are fetched: the
   * absolute paths outside it are skipped with the note, names that give
   * no object path are shown from the parent's data, and a relative name
   * of two elements is fetched below the parent. */
  run_result deep = run_busquill (introspect_args ("/Names", true));
  EXPECT_EQ (deep.status, 0) << deep.err;
  EXPECT_EQ (deep.err, "");
  for (const char *outside : { "/elsewhere", "/org/busquill" })
    EXPECT_NE (deep.out.find (std::string ("Skipping path ") + outside
                              + " that is not enclosed by parent " + names + "\n"),
               std::string::npos)
        << outside;
  EXPECT_NE (deep.out.find ("interface org.busquill.Inside {"), std::string::npos);
  EXPECT_NE (deep.out.find ("interface org.busquill.Child {"), std::string::npos);
  EXPECT_NE (deep.out.find ("  node " + names + "/a/b {\n    interface org.busquill.Slashed {"),
             std::string::npos)
      << deep.out;
  for (const char *shown : { "..", "." })
    EXPECT_NE (deep.out.find (std::string ("  node ") + shown + " {\n  };\n"), std::string::npos)
        << shown << " in\n" << deep.out;

  /* The path lister offers nothing outside the parent; children that make
   * no object path are reported. */
  run_result listed = complete (path_line ("/Names"));
  EXPECT_EQ (listed.status, 0);
  for (const std::string &line : split_lines (listed.out))
    EXPECT_EQ (line.compare (0, names.size (), names), 0) << line;
  EXPECT_NE (listed.out.find (names + "/Child \n"), std::string::npos);
  for (const std::string &bad : { names + "/..", names + "/.", names + "/", names + "//elsewhere" })
    EXPECT_NE (listed.err.find ("Error: " + bad + " is not a valid object path\n"), std::string::npos)
        << bad << " in " << listed.err;
}

TEST_F (HostilePeer, DataThatTripsGiosParserIsRejected)
{
  struct trap_case
  {
    const char *object;
    const char *message;
  } cases[] = {
    /* GIO's parser crashes on the first and misreads the second. */
    { "/NodeInMethod", "an <interface> inside another <interface> must come before its methods" },
    { "/MembersTaken", "an <interface> inside another <interface> must come before its methods" },
    /* GIO's parser takes seconds over this, quadratic in the depth. */
    { "/Deep", "elements are nested more than 256 levels deep" },
  };
  for (const trap_case &c : cases)
    {
      run_result members = complete (member_line (c.object));
      EXPECT_FALSE (members.timed_out) << c.object;
      EXPECT_EQ (members.status, 0) << c.object;
      EXPECT_EQ (members.out, "") << c.object;
      EXPECT_EQ (members.err.rfind ("Error parsing introspection XML: ", 0), 0u) << members.err;
      EXPECT_NE (members.err.find (c.message), std::string::npos) << members.err;

      /* call goes on without the types the data would give. */
      run_result call = run_busquill ({ "call", "--session", "--dest", hostile_name,
                                        "--object-path", root + c.object, "--method",
                                        "org.busquill.Trap.Echo", "7" });
      EXPECT_FALSE (call.timed_out) << c.object;
      EXPECT_EQ (call.status, 0) << c.object << ": " << call.err;
      EXPECT_EQ (call.out, "(7,)\n") << c.object;
    }
}

TEST_F (HostilePeer, DataThatGiosParserReadsRightlyIsUsed)
{
  /* A node inside an interface: the listers see the members, and call
   * sends the declared string. */
  run_result members = complete (member_line ("/NodeInInterface"));
  EXPECT_EQ (members.status, 0);
  EXPECT_EQ (members.out, "org.busquill.Trap.Echo \n");
  EXPECT_EQ (members.err, "");

  run_result paths = complete (path_line ("/NodeInInterface"));
  EXPECT_EQ (paths.out, root + "/NodeInInterface \n" + root + "/NodeInInterface/x \n");
  EXPECT_EQ (paths.err, "");

  run_result call = run_busquill ({ "call", "--session", "--dest", hostile_name, "--object-path",
                                    root + "/NodeInInterface", "--method", "org.busquill.Trap.Echo", "42" });
  EXPECT_EQ (call.status, 0) << call.err;
  EXPECT_EQ (call.out, "('42',)\n");

  run_result outline = run_busquill (introspect_args ("/NodeInInterface"));
  EXPECT_EQ (outline.status, 0) << outline.err;
  EXPECT_NE (outline.out.find ("      Echo(in  s arg_0,\n"), std::string::npos) << outline.out;
  EXPECT_NE (outline.out.find ("\n  node x {\n  };\n"), std::string::npos) << outline.out;
}

TEST_F (HostilePeer, IntrospectRejectsDataThatTripsGiosParser)
{
  for (const char *object : { "/NodeInMethod", "/MembersTaken", "/Deep" })
    {
      run_result r = run_busquill (introspect_args (object));
      EXPECT_FALSE (r.timed_out) << object;
      EXPECT_EQ (r.status, 1) << object;
      EXPECT_EQ (r.out, "") << object;
      EXPECT_EQ (r.err.rfind ("Error parsing introspection XML: ", 0), 0u) << r.err;
    }
  /* GIO's message quotes the peer's attribute value. */
  run_result access = run_busquill (introspect_args ("/BadAccess"));
  EXPECT_EQ (access.status, 1);
  EXPECT_NE (access.err.find ("read\\u001b[2J"), std::string::npos) << access.err;
  EXPECT_TRUE (terminal_safe_text (access.err)) << access.err;
}

TEST_F (HostilePeer, PeerThatNeverAnswersTimesOut)
{
  const std::string timeout = "Error: Timeout was reached\n";

  /* The fixed 3000 ms of Introspect: introspect fails, the listers report
   * it, call goes on without types. */
  run_result outline = run_busquill (introspect_args ("/Silent"));
  EXPECT_FALSE (outline.timed_out);
  EXPECT_EQ (outline.status, 1);
  EXPECT_EQ (outline.out, "");
  EXPECT_EQ (outline.err, timeout);

  run_result members = complete (member_line ("/Silent"));
  EXPECT_FALSE (members.timed_out);
  EXPECT_EQ (members.status, 0);
  EXPECT_EQ (members.out, "");
  EXPECT_EQ (members.err, timeout);

  std::vector<std::string> call = { "call", "--session", "--dest", hostile_name, "--object-path",
                                    root + "/Silent", "--method" };
  std::vector<std::string> echo = call;
  echo.insert (echo.end (), { "org.busquill.Any.Echo", "hello" });
  run_result echoed = run_busquill (echo);
  EXPECT_FALSE (echoed.timed_out);
  EXPECT_EQ (echoed.status, 0) << echoed.err;
  EXPECT_EQ (echoed.out, "('hello',)\n");

  /* --timeout bounds the method call itself. */
  for (const std::string &object : { root + "/Silent", root + "/Names" })
    {
      std::vector<std::string> never = { "call", "--session", "--dest", hostile_name,
                                         "--object-path", object, "--method",
                                         "org.busquill.Any.NeverReply", "--timeout", "1" };
      run_result r = run_busquill (never);
      EXPECT_FALSE (r.timed_out) << object;
      EXPECT_EQ (r.status, 1) << object;
      EXPECT_EQ (r.out, "") << object;
      EXPECT_EQ (r.err, timeout) << object;
    }
}

TEST_F (HostilePeer, ControlCharactersNeverReachTheTerminal)
{
  /* The outline shows them escaped, with and without colours. */
  run_result plain = run_busquill (introspect_args ("/Escapes"));
  EXPECT_EQ (plain.status, 0) << plain.err;
  std::string offending;
  EXPECT_TRUE (terminal_safe_text (plain.out, &offending)) << offending;
  for (const char *shown : {
           "@org.busquill.Title\\u001b]0;owned\\u0007(\"clear\\u001b[2Jscreen\")",
           "interface org.busquill.\\u001b[31mRed {",
           "@org.busquill.Note(\"csi\\u009b7mraw\\u009b1mdel\\u007f\")",
           "Paint\\u001b[41m(in  s colour\\u001b[0m,",
           "out s\\u009b result);",
           "Blink\\u001b[5m(i rate);",
           "readonly s Title\\u001b]2;x\\u0007 = 'value \\u001b[7m';",
           "node child\\u001b[8m {\n",
       })
    EXPECT_NE (plain.out.find (shown), std::string::npos) << shown << " in\n" << plain.out;

  run_options terminal;
  terminal.terminal = true;
  run_result coloured = run_busquill (introspect_args ("/Escapes"), terminal);
  EXPECT_EQ (coloured.status, 0);
  EXPECT_NE (coloured.out.find ("\x1b[33m"), std::string::npos) << "no colours on a terminal";
  EXPECT_TRUE (terminal_safe_text (coloured.out, &offending)) << offending;

  /* --xml stays byte for byte. */
  run_result xml = run_busquill ({ "introspect", "--session", "--dest", hostile_name,
                                   "--object-path", root + "/Escapes", "--xml" });
  EXPECT_EQ (xml.status, 0);
  EXPECT_EQ (xml.out, introspection_text ("/Escapes"));

  /* The candidates, and the lister's errors that quote a child's name. */
  run_result methods = complete (member_line ("/Escapes"));
  EXPECT_EQ (methods.out, "org.busquill.\\u001b[31mRed.Paint\\u001b[41m \n");
  run_result signals = complete (std::string ("busquill emit --session --dest ") + hostile_name
                                 + " --object-path " + root + "/Escapes --signal ");
  EXPECT_EQ (signals.out, "org.busquill.\\u001b[31mRed.Blink\\u001b[5m \n");
  run_result paths = complete (path_line ("/Escapes"));
  EXPECT_EQ (paths.out, root + "/Escapes \n");
  EXPECT_NE (paths.err.find ("Error: " + root + "/Escapes/child\\u001b[8m is not a valid object path\n"),
             std::string::npos)
      << paths.err;
  for (const run_result *r : { &methods, &signals, &paths })
    {
      EXPECT_TRUE (terminal_safe_text (r->out, &offending)) << offending;
      EXPECT_TRUE (terminal_safe_text (r->err, &offending)) << offending;
    }

  /* GIO's parse error quotes the peer's attribute value. */
  run_result access = complete (member_line ("/BadAccess"));
  EXPECT_NE (access.err.find ("read\\u001b[2J"), std::string::npos) << access.err;
  EXPECT_TRUE (terminal_safe_text (access.err, &offending)) << offending;
}

/* The direction controls, zero-width and other format characters and the
 * line and paragraph separators, as UTF-8, that terminal_safe escapes. */
bool holds_invisible_character (const std::string &text, std::string *offending)
{
  for (const char *character : { "\u061c", "\u200b", "\u200c", "\u200d", "\u200e", "\u200f",
                                 "\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2060",
                                 "\u2066", "\u2067", "\u2068", "\u2069", "\ufeff", "\u00ad",
                                 "\u180e", "\ufff9", "\ufffb", "\u206a", "\u206f", "\U000e0041",
                                 "\U000e0001", "\U000e007f", "\u2028", "\u2029" })
    if (std::size_t at = text.find (character); at != std::string::npos)
      {
        *offending = text.substr (at > 20 ? at - 20 : 0, 40);
        return true;
      }
  return false;
}

TEST_F (HostilePeer, PeerErrorMessagesKeepTheirLineBreaks)
{
  /* A traceback keeps its lines and tabs; a carriage return, an escape
   * sequence and a line separator in it stay escaped. */
  run_result r = run_busquill ({ "call", "--session", "--dest", hostile_name, "--object-path",
                                 root + "/Names", "--method", "org.busquill.Any.FailWith",
                                 "'org.busquill.Error.Traceback'",
                                 "'Traceback (most recent call last):\\n\\tFile \"x.py\"\\n"
                                 "ValueError: bad\\r\\u001b[2J\\u2028\\n'" });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.out, "");
  EXPECT_EQ (r.err, "Error: GDBus.Error:org.busquill.Error.Traceback: Traceback (most recent call last):\n"
                    "\tFile \"x.py\"\n"
                    "ValueError: bad\\u000d\\u001b[2J\\u2028\n\n");
}

TEST_F (HostilePeer, DirectionAndZeroWidthCharactersAreShownEscaped)
{
  std::string offending;
  run_result outline = run_busquill (introspect_args ("/Invisible"));
  EXPECT_EQ (outline.status, 0) << outline.err;
  EXPECT_EQ (outline.err, "");
  EXPECT_FALSE (holds_invisible_character (outline.out, &offending)) << offending;
  for (const char *shown : {
           "@org.busquill.Note(\"report\\u202efdp.exe\\u202c\")",
           "interface org.busquill.Hidden\\u200bName {",
           "Pay\\u2066\\u2069\\u200d();",
           "Flip\\ufeff\\u061c\\u200e\\u200f\\u202a\\u2060\\u200c();",
           "@org.busquill.Soft\\u00ad\\u180e(\"ok\\ufff9\\ufffb\\u206a\\u206f\")",
           "@org.busquill.Tag(\"org.example\\U000e0041\\U000e0001\\U000e007f\")",
           "@org.busquill.Lines(\"one\\u2028two\\u2029\")",
           "readonly s Label\\u2067 = 'ok\\u2028';",
           "node child\\u202d {",
       })
    EXPECT_NE (outline.out.find (shown), std::string::npos) << shown << " in\n" << outline.out;

  run_result methods = complete (member_line ("/Invisible"));
  EXPECT_EQ (methods.out, "org.busquill.Hidden\\u200bName.Pay\\u2066\\u2069\\u200d \n");
  EXPECT_EQ (methods.err, "");
  run_result signals = complete (std::string ("busquill emit --session --dest ") + hostile_name
                                 + " --object-path " + root + "/Invisible --signal ");
  EXPECT_EQ (signals.out,
             "org.busquill.Hidden\\u200bName.Flip\\ufeff\\u061c\\u200e\\u200f\\u202a\\u2060\\u200c \n");
  run_result paths = complete (path_line ("/Invisible"));
  EXPECT_NE (paths.err.find ("Error: " + root + "/Invisible/child\\u202d is not a valid object path\n"),
             std::string::npos)
      << paths.err;
  for (const run_result *r : { &methods, &signals, &paths })
    {
      EXPECT_FALSE (holds_invisible_character (r->out, &offending)) << offending;
      EXPECT_FALSE (holds_invisible_character (r->err, &offending)) << offending;
    }
}

/* Names are escaped wider than values: what a terminal shows as nothing
 * cannot pass in a name, while inside the value's string an emoji's
 * variation selector, a private-use glyph and a Hangul filler are text. */
TEST_F (HostilePeer, CodePointsShownAsNothingAreEscapedInNames)
{
  run_result outline = run_busquill (introspect_args ("/Blank"));
  EXPECT_EQ (outline.status, 0) << outline.err;
  EXPECT_EQ (outline.err, "");
  for (const char *shown : {
           "interface org.busquill.Blank\\u3164 {",
           "@org.busquill.Filler\\u115f\\u1160(\"x\\uffa0\")",
           "Get\\u3164(in  s key\\u034f);",
           "Pick\\ufe0f\\U000e0100\\u17b4\\u180b();",
           "Mark\\ue000\\U000f0000\\u0378\\ufdd0();",
           "readonly s Mood\\ufe00 = '\u2764\ufe0f \ue000 Get\u3164';",
           "node leaf\\u3164 {",
       })
    EXPECT_NE (outline.out.find (shown), std::string::npos) << shown << " in\n" << outline.out;

  run_result methods = complete (member_line ("/Blank"));
  EXPECT_EQ (methods.out, "org.busquill.Blank\\u3164.Get\\u3164 \n"
                          "org.busquill.Blank\\u3164.Pick\\ufe0f\\U000e0100\\u17b4\\u180b \n");
  EXPECT_EQ (methods.err, "");
  run_result paths = complete (path_line ("/Blank"));
  EXPECT_NE (paths.err.find ("Error: " + root + "/Blank/leaf\\u3164 is not a valid object path\n"), std::string::npos)
      << paths.err;
}

TEST (ParameterWords, StringsThatAreNotUtf8FailCleanly)
{
  /* GLib's parser would give no error for these, after a critical warning
   * of its own: the word is refused with the one message, with no warning
   * even where criticals are fatal, and nothing is sent. */
  struct word_case
  {
    std::string word;
    std::string err;
  };
  const word_case cases[] = {
    { "a\xff" "b", "Error parsing parameter 1: text is not valid UTF-8:\n  a\\xffb\n   ^^^^ \n\n" },
    { "['\xc9']", "Error parsing parameter 1: string is not valid UTF-8:\n  ['\\xc9']\n    ^^^^  \n\n" },
    { "\"\\ud800\"",
      "Error parsing parameter 1: invalid 4-character unicode escape:\n  \"\\ud800\"\n     ^^^^ \n\n" },
    { "'\\U00110000'",
      "Error parsing parameter 1: invalid 8-character unicode escape:\n  '\\U00110000'\n     ^^^^^^^^ \n\n" },
    /* Bare, it fails as a word, and its quoted retry as a string. */
    { "\\ud800", "Error parsing parameter 1: expected value:\n  \\ud800\n  ^     \n\n" },
  };
  run_options fatal_criticals;
  fatal_criticals.environment = { { "G_DEBUG", "fatal-criticals" } };
  for (const word_case &c : cases)
    {
      run_result emitted = run_busquill ({ "emit", "--session", "--object-path", "/a", "--signal",
                                           "org.busquill.Test.Signal", c.word },
                                         fatal_criticals);
      EXPECT_EQ (emitted.status, 1) << c.word;
      EXPECT_EQ (emitted.out, "") << c.word;
      EXPECT_EQ (emitted.err, c.err) << c.word;

      run_result called = run_busquill ({ "call", "--session", "--dest", hostile_name,
                                          "--object-path", root + "/Escapes", "--method",
                                          "org.busquill.Test.Echo", c.word },
                                        fatal_criticals);
      EXPECT_EQ (called.status, 1) << c.word;
      EXPECT_EQ (called.out, "") << c.word;
      EXPECT_EQ (called.err, c.err) << c.word;
    }
}

TEST (BusGoingAway, MonitorAndWaitEndWithAMessage)
{
  test_bus bus;
  bus.start ();
  test_service owner;
  owner.start (bus.address (), { "org.busquill.Watched" });

  const environment_list untranslated = { { "LC_ALL", "C.UTF-8" }, { "LANGUAGE", "" } };
  background_busquill monitor ({ "monitor", "--address", bus.address (), "--dest",
                                 "org.busquill.Watched" }, untranslated);
  ASSERT_TRUE (monitor.process.wait_for_output ("The name org.busquill.Watched is owned by "));
  background_busquill waiter ({ "wait", "--address", bus.address (), "org.busquill.Never" },
                              untranslated);
  EXPECT_EQ (waiter.process.wait_for_exit (300), -1);

  bus.stop ();
  EXPECT_EQ (monitor.process.wait_for_exit (10000), 1);
  EXPECT_EQ (monitor.err (), "Error: The connection to the bus was closed\n");
  EXPECT_EQ (waiter.process.wait_for_exit (10000), 1);
  EXPECT_EQ (waiter.err (), "Error: The connection to the bus was closed\n");
  owner.stop ();
}

TEST (OwnerChurn, MonitorFollowsTheCurrentOwner)
{
  const test_bus &bus = bus_environment::session ();
  const std::string watched = "org.busquill.Churn";
  test_service first, second;
  first.start (bus.address (), { watched });
  /* The second cannot have the name while the first holds it. */
  second.start (bus.address (), { watched });

  background_busquill monitor ({ "monitor", "--session", "--dest", watched },
                               { { "LC_ALL", "C.UTF-8" }, { "LANGUAGE", "" } });
  ASSERT_TRUE (monitor.process.wait_for_output ("is owned by " + first.unique_name () + "\n"));

  g_ref<GDBusConnection> client = connect_test_client (bus.address ());
  std::string first_name = first.unique_name (), second_name = second.unique_name ();
  auto control = [&] (const std::string &service, const char *method, GVariant *parameters = nullptr) {
    control_call (client.get (), service, method, parameters);
  };
  /* In quick succession, no waiting between: the name goes back and forth
   * and ends with the second service. */
  for (int i = 0; i < 25; i++)
    {
      control (first_name, "ReleaseNames");
      control (second_name, "RequestNames");
      control (second_name, "ReleaseNames");
      control (first_name, "RequestNames");
    }
  control (first_name, "ReleaseNames");
  control (second_name, "RequestNames");

  /* A signal of the old owner is not printed; one of the current owner is.
   * The current owner's subscription may reach the bus a moment after the
   * owner line, so its signal is sent until it shows. */
  auto emit = [&] (const std::string &service, const char *member, const char *body) {
    control (service, "EmitSignal",
             g_variant_new ("(sssss)", "/org/busquill/Churn", "org.busquill.Churn", member, body, ""));
  };
  emit (first_name, "FromOldOwner", "");
  bool seen = false;
  for (int attempt = 0; attempt < 50 && !seen; attempt++)
    {
      emit (second_name, "FromCurrentOwner", "('\\u001b[2J\\u009b',)");
      seen = monitor.process.wait_for_output ("org.busquill.Churn.FromCurrentOwner", 200);
    }
  EXPECT_TRUE (seen) << monitor.process.output ();
  const std::string &out = monitor.process.output ();
  EXPECT_EQ (out.find ("FromOldOwner"), std::string::npos) << out;
  /* The string argument is printed as GVariant text, escapes and all. */
  EXPECT_NE (out.find ("/org/busquill/Churn: org.busquill.Churn.FromCurrentOwner ('\\u001b[2J\\u009b',)\n"),
             std::string::npos)
      << out;
  EXPECT_TRUE (terminal_safe_text (out));

  /* The owner lines alternate, and the last one names the second service. */
  std::vector<std::string> owner_lines;
  for (const std::string &line : monitor.process.lines ())
    if (line.rfind ("The name ", 0) == 0)
      owner_lines.push_back (line);
  ASSERT_FALSE (owner_lines.empty ());
  for (std::size_t i = 0; i < owner_lines.size (); i++)
    EXPECT_EQ (owner_lines[i].find (i % 2 == 0 ? "is owned by" : "does not have an owner")
                   != std::string::npos,
               true)
        << i << ": " << owner_lines[i];
  EXPECT_EQ (owner_lines.back (), "The name " + watched + " is owned by " + second_name);

  /* Restarts give new owners in quick succession; no assertion fires and
   * the monitor keeps running. */
  for (int i = 0; i < 5; i++)
    {
      control (second_name, "Restart");
      second_name = second.wait_for_restart ();
      ASSERT_FALSE (second_name.empty ());
    }
  bool restarted_seen = false;
  for (int attempt = 0; attempt < 50 && !restarted_seen; attempt++)
    {
      emit (second_name, "AfterRestarts", "");
      restarted_seen = monitor.process.wait_for_output ("org.busquill.Churn.AfterRestarts", 200);
    }
  EXPECT_TRUE (restarted_seen) << monitor.process.output ();
  EXPECT_EQ (monitor.process.wait_for_exit (100), -1) << monitor.err ();
  EXPECT_EQ (monitor.err (), "");

  client.reset ();
  monitor.process.stop ();
  first.stop ();
  second.stop ();
}

}  // namespace
