/* The bus-wide monitor against private buses: every message, match rules,
 * a name's traffic across owner restarts, the limit, the summary, JSON
 * lines, capture files, the refusal of the bus, floods and hostile
 * bodies, and the completion run. */
#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fake-bus.h"
#include "gutil.h"
#include "harness.h"

namespace {

// A UTF-8 locale, because parse_line insists on the arrow "→"; the plain "->" has a test of its
// own, under c_locale_environment.
const environment_list monitor_environment = { { "LC_ALL", "C.UTF-8" }, { "LANGUAGE", "" } };
const char calls_path[] = "/org/busquill/Calls";
const char calls_interface[] = "org.busquill.Calls";

/* One monitor line taken apart. */
struct message_line
{
  // The type without its padding, the serial without its '#', and in rest everything after the
  // serial. "12:34:56.789012 call   :1.5 → a.b #7 /p i.m ()" gives "call", ":1.5", "a.b", "7" and
  // "/p i.m ()".
  std::string type, sender, destination, serial, rest;
};

bool parse_line (const std::string &line, message_line &parsed)
{
  /* By hand past the time: std::regex recurses once per character, and
   * a line may hold a megabyte. */
  static const std::regex time_pattern (R"(^\d\d:\d\d:\d\d\.\d{6}$)");
  // The length is checked first, so that both substr and line[15] stay inside the line. The stamp
  // is 15 characters: 8 for the clock time, the point, and 6 digits of microseconds.
  if (line.size () < 16 || !std::regex_match (line.substr (0, 15), time_pattern) || line[15] != ' ')
    return false;
  std::size_t at = 16;
  // A word has to be followed by a space, which is skipped. A line that stops right after its
  // serial is therefore refused: a message line must have something for rest.
  auto next_word = [&] (std::string &word) {
    std::size_t end = line.find (' ', at);
    if (end == std::string::npos)
      return false;
    word = line.substr (at, end - at);
    at = end + 1;
    return true;
  };
  // The types are padded to a column of 7 characters, and the padding is part of the comparison: a
  // type in another width fails the line, and the sender starts right after it.
  static const std::string types[] = { "call   ", "return ", "error  ", "signal " };
  bool typed = false;
  for (const std::string &type : types)
    if (line.compare (at, type.size (), type) == 0)
      {
        parsed.type = type.substr (0, type.find (' '));
        at += type.size ();
        typed = true;
      }
  std::string arrow, serial;
  // The order of the tests is the order of the words, as each next_word moves on from where the
  // last one stopped. A serial needs at least one character after its '#'. On failure, parsed may
  // be filled in part.
  if (!typed || !next_word (parsed.sender) || !next_word (arrow) || arrow != "→" || !next_word (parsed.destination)
      || !next_word (serial) || serial.size () < 2 || serial[0] != '#')
    return false;
  parsed.serial = serial.substr (1);
  parsed.rest = line.substr (at);
  return true;
}

/* The monitor's lines after its header, taken apart; a line that is not a
 * message line fails the test. */
std::vector<message_line> message_lines (const background_process &monitor, std::size_t skip)
{
  // A line that does not parse still gets its entry, so the indices keep step with the output. The
  // check is an EXPECT because the ASSERT macros return without a value and cannot stand in a
  // function that returns one.
  std::vector<message_line> parsed;
  std::vector<std::string> lines = monitor.lines ();
  for (std::size_t i = skip; i < lines.size (); i++)
    {
      message_line line;
      EXPECT_TRUE (parse_line (lines[i], line)) << lines[i];
      parsed.push_back (line);
    }
  return parsed;
}

// background_process is given the whole command, program path included, while background_busquill
// and run_busquill are given the words from "monitor" on.
std::vector<std::string> monitor_args (std::vector<std::string> args)
{
  args.insert (args.begin (), { busquill_path (), "monitor", "--session" });
  return args;
}

void call_calls (GDBusConnection *client, const std::string &dest, const char *method, GVariant *parameters)
{
  call_or_fail (client, dest, calls_path, calls_interface, method, parameters);
}

/* Calls a method that answers with an error. */
void call_failing (GDBusConnection *client, const std::string &dest, const char *method)
{
  // A null reply is the expected outcome. The error itself is not fetched here: the tests that
  // care for its name and text look for them in what the monitor prints.
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_sync (client, dest.c_str (), calls_path, calls_interface,
                                                                  method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                                  10000, nullptr, nullptr));
  EXPECT_FALSE (reply);
}

// The service emits the signal, not the client, so its sender is the service's unique name. body
// is GVariant text; the default shows up in the monitor's line as "()".
void emit_signal (GDBusConnection *client, const std::string &dest, const char *path, const char *interface,
                  const char *member, const char *body = "")
{
  control_call (client, dest, "EmitSignal", g_variant_new ("(sssss)", path, interface, member, body, ""));
}

// Every test gets a service and a client of its own. They are separate connections, so callers and
// answerers can be told apart by their unique names in the monitor's lines.
class BusMonitor : public ::testing::Test
{
protected:
  void SetUp () override
  {
    service.start (bus_environment::session ().address (), { name });
    client = connect_test_client (bus_environment::session ().address ());
  }

  const std::string name = "org.busquill.BusMonitored";
  test_service service;
  g_ref<GDBusConnection> client;
};

