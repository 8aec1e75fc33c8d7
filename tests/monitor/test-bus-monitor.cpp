/* The bus-wide monitor against private buses: every message, match rules,
 * a name's traffic across owner restarts, the limit, the summary, JSON
 * lines, capture files, the refusal of the bus, floods and hostile
 * bodies, and the completion run. */
#include <csignal>
#include <regex>
#include <unistd.h>

#include "gutil.h"
#include "harness.h"

namespace {

const environment_list monitor_environment = { { "LC_ALL", "C.UTF-8" }, { "LANGUAGE", "" } };
const char calls_path[] = "/org/busquill/Calls";
const char calls_interface[] = "org.busquill.Calls";

/* One monitor line taken apart. */
struct message_line
{
  std::string type, sender, destination, serial, rest;
};

bool parse_line (const std::string &line, message_line &parsed)
{
  static const std::regex pattern (
      R"(^\d\d:\d\d:\d\d\.\d{6} (call  |return|error |signal) (\S+) → (\S+) #(\d+) (.*)$)");
  std::smatch match;
  if (!std::regex_match (line, match, pattern))
    return false;
  parsed = { match[1].str (), match[2].str (), match[3].str (), match[4].str (), match[5].str () };
  while (!parsed.type.empty () && parsed.type.back () == ' ')
    parsed.type.pop_back ();
  return true;
}

/* The monitor's lines after its header, taken apart; a line that is not a
 * message line fails the test. */
std::vector<message_line> message_lines (const background_process &monitor, std::size_t skip)
{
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
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_sync (client, dest.c_str (), calls_path, calls_interface,
                                                                  method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                                  10000, nullptr, nullptr));
  EXPECT_FALSE (reply);
}

void emit_signal (GDBusConnection *client, const std::string &dest, const char *path, const char *interface,
                  const char *member, const char *body = "")
{
  control_call (client, dest, "EmitSignal", g_variant_new ("(sssss)", path, interface, member, body, ""));
}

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
      EXPECT_EQ (r.err.rfind (c.err, 0), 0u) << r.err;
      EXPECT_EQ (std::count (r.err.begin (), r.err.end (), '\n') == 1, c.err.find ("parsing") == std::string::npos)
          << r.err;
    }

  /* A capture on standard output is never written to a terminal. */
  run_options terminal;
  terminal.terminal = true;
  run_result r = run_busquill ({ "monitor", "--session", "--all", "--pcap", "-" }, terminal);
  EXPECT_EQ (r.status, 1);
  EXPECT_NE ((r.out + r.err).find ("Error: Refusing to write a capture to a terminal"), std::string::npos)
      << r.out << r.err;
}

TEST_F (BusMonitor, AllTrafficWithReplyTimes)
{
  background_process monitor;
  monitor.start (monitor_args ({ "--all" }), monitor_environment);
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
  ASSERT_TRUE (monitor.wait_for_lines (1 + expected.size ())) << monitor.output ();
  std::vector<message_line> lines = message_lines (monitor, 1);
  ASSERT_GE (lines.size (), expected.size ());
  static const std::regex reply_pattern (R"(^re #(\d+) \+\d+\.\d{3} ms (.*)$)");
  for (std::size_t i = 0; i < expected.size (); i++)
    {
      const message_line &line = lines[i];
      SCOPED_TRACE (monitor.output ());
      EXPECT_EQ (line.type, expected[i].first) << i;
      std::string rest = line.rest;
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
          EXPECT_EQ (line.destination, name);
        }
      if (line.type == "signal")
        {
          EXPECT_EQ (line.destination, "*");
        }
      EXPECT_EQ (rest.rfind (expected[i].second, 0), 0u) << rest;
    }
  monitor.stop ();
}

TEST_F (BusMonitor, MatchRulesChooseTheMessages)
{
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
  ASSERT_TRUE (monitor.wait_for_lines (3)) << monitor.output ();
  /* Nothing more is on its way: a last matching message ends the wait. */
  emit_signal (client.get (), name, "/", "org.busquill.Sig", "Last");
  ASSERT_TRUE (monitor.wait_for_lines (4)) << monitor.output ();
  std::vector<message_line> lines = message_lines (monitor, 1);
  ASSERT_EQ (lines.size (), 3u) << monitor.output ();
  EXPECT_EQ (lines[0].type, "call");
  EXPECT_EQ (lines[0].rest, calls_path + std::string (" org.busquill.Calls.Describe (1, 'a')"));
  EXPECT_EQ (lines[1].rest, "/org/busquill/A org.busquill.Sig.Kept ()");
  EXPECT_EQ (lines[2].rest, "/ org.busquill.Sig.Last ()");
  monitor.stop ();
}

