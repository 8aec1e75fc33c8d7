/* The entry of busquill: dispatch, general help, exit statuses, the
 * connection options and the wait command, against private buses. */
#include <sys/socket.h>
#include <sys/un.h>

#include "harness.h"

namespace {

const char overview[] =
    "Usage:\n"
    "  busquill COMMAND\n"
    "\n"
    "Commands:\n"
    "  help         Shows this information\n"
    "  introspect   Introspect a remote object\n"
    "  monitor      Monitor a remote object\n"
    "  call         Invoke a method on a remote object\n"
    "  emit         Emit a signal\n"
    "  wait         Wait for a bus name to appear\n"
    "  list         List the names on the bus\n"
    "  get          Print properties of a remote object\n"
    "  set          Set a property of a remote object\n"
    "  tree         Show the object paths of a remote service\n"
    "\n"
    "Use “busquill COMMAND --help” to get help on each command.\n"
    "\n";

struct dispatch_case
{
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST (Dispatch, CommandWordsAndHelp)
{
  const std::string unknown = "Unknown command '";
  const dispatch_case cases[] = {
    { {}, 1, "", overview },
    { { "help" }, 0, overview, "" },
    { { "help", "call" }, 0, overview, "" },
    { { "--help" }, 0, overview, "" },
    { { "HELP" }, 1, "", unknown + "HELP'\n" + overview },
    { { "-h" }, 1, "", unknown + "-h'\n" + overview },
    { { "complete" }, 1, "", unknown + "complete'\n" + overview },
    { { "complete", "busquill" }, 1, "", unknown + "complete'\n" + overview },
    { { "_win32_run_session_bus" }, 1, "", unknown + "_win32_run_session_bus'\n" + overview },
    /* The version: this word in the command position only. */
    { { "--version" }, 0, "busquill " BUSQUILL_VERSION "\n", "" },
    { { "--version", "call" }, 0, "busquill " BUSQUILL_VERSION "\n", "" },
    { { "version" }, 1, "", unknown + "version'\n" + overview },
    { { "-v" }, 1, "", unknown + "-v'\n" + overview },
    { { "--Version" }, 1, "", unknown + "--Version'\n" + overview },
    /* The word as typed, escaped as any text shown beside names. */
    { { "\xff\xfe\xc3" }, 1, "", unknown + "\\xff\\xfe\\xc3'\n" + overview },
    { { "ca\x1b[2Jll\u3164" }, 1, "", unknown + "ca\\u001b[2Jll\\u3164'\n" + overview },
  };
  for (const dispatch_case &c : cases)
    {
      run_result r = run_busquill (c.args);
      std::string label = c.args.empty () ? "(none)" : c.args[0];
      EXPECT_EQ (r.status, c.status) << label;
      EXPECT_EQ (r.out, c.out) << label;
      EXPECT_EQ (r.err, c.err) << label;
    }
}

TEST (Dispatch, ProgramNameIsTheBaseNameOfArgv0)
{
  /* argv[0] as a full path: the help names only the file name. */
  run_options options;
  options.environment = { { "LC_ALL", "C.UTF-8" } };
  run_result r = run_program ({ busquill_path (), "help" }, options);
  EXPECT_NE (r.out.find ("Use “busquill COMMAND --help”"), std::string::npos);

  run_result command_help = run_busquill ({ "wait", "--help" });
  EXPECT_EQ (command_help.status, 1);
  EXPECT_EQ (command_help.out, "");
  EXPECT_EQ (command_help.err.rfind ("Usage:\n  busquill wait [OPTION…] BUS-NAME\n", 0), 0u)
      << command_help.err;
  EXPECT_NE (command_help.err.find ("Connection Endpoint Options:\n"), std::string::npos);
  EXPECT_NE (command_help.err.find ("Wait for a bus name to appear.\n"), std::string::npos);
}

/* A real parse error is named on one line before the command's help;
 * --help alone is no error. */
TEST (Dispatch, BadOptionsAreNamedBeforeTheHelp)
{
  const char *commands[] = { "introspect", "monitor", "call", "emit", "wait", "tree" };
  const std::pair<std::vector<std::string>, std::string> cases[] = {
    { { "--session", "--bogus" }, "Error parsing options: Unknown option --bogus\n" },
    { { "-q", "--session" }, "Error parsing options: Unknown option -q\n" },
    { { "-eq" }, "Error parsing options: Unknown option -eq\n" },
    { { "--session", "--bo\ngus" }, "Error parsing options: Unknown option --bo\\u000agus\n" },
    { { "--session", "--address" }, "Error parsing options: Missing argument for --address\n" },
    { { "--help" }, "" },
    { { "--session", "--help", "x" }, "" },
  };
  for (const char *command : commands)
    for (const auto &[args, named] : cases)
      {
        std::vector<std::string> argv{ command };
        argv.insert (argv.end (), args.begin (), args.end ());
        run_result r = run_busquill (argv);
        std::string label = std::string (command) + " " + args.back ();
        EXPECT_EQ (r.status, 1) << label;
        EXPECT_EQ (r.out, "") << label;
        EXPECT_EQ (r.err.rfind (named + "Usage:\n  busquill " + command + " [OPTION…]", 0), 0u) << label << "\n" << r.err;
        EXPECT_NE (r.err.find ("Connection Endpoint Options:\n"), std::string::npos) << label;
      }

  /* -a is --address, except in wait, whose own -a (--activate) takes its
   * value only when there is one. */
  run_result address = run_busquill ({ "call", "--session", "-a" });
  EXPECT_EQ (address.err.rfind ("Error parsing options: Missing argument for -a\nUsage:\n", 0), 0u) << address.err;
  run_result activate = run_busquill ({ "wait", "--session", "-a" });
  EXPECT_EQ (activate.err, "Error: A service to activate for must be specified.\n");

  /* A value that is not a number. */
  for (const char *command : { "call", "wait" })
    {
      run_result r = run_busquill ({ command, "--session", "--timeout", "abc" });
      EXPECT_EQ (r.status, 1);
      EXPECT_EQ (r.err.rfind ("Error parsing options: Cannot parse integer value “abc” for --timeout\nUsage:\n", 0), 0u)
          << r.err;
    }
}

/* A word refused as invalid is named escaped, as a peer's text is: a
 * control in it must not reach the terminal.  Plain words are the other
 * suites' business; these carry an escape sequence or a byte that is not
 * UTF-8, in every command that names a refused word. */
TEST (Dispatch, RefusedWordsAreNamedEscaped)
{
  const std::string esc = "a\x1b[2Jb";
  const std::string shown = "a\\u001b[2Jb";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
    { { "call", "-d", esc, "-o", "/", "-m", "a.b.C" }, "Error: " + shown + " is not a valid bus name\n" },
    { { "call", "-d", "a.b", "-o", "/" + esc, "-m", "a.b.C" }, "Error: /" + shown + " is not a valid object path\n" },
    { { "call", "-d", "a.b", "-o", "/", "-m", "a.b." + esc }, "Error: Method name “a.b." + shown + "” is invalid\n" },
    { { "call", "-d", "a.b", "-o", "/", "-m", esc }, "Error: Method name “" + shown + "” is invalid\n" },
    { { "call", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
        "org.freedesktop.DBus.RequestName", "a.b", esc },
      "Error parsing parameter 2 of type “u”: expected value:\n  " + shown + "\n  ^          \n\n" },
    { { "call", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
        "org.freedesktop.DBus.RequestName", "a.b", "\xff" },
      "Error parsing parameter 2 of type “u”: text is not valid UTF-8:\n  \\xff\n  ^^^^\n\n" },
    /* The marks stay under what they mark after an escape. */
    { { "call", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
        "org.freedesktop.DBus.RequestName", "a.b", "[1, \x1b, x]" },
      "Error parsing parameter 2 of type “u”: expected value:\n  [1, \\u001b, x]\n      ^         \n\n" },
    { { "emit", "-d", esc, "-o", "/", "-s", "a.b.C" }, "Error: " + shown + " is not a valid unique bus name.\n" },
    { { "emit", "-o", "/" + esc, "-s", "a.b.C" }, "Error: /" + shown + " is not a valid object path\n" },
    { { "emit", "-o", "/", "-s", esc }, "Error: Signal name “" + shown + "” is invalid\n" },
    { { "emit", "-o", "/", "-s", "a" + esc + ".C" }, "Error: a" + shown + " is not a valid interface name\n" },
    { { "emit", "-o", "/", "-s", "a.b.C" + esc }, "Error: C" + shown + " is not a valid member name\n" },
    { { "wait", esc }, "Error: " + shown + " is not a valid well-known bus name.\n" },
    { { "wait", "a\xff" }, "Error: a\\xff is not a valid well-known bus name.\n" },
    { { "introspect", "-d", esc, "-o", "/" }, "Error: " + shown + " is not a valid bus name\n" },
    { { "introspect", "-d", "a.b", "-o", "/" + esc }, "Error: /" + shown + " is not a valid object path\n" },
    { { "monitor", "-d", esc }, "Error: " + shown + " is not a valid bus name\n" },
    { { "monitor", "-d", "a.b", "-o", "/" + esc }, "Error: /" + shown + " is not a valid object path\n" },
    { { "get", "-d", esc, "-o", "/", "-p", "a.b.C" }, "Error: " + shown + " is not a valid bus name\n" },
    { { "set", "-d", "a.b", "-o", "/" + esc, "-p", "a.b.C", "1" }, "Error: /" + shown + " is not a valid object path\n" },
    { { "tree", "-d", esc }, "Error: " + shown + " is not a valid bus name\n" },
  };
  for (const auto &[args, err] : cases)
    {
      std::vector<std::string> argv{ args.front (), "--session" };
      argv.insert (argv.end (), args.begin () + 1, args.end ());
      run_result r = run_busquill (argv);
      EXPECT_EQ (r.status, 1) << err;
      EXPECT_EQ (r.out, "") << err;
      EXPECT_EQ (r.err, err);
    }
}

TEST (ConnectionOptions, TranslatedHelpHasATranslatedGroupHeader)
{
  const std::string catalogue = std::string (BUSQUILL_LOCALE_DIR) + "/de/LC_MESSAGES/glib20.mo";
  if (!g_file_test (catalogue.c_str (), G_FILE_TEST_IS_REGULAR))
    GTEST_SKIP () << "the German catalogue of glib20 is not installed (" << catalogue
                  << "; on Debian it comes with libglib2.0-data)";

  run_options german;
  german.environment = { { "LANGUAGE", "de" } };
  for (const char *command : { "introspect", "monitor", "call", "emit", "wait" })
    {
      run_result r = run_busquill ({ command, "--help" }, german);
      EXPECT_EQ (r.status, 1) << command;
      /* The entries were translated already; the header is now too. */
      EXPECT_NE (r.err.find ("Zum Systembus verbinden"), std::string::npos) << r.err;
      EXPECT_NE (r.err.find ("\nOptionen für Gegenstelle der Verbindung:\n"), std::string::npos) << r.err;
      EXPECT_EQ (r.err.find ("Connection Endpoint Options:"), std::string::npos) << r.err;
    }
}

TEST (Dispatch, UsageNamesTheOptionsOnceInEveryLanguage)
{
  /* GLib writes its translated "[OPTION…]" itself; wait's parameter string
   * loses its own where the translation begins with the same words, and
   * is kept whole where it does not (Croatian writes three dots there). */
  struct usage_case
  {
    const char *language;
    const char *usage;
  } cases[] = {
    { "de", "  busquill wait [OPTION …] BUS-NAME\n" },
    { "ru", "  busquill wait [ПАРАМЕТР…] ИМЯ-ШИНЫ\n" },
    { "hr", "  busquill wait [MOGUĆNOST…] [MOGUĆNOST...] NAZIV-SABIRNICE\n" },
  };
  for (const usage_case &c : cases)
    {
      const std::string catalogue = std::string (BUSQUILL_LOCALE_DIR) + "/" + c.language + "/LC_MESSAGES/glib20.mo";
      if (!g_file_test (catalogue.c_str (), G_FILE_TEST_IS_REGULAR))
        GTEST_SKIP () << "the " << c.language << " catalogue of glib20 is not installed (" << catalogue
                      << "; on Debian it comes with libglib2.0-data)";
      run_options translated;
      translated.environment = { { "LANGUAGE", c.language } };
      run_result r = run_busquill ({ "wait", "--help" }, translated);
      EXPECT_EQ (r.status, 1) << c.language;
      std::vector<std::string> lines = split_lines (r.err);
      ASSERT_GE (lines.size (), 2u) << r.err;
      EXPECT_EQ (lines[1] + "\n", c.usage) << c.language;
    }
}

TEST (ConnectionOptions, EndpointSelection)
{
  const std::string unreachable = "unix:path=/nonexistent/busquill-no-bus";
  struct endpoint_case
  {
    std::vector<std::string> args;
    int status;
    std::string err_prefix;
  } cases[] = {
    { { "wait", "org.busquill.Nobody" }, 1, "Error connecting: No connection endpoint specified\n" },
    { { "wait", "-y", "--address", unreachable, "x.y" }, 1,
      "Error connecting: Multiple connection endpoints specified\n" },
    { { "wait", "--system", "--session", "x.y" }, 1, "Error connecting: Multiple connection endpoints specified\n" },
    { { "wait", "--address", unreachable, "x.y" }, 1, "Error connecting: " },
    { { "wait", "--address", "nonsense", "x.y" }, 1, "Error connecting: " },
    /* The endpoint comes before the command's own checks. */
    { { "wait" }, 1, "Error connecting: No connection endpoint specified\n" },
    /* The same option twice is one endpoint. */
    { { "wait", "--system", "--system" }, 1, "Error: A service to wait for must be specified.\n" },
    { { "wait", "--session" }, 1, "Error: A service to wait for must be specified.\n" },
  };
  for (const endpoint_case &c : cases)
    {
      run_result r = run_busquill (c.args);
      EXPECT_EQ (r.status, c.status) << c.args.back ();
      EXPECT_EQ (r.err.rfind (c.err_prefix, 0), 0u) << r.err;
      EXPECT_EQ (r.out, "");
    }
}

TEST (ConnectionOptions, UnknownOptionPrintsHelpBeforeConnecting)
{
  run_result r = run_busquill ({ "wait", "--bogus", "x.y" });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err.rfind ("Error parsing options: Unknown option --bogus\nUsage:\n", 0), 0u) << r.err;
  EXPECT_EQ (r.err.find ("Error connecting"), std::string::npos);
}