TEST (BusMonitorOptions, ErrorsComeBeforeAnyOutput)
{
  // Each case is a run that has to end by itself with status 1 and an empty standard output: not
  // even the "Monitoring" header may come before the error.
  struct error_case
  {
    std::vector<std::string> args;
    std::string err; /* the start of standard error */
  } cases[] = {
    /* Checked before connecting: no endpoint is needed to see them. */
    { { "--all", "--match", "type='signal'" }, "Error: --all and --match cannot be given together\n" },
    { { "--all", "--limit", "0" }, "Error: The limit must be at least 1\n" },
    { { "--all", "--limit", "-3" }, "Error: The limit must be at least 1\n" },
    { { "--all", "--limit", "3x" }, "Error parsing options: Cannot parse integer value “3x” for --limit\n" },
    { { "--dest", "org.busquill.X", "--limit", "2" }, "Error: --limit needs --all or --match\n" },
    { { "--dest", "org.busquill.X", "--stats" }, "Error: --stats needs --all or --match\n" },
    { { "--dest", "org.busquill.X", "--pcap", "/dev/null" }, "Error: --pcap needs --all or --match\n" },
    { { "--session", "--all", "--dest", "not a name" }, "Error: not a name is not a valid bus name\n" },
    { { "--session", "--all", "--object-path", "bad" }, "Error: bad is not a valid object path\n" },
    { { "--session", "--match", "bogus='x'" }, "Error: The bus refused the match rule bogus='x': "
                                               "org.freedesktop.DBus.Error.MatchRuleInvalid: " },
    { { "--session", "--match", "type='signal'", "--match", "type='nonsense'" },
      "Error: The bus refused the match rule type='nonsense': org.freedesktop.DBus.Error.MatchRuleInvalid: " },
    { { "--session", "--all", "--pcap", "/nonexistent/dir/file" },
      "Error: Cannot write the capture /nonexistent/dir/file: No such file or directory\n" },
  };
  for (const error_case &c : cases)
    {
      std::vector<std::string> args{ "monitor" };
      args.insert (args.end (), c.args.begin (), c.args.end ());
      run_result r = run_busquill (args);
      EXPECT_EQ (r.status, 1) << c.err;
      EXPECT_EQ (r.out, "") << c.err;
      // rfind with position 0 tests for a prefix. Some of the expected texts stop where the bus's
      // own wording of the refusal begins.
      EXPECT_EQ (r.err.rfind (c.err, 0), 0u) << r.err;
      // Both sides are booleans: an error has to be exactly one line, unless it is the option
      // parser's, which must not be just one. "Error parsing options" is the one case here that
      // holds "parsing".
      EXPECT_EQ (std::count (r.err.begin (), r.err.end (), '\n') == 1, c.err.find ("parsing") == std::string::npos)
          << r.err;
    }

  /* A capture on standard output is never written to a terminal. */
  run_options terminal;
  terminal.terminal = true;
  run_result r = run_busquill ({ "monitor", "--session", "--all", "--pcap", "-" }, terminal);
  EXPECT_EQ (r.status, 1);
  // Both streams are searched together, so that it does not matter through which of them the
  // terminal run hands the text back.
  EXPECT_NE ((r.out + r.err).find ("Error: Refusing to write a capture to a terminal"), std::string::npos)
      << r.out << r.err;
}

TEST_F (BusMonitor, AllTrafficWithReplyTimes)
{
  background_process monitor;
  monitor.start (monitor_args ({ "--all" }), monitor_environment);
  // The header is awaited before any traffic is made; a message sent earlier could pass before the
  // monitor is listening, and the list below would not line up.
  ASSERT_TRUE (monitor.wait_for_output ("Monitoring all messages\n")) << monitor.output ();

  call_calls (client.get (), name, "Describe", g_variant_new ("(is)", -5, "text"));
  call_failing (client.get (), name, "Fail");
  emit_signal (client.get (), name, "/org/busquill/A", "org.busquill.Sig", "Args", "(uint64 7, <'v'>)");
  const char *client_name = g_dbus_connection_get_unique_name (client.get ());

  /* Everything the bus routed since, in its order; the service's own
   * signal between the Control call and its reply. */
  std::vector<std::pair<std::string, std::string>> expected = {
    { "call", calls_path + std::string (" org.busquill.Calls.Describe (-5, 'text')") },
    { "return", "(\"(-5, 'text')\",)" },
    { "call", calls_path + std::string (" org.busquill.Calls.Fail ()") },
    { "error", "org.busquill.Error.Failed ('The method failed on purpose',)" },
    { "call", "/org/busquill/Control org.busquill.Control.EmitSignal" },
    { "signal", "/org/busquill/A org.busquill.Sig.Args (uint64 7, <'v'>)" },
    { "return", "()" },
  };
  // One header and seven messages, so eight lines.
  ASSERT_TRUE (monitor.wait_for_lines (1 + expected.size ())) << monitor.output ();
  std::vector<message_line> lines = message_lines (monitor, 1);
  ASSERT_GE (lines.size (), expected.size ());
  // Takes "re #12 +0.345 ms ('x',)" apart into the serial 12 and the body "('x',)". The time has
  // to have three decimals, but its value is left open.
  static const std::regex reply_pattern (R"(^re #(\d+) \+\d+\.\d{3} ms (.*)$)");
  for (std::size_t i = 0; i < expected.size (); i++)
    {
      const message_line &line = lines[i];
      SCOPED_TRACE (monitor.output ());
      EXPECT_EQ (line.type, expected[i].first) << i;
      std::string rest = line.rest;
      // A reply is compared with the line of its call. That is the line just before it for 1 and
      // 3, but reply 6 belongs to call 4, as the emitted signal stands between them at 5.
      if (line.type == "return" || line.type == "error")
        {
          std::smatch match;
          ASSERT_TRUE (std::regex_match (line.rest, match, reply_pattern)) << line.rest;
          /* The reply names its call's serial, and goes back to the caller. */
          EXPECT_EQ (match[1].str (), lines[i == 6 ? 4 : i - 1].serial);
          EXPECT_EQ (line.destination, client_name);
          EXPECT_EQ (line.sender, service.unique_name ());
          rest = match[2].str ();
        }
      if (line.type == "call")
        {
          EXPECT_EQ (line.sender, client_name);
          // A call shows the well-known name that the client wrote, while the reply to it comes
          // from the service's unique name.
          EXPECT_EQ (line.destination, name);
        }
      if (line.type == "signal")
        {
          EXPECT_EQ (line.destination, "*");
        }
      // Compared as a prefix, because the entry for EmitSignal leaves out the arguments.
      EXPECT_EQ (rest.rfind (expected[i].second, 0), 0u) << rest;
    }
  monitor.stop ();
}