TEST_F (BusMonitor, DestFollowsTheOwnerAcrossRestarts)
{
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
      args.insert (args.end (), { "--dest", name, "--object-path", calls_path });
      monitor.start (monitor_args (args), monitor_environment);
      std::string header = with_rules ? "Monitoring messages that match type='method_call' or type='method_return'"
                                      : "Monitoring all messages";
      header += std::string (" on object ") + calls_path + " to and from " + name + "\n";
      ASSERT_TRUE (monitor.wait_for_output (header + "The name " + name + " is owned by " + owner + "\n"))
          << monitor.output ();

      /* The stranger's traffic and the owner's other objects are left out. */
      call_calls (client.get (), stranger.unique_name (), "Void", nullptr);
      call_or_fail (client.get (), name, "/org/busquill/Calls/Opaque", calls_interface, "Void", nullptr);
      call_calls (client.get (), name, "Describe", g_variant_new ("(is)", 1, "before"));

      control_call (client.get (), name, "Restart", nullptr);
      std::string new_owner = service.wait_for_restart ();
      /* The new owner's traffic is in view once its line is out. */
      ASSERT_TRUE (monitor.wait_for_lines (6)) << monitor.output ();
      call_calls (client.get (), name, "Describe", g_variant_new ("(is)", 2, "after"));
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
      owner = new_owner;
    }
}

TEST_F (BusMonitor, LimitEndsTheRunWithSuccess)
{
  background_busquill monitor ({ "monitor", "--session", "--match", "interface='org.busquill.Sig'", "--limit", "2" },
                               monitor_environment);
  ASSERT_TRUE (monitor.process.wait_for_output ("Monitoring messages that match interface='org.busquill.Sig'\n"))
      << monitor.process.output ();
  for (const char *member : { "One", "Two", "Three" })
    emit_signal (client.get (), name, "/", "org.busquill.Sig", member);
  EXPECT_EQ (monitor.process.wait_for_exit (10000), 0);
  std::vector<message_line> lines = message_lines (monitor.process, 1);
  ASSERT_EQ (lines.size (), 2u) << monitor.process.output ();
  EXPECT_EQ (lines[0].rest, "/ org.busquill.Sig.One ()");
  EXPECT_EQ (lines[1].rest, "/ org.busquill.Sig.Two ()");
  EXPECT_EQ (monitor.err (), "");
}

TEST_F (BusMonitor, StatsSummariseKnownCalls)
{
  for (bool json : { false, true })
    {
      SCOPED_TRACE (json ? "--json" : "table");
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
      for (guint32 ms : { 20u, 40u, 60u })
        call_calls (client.get (), name, "Sleep", g_variant_new ("(u)", ms));
      call_failing (client.get (), name, "Fail");
      call_calls (client.get (), name, "Void", nullptr);
      monitor.process.send_signal (SIGINT);
      EXPECT_EQ (monitor.process.wait_for_exit (10000), 128 + SIGINT);
      EXPECT_EQ (monitor.process.lines ().size (), (json ? 1u : 2u) + 10u) << monitor.process.output ();
      std::string err = monitor.err ();
      if (!json)
        {
          /* type count errors replies min median p99 max name */
          std::regex sleep_row (R"(\ncall +3 +0 +3 +(\d+)\.\d{3} +(\d+)\.\d{3} +(\d+)\.\d{3} +(\d+)\.\d{3}  org\.busquill\.Calls\.Sleep\n)");
          std::smatch match;
          ASSERT_TRUE (std::regex_search (err, match, sleep_row)) << err;
          EXPECT_GE (std::stoi (match[1].str ()), 19);
          EXPECT_GE (std::stoi (match[2].str ()), 38);
          EXPECT_LT (std::stoi (match[2].str ()), 60);
          EXPECT_GE (std::stoi (match[4].str ()), 60);
          EXPECT_TRUE (std::regex_search (err, std::regex (R"(\ncall +1 +1 +1 .*  org\.busquill\.Calls\.Fail\n)")))
              << err;
          EXPECT_TRUE (std::regex_search (err, std::regex (R"(\ncall +1 +0 +1 .*  org\.busquill\.Calls\.Void\n)")))
              << err;
          continue;
        }
      std::vector<std::string> err_lines = split_lines (err);
      ASSERT_FALSE (err_lines.empty ());
      g_ref<JsonParser> parser = adopt_ref (json_parser_new ());
      ASSERT_TRUE (json_parser_load_from_data (parser.get (), err_lines.back ().c_str (), -1, nullptr)) << err;
      JsonObject *summary = json_node_get_object (json_parser_get_root (parser.get ()));
      JsonArray *rows = json_object_get_array_member (summary, "rows");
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
          gint64 median = json_object_get_int_member (row, "median_us");
          /* The monitor reads a call a little after the service does. */
          EXPECT_GE (median, 38000);
          EXPECT_LT (median, 60000);
          EXPECT_GE (json_object_get_int_member (row, "min_us"), 19000);
          EXPECT_GE (json_object_get_int_member (row, "max_us"), 60000);
        }
      EXPECT_TRUE (found_sleep) << err;
    }
}

}  // namespace