TEST (ConnectionOptions, AddressEndpointWaitsOnThatBus)
{
  test_service service;
  service.start (bus_environment::system ().address (), { "org.busquill.OnSystem" });
  run_result by_address = run_busquill ({ "wait", "--address", bus_environment::system ().address (),
                                          "org.busquill.OnSystem" });
  EXPECT_EQ (by_address.status, 0) << by_address.err;
  run_result by_system = run_busquill ({ "wait", "--system", "org.busquill.OnSystem" });
  EXPECT_EQ (by_system.status, 0) << by_system.err;
  run_result on_session = run_busquill ({ "wait", "--session", "--timeout", "1", "org.busquill.OnSystem" });
  EXPECT_EQ (on_session.status, 1);
}

TEST (ConnectionOptions, MessageBusFlagOnlyWhenAsked)
{
  /* A peer is no bus: asking it for the bus's Hello fails the connection. */
  test_service peer;
  peer.start_peer ();
  run_result r = run_busquill ({ "wait", "--address", peer.peer_address (), "org.busquill.X" });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err.rfind ("Error connecting: ", 0), 0u) << r.err;
}

TEST (ConnectionOptions, APeerThatNeverSpeaksIsGivenUpOn)
{
  /* A socket that takes connections (the kernel queues them) and never
   * says a word, as a stopped bus does: every way of connecting gives up
   * after its 25 s and says so.  The runs wait side by side. */
  scratch_directory directory ("busquill-silent");
  const std::string path = directory.path () + "/socket";
  owned_fd listener (socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE (listener.get (), 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT (path.size (), sizeof address.sun_path);
  path.copy (address.sun_path, path.size ());
  ASSERT_EQ (bind (listener.get (), (const sockaddr *) &address, sizeof address), 0);
  ASSERT_EQ (listen (listener.get (), 16), 0);
  const std::string silent = "unix:path=" + path;

  struct silent_case
  {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
    { { "call", "--address", silent, "--dest", "org.busquill.X", "--object-path", "/", "--method", "a.b" }, 1,
      "Error connecting: Timeout was reached\n" },
    { { "introspect", "--session", "--dest", "org.busquill.X", "--object-path", "/" }, 1,
      "Error connecting: Timeout was reached\n" },
    /* The monitors read the socket themselves. */
    { { "monitor", "--session", "--dest", "org.busquill.X" }, 1, "Error connecting: Timeout was reached\n" },
    { { "monitor", "--address", silent, "--all" }, 1, "Error connecting: Timeout was reached\n" },
    { { "list", "--address", silent }, 1, "Error connecting: Timeout was reached\n" },
    /* A completion run offers the endpoints, as for any failed connection. */
    { { "complete", "busquill call --session --dest ", "31" }, 0, "" },
  };
  environment_list environment = { { "DBUS_SESSION_BUS_ADDRESS", silent }, { "LANGUAGE", "" } };
  std::vector<std::unique_ptr<background_busquill>> runs;
  for (const silent_case &c : cases)
    runs.push_back (std::make_unique<background_busquill> (c.args, environment));
  for (std::size_t i = 0; i < runs.size (); i++)
    {
      SCOPED_TRACE (cases[i].args[0] + " " + cases[i].args[1]);
      EXPECT_EQ (runs[i]->process.wait_for_exit (40000), cases[i].status);
      EXPECT_EQ (runs[i]->err (), cases[i].err);
    }
  EXPECT_EQ (runs.back ()->process.output (), "--system \n--session \n--address \n");
}

TEST (Wait, OwnedNameEndsAtOnce)
{
  test_service service;
  service.start (bus_environment::session ().address (), { "org.busquill.Waited" });
  run_result r = run_busquill ({ "wait", "--session", "org.busquill.Waited" });
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.out, "");
  EXPECT_EQ (r.err, "");
}

TEST (Wait, TimeoutOnUnownedName)
{
  run_result r = run_busquill ({ "wait", "--session", "--timeout", "2", "org.busquill.Nobody" });
  EXPECT_FALSE (r.timed_out);
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.out, "");
  EXPECT_EQ (r.err, "");
}