TEST_F (BusMonitor, MatchRulesChooseTheMessages)
{
  // The two rules are alternatives: a message is shown if either takes it. Void and the signal
  // from org.busquill.Other match neither, and the reply to Describe is not shown either, as no
  // rule asks for returns.
  background_process monitor;
  monitor.start (monitor_args ({ "--match", "type='signal',interface='org.busquill.Sig'", "--match",
                                 "type='method_call',member='Describe'" }),
                 monitor_environment);
  ASSERT_TRUE (monitor.wait_for_output ("Monitoring messages that match type='signal',interface='org.busquill.Sig' "
                                        "or type='method_call',member='Describe'\n"))
      << monitor.output ();
  call_calls (client.get (), name, "Void", nullptr);
  emit_signal (client.get (), name, "/org/busquill/A", "org.busquill.Other", "Skipped");
  call_calls (client.get (), name, "Describe", g_variant_new ("(is)", 1, "a"));
  emit_signal (client.get (), name, "/org/busquill/A", "org.busquill.Sig", "Kept");
  // The header, the Describe call and the signal Kept.
  ASSERT_TRUE (monitor.wait_for_lines (3)) << monitor.output ();
  /* Nothing more is on its way: a last matching message ends the wait. */
  emit_signal (client.get (), name, "/", "org.busquill.Sig", "Last");
  ASSERT_TRUE (monitor.wait_for_lines (4)) << monitor.output ();
  std::vector<message_line> lines = message_lines (monitor, 1);
  // An exact count, which catches a skipped message that was let through anywhere before Last.
  ASSERT_EQ (lines.size (), 3u) << monitor.output ();
  EXPECT_EQ (lines[0].type, "call");
  EXPECT_EQ (lines[0].rest, calls_path + std::string (" org.busquill.Calls.Describe (1, 'a')"));
  EXPECT_EQ (lines[1].rest, "/org/busquill/A org.busquill.Sig.Kept ()");
  EXPECT_EQ (lines[2].rest, "/ org.busquill.Sig.Last ()");
  monitor.stop ();
}

TEST_F (BusMonitor, DestFollowsTheOwnerAcrossRestarts)
{
  // It is started without a name, so it is called by its unique name below.
  test_service stranger;
  stranger.start (bus_environment::session ().address (), {});
  std::string owner = service.unique_name ();
  for (bool with_rules : { false, true })
    {
      SCOPED_TRACE (with_rules ? "--match" : "--all");
      background_process monitor;
      std::vector<std::string> args = with_rules ? std::vector<std::string>{ "--match", "type='method_call'",
                                                                             "--match", "type='method_return'" }
                                                 : std::vector<std::string>{ "--all" };
      // A method return has no path of its own, yet the returns are expected below: with
      // --object-path, a reply has to be shown on the strength of the call it answers.
      args.insert (args.end (), { "--dest", name, "--object-path", calls_path });
      monitor.start (monitor_args (args), monitor_environment);
      std::string header = with_rules ? "Monitoring messages that match type='method_call' or type='method_return'"
                                      : "Monitoring all messages";
      header += std::string (" on object ") + calls_path + " to and from " + name + "\n";
      ASSERT_TRUE (monitor.wait_for_output (header + "The name " + name + " is owned by " + owner + "\n"))
          << monitor.output ();

      /* The stranger's traffic and the owner's other objects are left out. */
      call_calls (client.get (), stranger.unique_name (), "Void", nullptr);
      // This path lies below the watched one, so a filter that compared paths by prefix would
      // wrongly let the call through.
      call_or_fail (client.get (), name, "/org/busquill/Calls/Opaque", calls_interface, "Void", nullptr);
      call_calls (client.get (), name, "Describe", g_variant_new ("(is)", 1, "before"));

      control_call (client.get (), name, "Restart", nullptr);
      // The new connection has another unique name. It is what the line about the new owner and
      // the sender of the second return are compared with.
      std::string new_owner = service.wait_for_restart ();
      /* The new owner's traffic is in view once its line is out. */
      ASSERT_TRUE (monitor.wait_for_lines (6)) << monitor.output ();
      call_calls (client.get (), name, "Describe", g_variant_new ("(is)", 2, "after"));
      // Two lines of header and owner, a call and its return, two lines for the change of owner,
      // and again a call and its return. The Restart call goes to the control object, so it is not
      // among them.
      ASSERT_TRUE (monitor.wait_for_lines (2 + 2 + 2 + 2)) << monitor.output ();

      std::vector<std::string> lines = monitor.lines ();
      ASSERT_EQ (lines.size (), 8u) << monitor.output ();
      message_line call_before, return_before, call_after, return_after;
      ASSERT_TRUE (parse_line (lines[2], call_before)) << lines[2];
      ASSERT_TRUE (parse_line (lines[3], return_before)) << lines[3];
      EXPECT_EQ (lines[4], "The name " + name + " does not have an owner");
      EXPECT_EQ (lines[5], "The name " + name + " is owned by " + new_owner);
      ASSERT_TRUE (parse_line (lines[6], call_after)) << lines[6];
      ASSERT_TRUE (parse_line (lines[7], return_after)) << lines[7];
      EXPECT_EQ (call_before.rest, calls_path + std::string (" org.busquill.Calls.Describe (1, 'before')"));
      EXPECT_EQ (return_before.sender, owner);
      EXPECT_EQ (call_after.rest, calls_path + std::string (" org.busquill.Calls.Describe (2, 'after')"));
      EXPECT_EQ (return_after.sender, new_owner);
      monitor.stop ();
      // The service outlives the round, so the second monitor has to name the owner that this
      // restart brought.
      owner = new_owner;
    }
}

TEST_F (BusMonitor, LimitEndsTheRunWithSuccess)
{
  background_busquill monitor ({ "monitor", "--session", "--match", "interface='org.busquill.Sig'", "--limit", "2" },
                               monitor_environment);
  ASSERT_TRUE (monitor.process.wait_for_output ("Monitoring messages that match interface='org.busquill.Sig'\n"))
      << monitor.process.output ();
  // One signal more than the limit allows: Three must not be printed, even if it reaches the
  // monitor before the run has ended.
  for (const char *member : { "One", "Two", "Three" })
    emit_signal (client.get (), name, "/", "org.busquill.Sig", member);
  // No signal is sent to the process. It has to end by itself, and with 0, unlike a run that is
  // interrupted.
  EXPECT_EQ (monitor.process.wait_for_exit (10000), 0);
  std::vector<message_line> lines = message_lines (monitor.process, 1);
  ASSERT_EQ (lines.size (), 2u) << monitor.process.output ();
  EXPECT_EQ (lines[0].rest, "/ org.busquill.Sig.One ()");
  EXPECT_EQ (lines[1].rest, "/ org.busquill.Sig.Two ()");
  EXPECT_EQ (monitor.err (), "");
}

/* --object-path without --dest is the bus's path= in every rule; outside a
 * UTF-8 locale the arrow is plain ASCII. */
TEST_F (BusMonitor, PathWithoutDestAndTheAsciiArrow)
{
  background_busquill monitor ({ "monitor", "--session", "--all", "--object-path", "/org/busquill/B", "--limit",
                                 "1" },
                               c_locale_environment);
  ASSERT_TRUE (monitor.process.wait_for_output ("Monitoring all messages on object /org/busquill/B\n"))
      << monitor.process.output ();
  // The signal that must be left out goes first. If it were let through, it would use up the limit
  // of 1, and the line checked below would name Elsewhere instead of Here.
  emit_signal (client.get (), name, "/org/busquill/A", "org.busquill.Sig", "Elsewhere");
  emit_signal (client.get (), name, "/org/busquill/B", "org.busquill.Sig", "Here");
  EXPECT_EQ (monitor.process.wait_for_exit (10000), 0);
  std::vector<std::string> lines = monitor.process.lines ();
  ASSERT_EQ (lines.size (), 2u) << monitor.process.output ();
  // Searched for as text, since parse_line takes no line with the ASCII arrow.
  EXPECT_NE (lines[1].find (" " + service.unique_name () + " -> * #"), std::string::npos) << lines[1];
  EXPECT_NE (lines[1].find (" /org/busquill/B org.busquill.Sig.Here ()"), std::string::npos) << lines[1];
}

/* Output that fails, or whose reader has gone, ends the run with status
 * 1 and at most one message, as for the signal monitor. */
TEST_F (BusMonitor, FailedOutputEndsTheRun)
{
  // Linux fails every write to /dev/full with "No space left on device". A monitor has no end of
  // its own here, so timed_out tells whether the failed write really ended it.
  run_options full;
  full.stdout_file = "/dev/full";
  run_result r = run_busquill ({ "monitor", "--session", "--all" }, full);
  EXPECT_FALSE (r.timed_out);
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err, "Error writing to standard output: No space left on device\n");

  run_options gone;
  gone.stdout_reader_gone = true;
  r = run_busquill ({ "monitor", "--session", "--all", "--stats" }, gone);
  EXPECT_FALSE (r.timed_out);
  EXPECT_EQ (r.status, 1);
  /* Silently, but for the summary that was asked for, once the bus had
   * taken the subscription. */
  EXPECT_TRUE (r.err.empty () || r.err.rfind ("0 messages in ", 0) == 0) << r.err;
}