TEST (Wait, NameThatAppearsLater)
{
  background_process waiter;
  waiter.start ({ busquill_path (), "wait", "--session", "org.busquill.Later" });
  EXPECT_EQ (waiter.wait_for_exit (300), -1); /* still waiting */
  test_service service;
  service.start (bus_environment::session ().address (), { "org.busquill.Later" });
  EXPECT_EQ (waiter.wait_for_exit (10000), 0);
}

TEST (Wait, ActivationStartsTheService)
{
  /* Where the bus cannot start services (dbus-broker without systemd),
   * every form ends at once with the bus's refusal, never with the
   * time-out. */
  const bus_traits &bus = bus_environment::traits ();
  auto expect_started = [&] (const run_result &r) {
    EXPECT_FALSE (r.timed_out);
    EXPECT_EQ (r.status, bus.activation ? 0 : 1) << r.err;
    EXPECT_EQ (r.err, bus.activation ? "" : bus_error_line (bus.failed_start, "org.busquill.Activatable"));
  };
  /* --activate alone: activate the awaited name itself. */
  expect_started (run_busquill ({ "wait", "--session", "--activate", "--timeout", "10", "org.busquill.Activatable" }));

  /* A value and no positional word: wait for the activated name. */
  expect_started (run_busquill ({ "wait", "--session", "--activate=org.busquill.Activatable", "--timeout", "10" }));

  /* A value and a positional word: activate one, wait for the other,
   * which has an owner: that ends the wait with 0 on either bus. */
  test_service other;
  other.start (bus_environment::session ().address (), { "org.busquill.Other" });
  run_result r = run_busquill ({ "wait", "--session", "--activate=org.busquill.Activatable", "--timeout", "10",
                                 "org.busquill.Other" });
  EXPECT_FALSE (r.timed_out);
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.err, "");
}