TEST_F (BusMonitor, StatsSummariseKnownCalls)
{
  for (bool json : { false, true })
    {
      SCOPED_TRACE (json ? "--json" : "table");
      // The calls are picked by interface, but returns and errors carry none in D-Bus, so each
      // needs a rule by type. Without those two rules the summary would have calls and no reply
      // times.
      std::vector<std::string> args{ "monitor", "--session", "--match", "interface='org.busquill.Calls'", "--match",
                                     "type='method_return'", "--match", "type='error'", "--dest", name, "--stats" };
      if (json)
        args.push_back ("--json");
      background_busquill monitor (args, monitor_environment);
      /* The owner line comes once the bus has taken the subscription. */
      ASSERT_TRUE (monitor.process.wait_for_output (
          json ? "{\"name\":\"" + name + "\",\"owner\":\"" + service.unique_name () + "\"}\n"
               : "Monitoring messages that match interface='org.busquill.Calls' or type='method_return' or "
                 "type='error' to and from " + name + "\nThe name " + name + " is owned by " + service.unique_name ()
                     + "\n"))
          << monitor.process.output () << monitor.err ();
      /* Far apart, so that the reading's own delays do not blur them. */
      for (guint32 ms : { 50u, 150u, 250u })
        call_calls (client.get (), name, "Sleep", g_variant_new ("(u)", ms));
      // A call that is answered with an error, for the errors column.
      call_failing (client.get (), name, "Fail");
      call_calls (client.get (), name, "Void", nullptr);
      /* Stopped once it has read everything. */
      EXPECT_TRUE (monitor.process.wait_for_lines ((json ? 1u : 2u) + 10u)) << monitor.process.output ();
      // By now the five calls and their five replies are out, which makes ten lines after the
      // opening ones. Those are two in the table run, header and owner, and one with --json, where
      // the header goes to standard error.
      monitor.process.send_signal (SIGINT);
      // An interrupted run reports 128 plus the signal's number, which is 130 for SIGINT.
      EXPECT_EQ (monitor.process.wait_for_exit (10000), 128 + SIGINT);
      std::string err = monitor.err ();
      if (!json)
        {
          /* type count errors replies min median p99 max name */
          std::regex sleep_row (R"(\ncall +3 +0 +3 +(\d+)\.\d{3} +(\d+)\.\d{3} +(\d+)\.\d{3} +(\d+)\.\d{3}  org\.busquill\.Calls\.Sleep\n)");
          std::smatch match;
          // The groups are the whole milliseconds of min, median, p99 and max, in that order. The
          // row also fixes 3 calls, 0 errors and 3 replies.
          ASSERT_TRUE (std::regex_search (err, match, sleep_row)) << err;
          /* Each reply time is told from its neighbours by the halfway
           * marks between them: a loaded machine reads a call or its
           * reply late, which moves a time by some milliseconds. */
          EXPECT_GE (std::stoi (match[1].str ()), 25);
          EXPECT_LT (std::stoi (match[1].str ()), 100);
          // With sleeps of 50, 150 and 250 ms the halfway marks are 100 and 200, so the median has
          // to lie between these. The maximum has just the lower mark, and p99 is not compared.
          EXPECT_GE (std::stoi (match[2].str ()), 100);
          EXPECT_LT (std::stoi (match[2].str ()), 200);
          EXPECT_GE (std::stoi (match[4].str ()), 200);
          // The error counts both as an error and as a reply: 1 call, 1 error, 1 reply. The
          // successful Void below has 1, 0 and 1.
          EXPECT_TRUE (std::regex_search (err, std::regex (R"(\ncall +1 +1 +1 .*  org\.busquill\.Calls\.Fail\n)")))
              << err;
          EXPECT_TRUE (std::regex_search (err, std::regex (R"(\ncall +1 +0 +1 .*  org\.busquill\.Calls\.Void\n)")))
              << err;
          continue;
        }
      // The summary is one JSON object on the last line of standard error, after the header.
      std::vector<std::string> err_lines = split_lines (err);
      ASSERT_FALSE (err_lines.empty ());
      g_ref<JsonParser> parser = adopt_ref (json_parser_new ());
      ASSERT_TRUE (json_parser_load_from_data (parser.get (), err_lines.back ().c_str (), -1, nullptr)) << err;
      JsonObject *summary = json_node_get_object (json_parser_get_root (parser.get ()));
      JsonArray *rows = json_object_get_array_member (summary, "rows");
      // The order of the rows is left open, so the loop looks for the Sleep row by name. Without
      // this flag, a summary that lacks the row would pass unchecked.
      bool found_sleep = false;
      for (guint i = 0; i < json_array_get_length (rows); i++)
        {
          JsonObject *row = json_array_get_object_element (rows, i);
          if (g_strcmp0 (json_object_get_string_member (row, "name"), "org.busquill.Calls.Sleep") != 0)
            continue;
          found_sleep = true;
          EXPECT_STREQ (json_object_get_string_member (row, "message_type"), "call");
          EXPECT_EQ (json_object_get_int_member (row, "count"), 3);
          EXPECT_EQ (json_object_get_int_member (row, "replies"), 3);
          // The same marks as in the table, in microseconds: 100 ms is 100000.
          gint64 median = json_object_get_int_member (row, "median_us");
          EXPECT_GE (median, 100000);
          EXPECT_LT (median, 200000);
          EXPECT_GE (json_object_get_int_member (row, "min_us"), 25000);
          EXPECT_LT (json_object_get_int_member (row, "min_us"), 100000);
          EXPECT_GE (json_object_get_int_member (row, "max_us"), 200000);
        }
      EXPECT_TRUE (found_sleep) << err;
    }
}

/* Waits until the monitor's standard error holds text. */
bool wait_for_err (const background_busquill &monitor, const std::string &text, int timeout_ms = 10000)
{
  // Standard error is looked at every 20 ms, so the default of 10000 makes up to 500 looks. Just
  // the sleeps are counted, and the real wait can be a little longer.
  for (int waited = 0; waited < timeout_ms; waited += 20)
    {
      if (monitor.err ().find (text) != std::string::npos)
        return true;
      usleep (20000);
    }
  return false;
}

// A file that is not there yet gives an empty string and no failure, which lets a caller poll for
// a capture before the monitor has made it. Binary mode keeps the bytes as they are.
std::string read_whole_file (const std::string &path)
{
  std::ifstream file (path, std::ios::binary);
  return std::string (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char> ());
}

TEST_F (BusMonitor, JsonLinesCarryEveryField)
{
  background_busquill monitor ({ "monitor", "--session", "--json", "--match", "interface='org.busquill.Calls'",
                                 "--match", "type='method_return'", "--dest", name, "--limit", "2" },
                               monitor_environment);
  const std::string owner_line = "{\"name\":\"" + name + "\",\"owner\":\"" + service.unique_name () + "\"}\n";
  ASSERT_TRUE (monitor.process.wait_for_output (owner_line)) << monitor.process.output ();
  call_calls (client.get (), name, "Describe", g_variant_new ("(is)", 7, "seven"));
  EXPECT_EQ (monitor.process.wait_for_exit (10000), 0);
  /* The header is on standard error: standard output is JSON only. */
  EXPECT_EQ (monitor.err (), "Monitoring messages that match interface='org.busquill.Calls' or "
                             "type='method_return' to and from " + name + "\n");
  std::vector<std::string> lines = monitor.process.lines ();
  // The owner line does not count towards the limit of 2, so the call and its return make three
  // lines with it.
  ASSERT_EQ (lines.size (), 3u) << monitor.process.output ();

  g_ref<JsonParser> parser = adopt_ref (json_parser_new ());
  ASSERT_TRUE (json_parser_load_from_data (parser.get (), lines[1].c_str (), -1, nullptr)) << lines[1];
  JsonObject *call = json_node_get_object (json_parser_get_root (parser.get ()));
  const std::string client_name = g_dbus_connection_get_unique_name (client.get ());
  // The serial and the two times cannot be known beforehand. They are read from the line and put
  // into the expected object, so that the comparison covers all the other fields, and would also
  // notice a field too many.
  const std::string call_serial = std::to_string (json_object_get_int_member (call, "serial"));
  const gint64 call_time = json_object_get_int_member (call, "monotonic_us");
  // Shows that the stamp is wall-clock time in microseconds: the bound is 1.6 thousand million
  // seconds since 1970, and a value in seconds or milliseconds would fall far below it.
  EXPECT_GT (json_object_get_int_member (call, "time_us"), 1600000000LL * 1000000);
  const std::string canonical_call = canonical_json (lines[1]);
  // Fields that a call does not have are expected as null, not left out. The type is "is", without
  // the parentheses of the body's tuple, and the data is an array with one element for each
  // argument.
  const std::string expected_call = canonical_json (
      "{\"time_us\":" + std::to_string (json_object_get_int_member (call, "time_us")) + ",\"monotonic_us\":"
      + std::to_string (call_time) + ",\"message_type\":\"call\",\"sender\":\"" + client_name
      + "\",\"destination\":\"" + name + "\",\"serial\":" + call_serial
      + ",\"reply_serial\":null,\"reply_time_us\":null,\"path\":\"/org/busquill/Calls\","
        "\"interface\":\"org.busquill.Calls\",\"member\":\"Describe\",\"error_name\":null,"
        "\"type\":\"is\",\"data\":[7,\"seven\"]}");
  EXPECT_EQ (canonical_call, expected_call);

  g_ref<JsonParser> reply_parser = adopt_ref (json_parser_new ());
  ASSERT_TRUE (json_parser_load_from_data (reply_parser.get (), lines[2].c_str (), -1, nullptr)) << lines[2];
  JsonObject *reply = json_node_get_object (json_parser_get_root (reply_parser.get ()));
  EXPECT_STREQ (json_object_get_string_member (reply, "message_type"), "return");
  EXPECT_EQ (std::to_string (json_object_get_int_member (reply, "reply_serial")), call_serial);
  EXPECT_STREQ (json_object_get_string_member (reply, "sender"), service.unique_name ().c_str ());
  EXPECT_STREQ (json_object_get_string_member (reply, "destination"), client_name.c_str ());
  /* The reply time is the distance of the two monotonic stamps. */
  EXPECT_EQ (json_object_get_int_member (reply, "reply_time_us"),
             json_object_get_int_member (reply, "monotonic_us") - call_time);
  EXPECT_TRUE (json_object_get_null_member (reply, "path"));
  // Describe returns one string, and here too the type is written without the tuple's parentheses.
  EXPECT_STREQ (json_object_get_string_member (reply, "type"), "s");
}

/* tshark reads the capture back: every message, with its member and
 * type, whether the monitor was stopped or reached its limit. */
TEST_F (BusMonitor, CaptureFilesReadBackWithTshark)
{
  g_text tshark (g_find_program_in_path ("tshark"));
  if (!tshark)
    GTEST_SKIP () << "tshark is not installed (scripts/setup-debian installs it); the capture is not read back";
  scratch_directory directory ("busquill-capture");
  // The two rounds also end differently: the file capture runs until it gets SIGTERM, the one on
  // standard output until it has its 4 messages, which are two calls, a return and an error.
  for (bool to_standard_output : { false, true })
    {
      SCOPED_TRACE (to_standard_output ? "--pcap -" : "--pcap FILE");
      const std::string file = directory.path () + "/capture.pcap";
      std::vector<std::string> args{ "monitor", "--session", "--match", "interface='org.busquill.Calls'", "--match",
                                     "type='method_return'", "--match", "type='error'", "--dest", name };
      if (to_standard_output)
        args.insert (args.end (), { "--pcap", "-", "--limit", "4" });
      else
        args.insert (args.end (), { "--pcap", file, "--quiet" });
      background_busquill monitor (args, monitor_environment);
      // In both rounds the header is looked for on standard error: standard output holds the
      // capture itself, or stays empty under --quiet.
      ASSERT_TRUE (wait_for_err (monitor, "Monitoring ")) << monitor.err ();
      call_calls (client.get (), name, "Describe", g_variant_new ("(is)", 1, "x"));
      call_failing (client.get (), name, "Fail");
      if (to_standard_output)
        {
          EXPECT_EQ (monitor.process.wait_for_exit (10000), 0);
          // The output goes into the same file, over the first round's capture, so that both
          // rounds are read back by the same code. The length is passed because a capture holds
          // zero bytes, at which a C string would end.
          g_file_set_contents (file.c_str (), monitor.process.output ().data (),
                               (gssize) monitor.process.output ().size (), nullptr);
        }
      else
        {
          /* The capture is written out as it comes, well before the
           * stop; the stop writes out what is held. */
          bool written = false;
          // The name of the error is in the last of the four messages, so once it is in the file
          // the earlier ones have been written as well.
          for (int waited = 0; waited < 10000 && !written; waited += 20)
            {
              written = read_whole_file (file).find ("org.busquill.Error.Failed") != std::string::npos;
              usleep (20000);
            }
          EXPECT_TRUE (written);
          monitor.process.send_signal (SIGTERM);
          EXPECT_EQ (monitor.process.wait_for_exit (10000), 128 + SIGTERM);
          EXPECT_EQ (monitor.process.output (), "");
        }
      std::string bytes = read_whole_file (file);
      // The header of a pcap file is 24 bytes long and its link type starts at byte 20. The cast
      // below is needed where char is signed, as 231 would read as -25 there.
      ASSERT_GE (bytes.size (), 24u);
      /* The file header: libpcap's magic, and link type 231 (DBUS). */
      EXPECT_EQ ((unsigned char) bytes[20], 231u);
      run_result read = run_program ({ tshark.get (), "-r", file, "-T", "fields", "-e", "dbus.message_type", "-e",
                                       "dbus.member", "-e", "dbus.error_name" });
      EXPECT_EQ (read.status, 0) << read.err;
      // The columns are separated by tabs. D-Bus numbers calls 1, returns 2 and errors 3; a reply
      // has no member, so that column is empty, and the last one is filled for the error alone.
      EXPECT_EQ (read.out, "1\tDescribe\t\n2\t\t\n1\tFail\t\n3\t\torg.busquill.Error.Failed\n");
    }
}