TEST (Wait, AnOwnedNameEndsTheWaitWhateverTheActivation)
{
  /* The name waited for has an owner: that ends the wait with 0 at once,
   * whether the bus refuses the activation of the other name at once (no
   * such service, and every start on dbus-broker), after a while (its
   * program fails) or not before its own time-out (org.busquill.Slow's
   * program never takes its name; dbus-daemon gives up after 25 s, beyond
   * the limit of these runs). */
  test_service other;
  other.start (bus_environment::session ().address (), { "org.busquill.OtherOwned" });
  run_options limited;
  limited.timeout_ms = 10000;
  for (const char *activated : { "org.busquill.Nobody", "org.busquill.NeverStarts", "org.busquill.Slow" })
    for (bool with_timeout : { false, true })
      {
        std::vector<std::string> args{ "wait", "--session", std::string ("--activate=") + activated };
        if (with_timeout)
          args.insert (args.end (), { "--timeout", "5" });
        args.push_back ("org.busquill.OtherOwned");
        run_result r = run_busquill (args, limited);
        EXPECT_FALSE (r.timed_out) << activated;
        EXPECT_EQ (r.status, 0) << activated << (with_timeout ? " with a time-out" : "");
        EXPECT_EQ (r.out, "") << activated;
        EXPECT_EQ (r.err, "") << activated;
      }
}