/* A capture whose reader takes nothing does not keep a stop from ending
 * the run. */
TEST_F (BusMonitor, AStalledCaptureReaderDoesNotHoldAStop)
{
  scratch_directory directory ("busquill-capture-fifo");
  const std::string fifo = directory.path () + "/capture";
  ASSERT_EQ (mkfifo (fifo.c_str (), 0600), 0);
  /* Close-on-exec, or the monitor would hold a reader of its own. */
  owned_fd reader (open (fifo.c_str (), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // The reading end is opened before the monitor starts, because opening a fifo for writing needs
  // a reader. With O_NONBLOCK this open does not wait for a writer. The descriptor stays open to
  // the end of the test and is never read.
  ASSERT_GE (reader.get (), 0);
  background_process monitor;
  monitor.start (monitor_args ({ "--match", "member='Stalled'", "--pcap", fifo }), monitor_environment);
  ASSERT_TRUE (monitor.wait_for_output ("Monitoring messages that match member='Stalled'\n"));
  // The signals keep coming while nothing empties the fifo, and once the pipe is full the monitor
  // cannot write more of its capture.
  control_call (client.get (), name, "EmitPaddedBurst",
                g_variant_new ("(sssuu)", "/", "org.busquill.Sig", "Stalled", 20000u, 200u), 60000);
  monitor.send_signal (SIGINT);
  // The stop has to come through within 10 seconds although the capture still cannot be written,
  // and with the status of an ordinary interrupt.
  EXPECT_EQ (monitor.wait_for_exit (10000), 128 + SIGINT);
}

TEST_F (BusMonitor, AFloodArrivesWhole)
{
  // The same number is the size of the burst and the limit, so a single lost signal leaves the
  // monitor waiting for one more and the exit check below fails.
  const guint32 count = 20000;
  background_busquill monitor ({ "monitor", "--session", "--match", "member='Flood'", "--limit",
                                 std::to_string (count) },
                               monitor_environment);
  ASSERT_TRUE (monitor.process.wait_for_output ("Monitoring messages that match member='Flood'\n"));
  control_call (client.get (), name, "EmitBurst", g_variant_new ("(sssu)", "/", "org.busquill.Sig", "Flood", count),
                60000);
  EXPECT_EQ (monitor.process.wait_for_exit (60000), 0);
  std::vector<message_line> lines = message_lines (monitor.process, 1);
  ASSERT_EQ (lines.size (), count);
  for (guint32 i = 0; i < count; i++)
    if (lines[i].rest != "/ org.busquill.Sig.Flood (uint32 " + std::to_string (i) + ",)")
      {
        ADD_FAILURE () << "line " << i << ": " << lines[i].rest;
        break;
      }
}

TEST_F (BusMonitor, HostileBodiesAreMadeSafe)
{
  background_process monitor;
  monitor.start (monitor_args ({ "--match", "interface='org.busquill.Hostile'", "--match", "type='error'" }),
                 monitor_environment);
  ASSERT_TRUE (monitor.wait_for_output ("Monitoring "));
  /* As deep as D-Bus lets arrays nest. */
  std::string nested = "(" + std::string (32, '[') + "1" + std::string (32, ']') + ",)";
  // 1 << 20 is 1048576 characters in a single string. The comma before the parenthesis makes the
  // text a tuple of one, as a message body has to be.
  std::string huge = "('" + std::string (1 << 20, 'x') + "',)";
  struct hostile_case
  {
    std::string body, shown;
  } cases[] = {
    { "('a\\u001b[2Jb\\u202ec\\u2028',)", "('a\\u001b[2Jb\\u202ec\\u2028',)" },
    { nested, nested },
    { huge, huge },
  };
  // Starts with the header. It is raised before each wait, so that lines ().back () is the line of
  // the case at hand and not of the one before.
  std::size_t expected_lines = 1;
  for (const hostile_case &c : cases)
    {
      emit_signal (client.get (), name, "/", "org.busquill.Hostile", "Body", c.body.c_str ());
      ASSERT_TRUE (monitor.wait_for_lines (++expected_lines, 20000));
      message_line line;
      ASSERT_TRUE (parse_line (monitor.lines ().back (), line));
      // Compared inside EXPECT_TRUE, so that a failure prints the first 200 characters and not two
      // strings of a megabyte.
      EXPECT_TRUE (line.rest == "/ org.busquill.Hostile.Body " + c.shown) << line.rest.substr (0, 200);
    }
  /* An error text with terminal controls. */
  call_failing (client.get (), name, "Hostile");
  ASSERT_TRUE (monitor.wait_for_lines (++expected_lines));
  EXPECT_NE (monitor.lines ().back ().find ("org.busquill.Error.Hostile ('red \\u001b[31mtext\\a',)"),
             std::string::npos)
      << monitor.lines ().back ();
  // Looks through everything printed so far for a raw escape byte, which covers the lines of all
  // the cases and of the error.
  EXPECT_EQ (monitor.output ().find ('\x1b'), std::string::npos);
  monitor.stop ();
}

/* A bus that refuses BecomeMonitor: the monitor eavesdrops where the bus
 * lets it, and says so; where AddMatch is refused too, one error names
 * both refusals. */
TEST (BusMonitorRefused, FallsBackToEavesdroppingOrFails)
{
  // The bus applies mandatory policies last, so this denial prevails over whatever the rest of its
  // configuration allows. It names just the interface of BecomeMonitor, and leaves the bus's other
  // methods alone.
  const std::string deny_monitor = "<policy context=\"mandatory\">"
                                   "<deny send_destination=\"org.freedesktop.DBus\" "
                                   "send_interface=\"org.freedesktop.DBus.Monitoring\"/></policy>";
  // With no match rule allowed on a connection, AddMatch fails as well, and the way round
  // BecomeMonitor is closed.
  const std::string no_rules = "<limit name=\"max_match_rules_per_connection\">0</limit>";
  const bool broker = bus_environment::kind () == bus_kind::dbus_broker;
  for (bool rules_allowed : { true, false })
    {
      SCOPED_TRACE (rules_allowed ? "eavesdropping allowed" : "no match rules");
      test_bus bus;
      bus.start (deny_monitor + (rules_allowed ? "" : no_rules));
      /* dbus-broker refuses every eavesdrop rule. */
      if (rules_allowed && !broker)
        {
          background_busquill monitor ({ "monitor", "--address", bus.address (), "--all" }, monitor_environment);
          ASSERT_TRUE (monitor.process.wait_for_output ("Monitoring all messages\n")) << monitor.err ();
          g_ref<GDBusConnection> client = connect_test_client (bus.address ());
          // A call to the bus itself, made just so that there is a message between others for the
          // monitor to overhear.
          g_ref<GVariant> reply = call_or_fail (client.get (), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr);
          ASSERT_TRUE (monitor.process.wait_for_output ("org.freedesktop.DBus.GetId ()\n", 10000)
                       || monitor.process.output ().find ("GetId") != std::string::npos)
              << monitor.process.output ();
          monitor.process.stop ();
          std::string err = monitor.err ();
          // The note goes to standard error, so standard output still begins with the usual
          // header. It has to be one line, with the name of the bus's error in it.
          EXPECT_EQ (err.rfind ("Note: The bus refused BecomeMonitor (org.freedesktop.DBus.Error.AccessDenied: ", 0),
                     0u)
              << err;
          EXPECT_NE (err.find ("eavesdropping instead"), std::string::npos) << err;
          EXPECT_EQ (std::count (err.begin (), err.end (), '\n'), 1) << err;
          // The rest of the loop is for a monitor that cannot start. On dbus-broker both rounds go
          // there.
          continue;
        }
      run_result r = run_busquill ({ "monitor", "--address", bus.address (), "--all" });
      EXPECT_EQ (r.status, 1);
      EXPECT_EQ (r.out, "");
      EXPECT_EQ (r.err.rfind ("Error: The bus refused BecomeMonitor (org.freedesktop.DBus.Error.AccessDenied: ", 0), 0u)
          << r.err;
      // The error is checked in two pieces, because the bus's own wording of the first refusal
      // stands between them. The second piece stops before the name of the AddMatch error, which
      // may differ.
      EXPECT_NE (r.err.find (") and AddMatch with eavesdrop='true' (org.freedesktop.DBus.Error."), std::string::npos)
          << r.err;
      EXPECT_EQ (std::count (r.err.begin (), r.err.end (), '\n'), 1) << r.err;
    }
}

/* A bus that never answers a call of the start: the run ends with the
 * tool's usual time-out, before any header, instead of waiting for ever. */
TEST (BusMonitorUnanswered, TheStartEndsWithATimeOut)
{
  // member is the call that gets no answer, and words are the options that make the monitor send
  // it: the owner of a name is asked for just when --dest is given.
  struct unanswered_case
  {
    const char *member;
    std::vector<std::string> words;
  } cases[] = {
    { "BecomeMonitor", { "--all" } },
    { "GetNameOwner", { "--all", "--dest", "org.busquill.Quiet" } },
  };
  for (const unanswered_case &c : cases)
    {
      SCOPED_TRACE (c.member);
      // There are no signals to send, and the one silent method is that of the case. The bus goes
      // on answering the others, so the run gets as far as the call under test.
      fake_bus bus (":1.9", {}, { c.member });
      std::vector<std::string> words = { "monitor", "--address", bus.address () };
      words.insert (words.end (), c.words.begin (), c.words.end ());
      run_result r = run_busquill (words);
      EXPECT_EQ (r.status, 1);
      EXPECT_EQ (r.out, "");
      // The whole of standard error is compared, so nothing else, such as a note about
      // eavesdropping, may be written before the time-out.
      EXPECT_EQ (r.err, std::string ("Error: The bus did not answer ") + c.member + ": Timeout was reached\n");
    }
}

TEST_F (BusMonitor, CompletionOfTheBusWideOptions)
{
  const std::string base = "busquill monitor --session ";
  // The command line as typed, and exactly what has to be printed for it: one candidate a line,
  // each with a space after it. An empty second text means that nothing is offered.
  const std::pair<std::string, std::string> cases[] = {
    /* The destination is not missing for the whole bus. */
    { base + "--all ", "" },
    { base + "--match type='signal' ", "" },
    /* The options not given yet, in the order of the help. */
    { base + "--all -", "--dest \n--object-path \n--json \n--match \n--limit \n--stats \n--pcap \n--quiet \n" },
    { base + "--match x --limit 3 --stats -", "--dest \n--object-path \n--json \n--all \n--pcap \n--quiet \n" },
    /* Values of their own, with no candidates. */
    { base + "--match ", "" },
    { base + "--limit ", "" },
    { base + "--pcap ", "" },
    { base + "--all --match=", "" },
    /* Without them, as before: the destination first. */
    { base, "--dest \n" },
    { base + "-", "--dest \n--object-path \n--json \n--all \n--match \n--limit \n--stats \n--pcap \n--quiet \n" },
  };
  for (const auto &c : cases)
    {
      // The number is the position of the cursor in the line. It is the line's length here, so
      // each case completes at the end, and a trailing space means that a new word begins.
      run_result r = run_busquill ({ "complete", c.first, std::to_string (c.first.size ()) });
      EXPECT_EQ (r.status, 0) << c.first;
      EXPECT_EQ (r.out, c.second) << c.first;
    }
  /* The destination's value is still completed with the whole bus. */
  const std::string dest_line = base + "--all --dest ";
  run_result names = run_busquill ({ "complete", dest_line, std::to_string (dest_line.size ()) });
  // Searched for and not compared as a whole, as the session bus has other names to offer. The
  // fixture's service owns this one, so it has to be among them.
  EXPECT_NE (names.out.find (name + " \n"), std::string::npos) << names.out;
}

}  // namespace