TEST (Wait, FailedActivationIsReported)
{
  /* The bus's refusal ends the wait, with the bus's message, once the
   * awaited name is known to have no owner. */
  const bus_traits &bus = bus_environment::traits ();
  const std::string unknown = bus_error_line (bus.not_activatable, "org.busquill.Nobody");
  struct activation_case
  {
    std::vector<std::string> args;
    std::string err;
  };
  const activation_case cases[] = {
    { { "--activate", "org.busquill.Nobody" }, unknown },
    { { "--activate=org.busquill.Nobody" }, unknown },
    { { "--activate=org.busquill.Nobody", "org.busquill.NeverOwned" }, unknown },
    /* The service file's program fails: the bus says how. */
    { { "--activate", "org.busquill.NeverStarts" }, bus_error_line (bus.failed_start, "org.busquill.NeverStarts") },
  };
  run_options fatal_criticals;
  fatal_criticals.environment = { { "G_DEBUG", "fatal-criticals" } };
  for (const activation_case &c : cases)
    {
      std::vector<std::string> args{ "wait", "--session", "--timeout", "20" };
      args.insert (args.end (), c.args.begin (), c.args.end ());
      run_result r = run_busquill (args, fatal_criticals);
      EXPECT_FALSE (r.timed_out) << c.args.back ();
      EXPECT_EQ (r.status, 1) << c.args.back ();
      EXPECT_EQ (r.out, "") << c.args.back ();
      EXPECT_EQ (r.err, c.err) << c.args.back ();
    }
}

TEST (Wait, Errors)
{
  struct error_case
  {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
    { { "wait", "--session" }, "Error: A service to wait for must be specified.\n" },
    { { "wait", "--session", "--activate" }, "Error: A service to activate for must be specified.\n" },
    { { "wait", "--session", "a.b", "c.d" }, "Error: Too many arguments.\n" },
    { { "wait", "--session", ":1.5" }, "Error: :1.5 is not a valid well-known bus name.\n" },
    { { "wait", "--session", "not a name" }, "Error: not a name is not a valid well-known bus name.\n" },
    /* The name to activate is checked first, and alone reported. */
    { { "wait", "--session", "--activate=bad..name", ":1.5" }, "Error: bad..name is not a valid well-known bus name.\n" },
    { { "wait", "--session", "--activate=:1.9" }, "Error: :1.9 is not a valid well-known bus name.\n" },
    { { "wait", "--session", "--timeout", "soon", "a.b" },
      "Error parsing options: Cannot parse integer value “soon” for --timeout\nUsage:\n" },
    /* Refused as every option's value that is not text, not dropped for the
     * name to wait for. */
    { { "wait", "--session", "--activate", "a\xff", "a.b" },
      "Error parsing options: Invalid byte sequence in conversion input\nUsage:\n" },
  };
  for (const error_case &c : cases)
    {
      run_result r = run_busquill (c.args);
      EXPECT_EQ (r.status, 1) << c.args.back ();
      if (c.err.ends_with ("Usage:\n"))
        EXPECT_EQ (r.err.rfind (c.err, 0), 0u) << r.err;
      else
        EXPECT_EQ (r.err, c.err);
      EXPECT_EQ (r.out, "");
    }
}

TEST (Wait, BusGoingAwayEndsTheWait)
{
  test_bus bus;
  bus.start ();
  background_process waiter;
  waiter.start ({ busquill_path (), "wait", "--address", bus.address (), "org.busquill.Never" },
                c_locale_environment);
  EXPECT_EQ (waiter.wait_for_exit (300), -1);
  bus.stop ();
  EXPECT_EQ (waiter.wait_for_exit (10000), 1);
}

}  // namespace
