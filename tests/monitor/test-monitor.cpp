/* The monitor command against private buses: validation, the owner lines,
 * the signal lines, following the owner, a bus that goes away, output that
 * fails or whose reader goes away, stop signals, a peer that pretends to
 * be a bus, and the completion run. */
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fake-bus.h"
#include "gutil.h"
#include "harness.h"

namespace {

const environment_list monitor_environment = { { "LC_ALL", "C.UTF-8" }, { "LANGUAGE", "" } };

using client_connection = g_ref<GDBusConnection>;

client_connection session_client ()
{
  return connect_test_client (bus_environment::session ().address ());
}

void start_monitor (background_process &monitor, const std::vector<std::string> &args)
{
  std::vector<std::string> argv{ busquill_path (), "monitor" };
  argv.insert (argv.end (), args.begin (), args.end ());
  monitor.start (argv, monitor_environment);
}

void control (GDBusConnection *client, const std::string &dest, const char *method,
              GVariant *parameters = nullptr)
{
  control_call (client, dest, method, parameters);
}

/* Makes the service at dest emit a broadcast signal; body is GVariant text,
 * or "" for a signal without arguments. */
void emit_signal (GDBusConnection *client, const std::string &dest, const char *path,
                  const char *interface, const char *member, const char *body = "")
{
  control (client, dest, "EmitSignal", g_variant_new ("(sssss)", path, interface, member, body, ""));
}

void call_owner_method (GDBusConnection *client, const std::string &dest, const char *method,
                        GVariant *parameters)
{
  call_or_fail (client, dest, "/org/busquill/MonitorOwner", "org.busquill.MonitorOwner", method,
                parameters);
}

std::string owned_line (const std::string &name, const std::string &owner)
{
  return "The name " + name + " is owned by " + owner + "\n";
}

std::string no_owner_line (const std::string &name)
{
  return "The name " + name + " does not have an owner\n";
}

std::string all_objects_line (const std::string &name)
{
  return "Monitoring signals from all objects owned by " + name + "\n";
}

/* What most tests begin with: a test service of their own on the session
 * bus, owning the names given, and a connection of the test to script it. */
class MonitorWithService : public ::testing::Test
{
protected:
  void start_service (const std::vector<std::string> &names)
  {
    service.start (bus_environment::session ().address (), names);
    client = session_client ();
  }

  test_service service;
  client_connection client;
};

TEST (Monitor, ValidationComesBeforeAnyOutput)
{
  struct error_case
  {
    std::vector<std::string> args;
    std::string err; /* exact, or the line before the help when it is followed by "Usage:\n" */
  } cases[] = {
    { {}, "Error connecting: No connection endpoint specified\n" },
    { { "--dest", "org.busquill.X" }, "Error connecting: No connection endpoint specified\n" },
    { { "--session", "--system", "--dest", "org.busquill.X" },
      "Error connecting: Multiple connection endpoints specified\n" },
    { { "--session" }, "Error: Destination is not specified\n" },
    { { "--session", "--object-path", "/org" }, "Error: Destination is not specified\n" },
    { { "--session", "--dest", "not a name" }, "Error: not a name is not a valid bus name\n" },
    { { "--session", "--dest", "org..busquill" }, "Error: org..busquill is not a valid bus name\n" },
    /* The name is checked before the path. */
    { { "--session", "--dest", "1.bad", "--object-path", "bad" }, "Error: 1.bad is not a valid bus name\n" },
    { { "--session", "--dest", "org.busquill.X", "--object-path", "bad" },
      "Error: bad is not a valid object path\n" },
    { { "--session", "--dest", ":1.7", "-o", "/org/" }, "Error: /org/ is not a valid object path\n" },
    { { "--session", "--dest", "org.busquill.X", "--object-path", "" }, "Error:  is not a valid object path\n" },
    { { "--session", "--dest", "org.busquill.X", "--help" }, "Usage:\n" },
    { { "--session", "--dest" }, "Error parsing options: Missing argument for --dest\nUsage:\n" },
  };
  for (const error_case &c : cases)
    {
      run_result r = run_busquill ([&] {
        std::vector<std::string> args{ "monitor" };
        args.insert (args.end (), c.args.begin (), c.args.end ());
        return args;
      }());
      std::string label = c.args.empty () ? "(none)" : c.args.back ();
      EXPECT_EQ (r.status, 1) << label;
      EXPECT_EQ (r.out, "") << label;
      const std::size_t usage = c.err.find ("Usage:\n");
      if (usage != std::string::npos)
        EXPECT_EQ (r.err.rfind (c.err.substr (0, usage) + "Usage:\n  busquill monitor [OPTION…]\n\nMonitor a remote object.\n", 0), 0u)
            << r.err;
      else
        EXPECT_EQ (r.err, c.err) << label;
    }
}

TEST (Monitor, HelpListsTheOptions)
{
  run_result r = run_busquill ({ "monitor", "--help" });
  EXPECT_EQ (r.status, 1);
  EXPECT_NE (r.err.find ("Application Options:\n"
                         "  -d, --dest                Destination name to monitor\n"
                         "  -o, --object-path         Object path to monitor\n"
                         "  --json                    Print JSON lines\n"),
             std::string::npos)
      << r.err;
  EXPECT_NE (r.err.find ("Connection Endpoint Options:\n"), std::string::npos);
}

TEST (Monitor, PeerAddressIsRefused)
{
  /* Monitoring needs a bus: the connection is opened as one, and a peer
   * does not answer the bus's Hello. */
  test_service peer;
  peer.start_peer ();
  run_result r = run_busquill ({ "monitor", "--address", peer.peer_address (), "--dest", "org.busquill.X" });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.out, "");
  EXPECT_EQ (r.err.rfind ("Error connecting: ", 0), 0u) << r.err;
}

TEST_F (MonitorWithService, SignalLinesOfTheOwner)
{
  const std::string name = "org.busquill.Monitored";
  start_service ({ name });
  test_service stranger;
  stranger.start (bus_environment::session ().address (), {});

  background_process monitor;
  start_monitor (monitor, { "--session", "--dest", name });
  std::string expected = all_objects_line (name) + owned_line (name, service.unique_name ());
  ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();

  /* A signal of a connection that does not own the name is left out. */
  emit_signal (client.get (), stranger.unique_name (), "/org/busquill/A", "org.busquill.Other", "Stranger",
               "(1,)");
  struct signal_case
  {
    const char *path, *interface, *member, *body, *line;
  } cases[] = {
    { "/org/busquill/A", "org.busquill.Sig", "Args", "(int32 -5, 'text', [byte 1, 2])",
      "/org/busquill/A: org.busquill.Sig.Args (-5, 'text', [byte 0x01, 0x02])\n" },
    { "/org/busquill/B/deep", "org.busquill.Sig", "NoArgs", "", "/org/busquill/B/deep: org.busquill.Sig.NoArgs ()\n" },
    { "/", "org.busquill.Other", "One", "(uint64 7,)", "/: org.busquill.Other.One (uint64 7,)\n" },
    /* Control characters in strings are escaped, not passed to the terminal. */
    { "/org/busquill/A", "org.busquill.Sig", "Escape", "('a\\u001b[2Jb\\n', <int16 3>)",
      "/org/busquill/A: org.busquill.Sig.Escape ('a\\u001b[2Jb\\n', <int16 3>)\n" },
    /* So are the line and paragraph separators, which GVariant text leaves. */
    { "/org/busquill/A", "org.busquill.Sig", "Lines", "('a\\u2028b\\u2029',)",
      "/org/busquill/A: org.busquill.Sig.Lines ('a\\u2028b\\u2029',)\n" },
  };
  for (const signal_case &c : cases)
    {
      emit_signal (client.get (), name, c.path, c.interface, c.member, c.body);
      expected += c.line;
      ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();
    }
  EXPECT_EQ (monitor.output (), expected);
}

std::string owner_json (const std::string &name, const std::string &owner)
{
  return "{\"name\":\"" + name + "\",\"owner\":" + (owner.empty () ? "null" : "\"" + owner + "\"") + "}";
}

std::string signal_json (const std::string &sender, const std::string &path, const std::string &interface,
                         const std::string &member, const std::string &type_and_data)
{
  return "{\"sender\":\"" + sender + "\",\"path\":\"" + path + "\",\"interface\":\"" + interface
         + "\",\"member\":\"" + member + "\"," + type_and_data + "}";
}

/* Every line of output is one JSON document equal to the one expected. */
void expect_json_lines (const std::vector<std::string> &lines, const std::vector<std::string> &expected)
{
  ASSERT_EQ (lines.size (), expected.size ());
  for (std::size_t i = 0; i < lines.size (); i++)
    EXPECT_EQ (canonical_json (lines[i]), canonical_json (expected[i])) << "line " << i;
}

TEST_F (MonitorWithService, JsonLines)
{
  const std::string name = "org.busquill.MonitoredJson";
  start_service ({ name });

  /* In the C locale, whose character set is ASCII: JSON stays UTF-8. */
  background_busquill monitor ({ "monitor", "--session", "--json", "--dest", name },
                               c_locale_environment);
  std::vector<std::string> expected{ owner_json (name, service.unique_name ()) };
  ASSERT_TRUE (monitor.process.wait_for_lines (1)) << monitor.process.output ();

  struct signal_case
  {
    const char *path, *interface, *member, *body, *type_and_data;
  } cases[] = {
    { "/org/busquill/A", "org.busquill.Sig", "Args", "(int32 -5, 'text', [byte 1, 2])",
      R"("type":"isay","data":[-5,"text",[1,2]])" },
    { "/org/busquill/B/deep", "org.busquill.Sig", "NoArgs", "", R"("type":"","data":[])" },
    { "/", "org.busquill.Other", "Typed", "(uint64 18446744073709551615, <{'k': <nan>}>)",
      R"("type":"tv","data":["18446744073709551615",{"type":"a{sv}","data":{"k":{"type":"d","data":null}}}])" },
    /* Control characters as JSON escapes them; nothing else escaped. */
    { "/org/busquill/A", "org.busquill.Sig", "Escape", "('a\\u001b[2Jb\\u001f\\n', '\\u202e é')",
      R"("type":"ss","data":["a\u001b[2Jb\u001f\n","\u202e é"])" },
  };
  for (const signal_case &c : cases)
    {
      emit_signal (client.get (), name, c.path, c.interface, c.member, c.body);
      expected.push_back (signal_json (service.unique_name (), c.path, c.interface, c.member, c.type_and_data));
      ASSERT_TRUE (monitor.process.wait_for_lines (expected.size ())) << monitor.process.output ();
    }

  /* The owner goes and comes back under a new unique name. */
  control (client.get (), name, "Restart");
  std::string new_owner = service.wait_for_restart ();
  ASSERT_FALSE (new_owner.empty ());
  expected.push_back (owner_json (name, ""));
  expected.push_back (owner_json (name, new_owner));
  ASSERT_TRUE (monitor.process.wait_for_lines (expected.size ())) << monitor.process.output ();
  emit_signal (client.get (), name, "/org/busquill/A", "org.busquill.Sig", "After", "(uint32 1,)");
  expected.push_back (signal_json (new_owner, "/org/busquill/A", "org.busquill.Sig", "After",
                                   R"("type":"u","data":[1])"));
  ASSERT_TRUE (monitor.process.wait_for_lines (expected.size ())) << monitor.process.output ();

  monitor.process.stop ();
  expect_json_lines (monitor.process.lines (), expected);
  EXPECT_EQ (monitor.process.output ().back (), '\n');
  /* Standard output carries only JSON: the header goes to standard error. */
  EXPECT_EQ (monitor.err (), all_objects_line (name));
}

TEST_F (MonitorWithService, ObjectPathLimitsTheSignals)
{
  const std::string name = "org.busquill.MonitoredPath";
  start_service ({ name });

  background_process monitor;
  start_monitor (monitor, { "--session", "--dest", name, "--object-path", "/org/busquill/A" });
  std::string expected = "Monitoring signals on object /org/busquill/A owned by " + name + "\n"
                         + owned_line (name, service.unique_name ());
  ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();

  emit_signal (client.get (), name, "/org/busquill/B", "org.busquill.Sig", "Elsewhere", "(1,)");
  emit_signal (client.get (), name, "/org/busquill/A/child", "org.busquill.Sig", "Below", "(2,)");
  emit_signal (client.get (), name, "/org/busquill", "org.busquill.Sig", "Above", "(3,)");
  emit_signal (client.get (), name, "/org/busquill/A", "org.busquill.Sig", "Here");
  expected += "/org/busquill/A: org.busquill.Sig.Here ()\n";
  ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();
  EXPECT_EQ (monitor.output (), expected);
}

TEST_F (MonitorWithService, UniqueNameIsFollowedToo)
{
  start_service ({});
  const std::string name = service.unique_name ();

  /* Words left after the options are ignored. */
  background_process monitor;
  start_monitor (monitor, { "--session", "--dest", name, "left", "over" });
  std::string expected = all_objects_line (name) + owned_line (name, name);
  ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();
  emit_signal (client.get (), name, "/org/busquill/A", "org.busquill.Sig", "Direct", "('x',)");
  expected += "/org/busquill/A: org.busquill.Sig.Direct ('x',)\n";
  ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();
  service.stop ();
  expected += no_owner_line (name);
  ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();
  EXPECT_EQ (monitor.output (), expected);
}

TEST_F (MonitorWithService, FollowsTheOwnerAcrossRestarts)
{
  const std::string name = "org.busquill.Restarting";
  start_service ({ name });

  background_process monitor;
  start_monitor (monitor, { "--session", "--dest", name });
  std::string expected = all_objects_line (name) + owned_line (name, service.unique_name ());
  ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();

  std::string owner = service.unique_name ();
  for (int round = 0; round < 2; round++)
    {
      control (client.get (), name, "Restart");
      std::string new_owner = service.wait_for_restart ();
      ASSERT_FALSE (new_owner.empty ());
      ASSERT_NE (new_owner, owner);
      owner = new_owner;
      expected += no_owner_line (name) + owned_line (name, owner);
      ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();

      emit_signal (client.get (), name, "/org/busquill/A", "org.busquill.Sig", "After", "(uint32 1,)");
      expected += "/org/busquill/A: org.busquill.Sig.After (uint32 1,)\n";
      ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();
    }
  EXPECT_EQ (monitor.output (), expected);
}

TEST_F (MonitorWithService, QuickOwnerChanges)
{
  /* The name dropped and retaken many times in a row: every loss and gain
   * is announced in turn, and the subscription ends up on the owner. */
  const std::string name = "org.busquill.Flapping";
  start_service ({ name });
  test_service &first = service;

  background_process monitor;
  start_monitor (monitor, { "--session", "--dest", name });
  std::string expected = all_objects_line (name) + owned_line (name, first.unique_name ());
  ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();

  const guint32 flaps = 50;
  call_owner_method (client.get (), first.unique_name (), "Flap", g_variant_new ("(su)", name.c_str (), flaps));
  for (guint32 i = 0; i < flaps; i++)
    expected += no_owner_line (name) + owned_line (name, first.unique_name ());
  /* A signal sent before the last gain is announced could beat the new
   * subscription to the bus. */
  ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();
  emit_signal (client.get (), name, "/org/busquill/A", "org.busquill.Sig", "Settled");
  expected += "/org/busquill/A: org.busquill.Sig.Settled ()\n";
  ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();
  EXPECT_EQ (monitor.output (), expected);

  /* The name passes straight from one connection to another: the old
   * owner's signals stop, the new owner's are printed. */
  test_service second;
  second.start (bus_environment::session ().address (), {});
  call_owner_method (client.get (), second.unique_name (), "Queue", g_variant_new ("(s)", name.c_str ()));
  control (client.get (), first.unique_name (), "ReleaseNames");
  expected += no_owner_line (name) + owned_line (name, second.unique_name ());
  ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();
  emit_signal (client.get (), first.unique_name (), "/org/busquill/A", "org.busquill.Sig", "FromOld");
  emit_signal (client.get (), second.unique_name (), "/org/busquill/A", "org.busquill.Sig", "FromNew");
  expected += "/org/busquill/A: org.busquill.Sig.FromNew ()\n";
  ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();
  EXPECT_EQ (monitor.output (), expected);
  EXPECT_TRUE (monitor.running ());
}

TEST (Monitor, NameWithoutOwner)
{
  /* Nobody owns the name and the bus cannot start an owner: announced, and
   * the command keeps following the name. */
  for (const std::string name : { "org.busquill.NobodyYet", "org.busquill.NeverStarts" })
    {
      background_process monitor;
      start_monitor (monitor, { "--session", "--dest", name });
      std::string expected = all_objects_line (name) + no_owner_line (name);
      ASSERT_TRUE (monitor.wait_for_output (expected, 30000)) << monitor.output ();

      test_service service;
      service.start (bus_environment::session ().address (), { name });
      expected += owned_line (name, service.unique_name ());
      ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();
      service.stop ();
      expected += no_owner_line (name);
      ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();
      EXPECT_EQ (monitor.output (), expected);
    }
}

TEST (Monitor, StartsAnActivatableOwner)
{
  const std::string name = "org.busquill.Activatable";
  client_connection client = session_client ();
  background_process monitor;
  start_monitor (monitor, { "--session", "--dest", name, "-o", "/org/busquill/A" });
  const std::string object_line = "Monitoring signals on object /org/busquill/A owned by " + name + "\n";
  if (!bus_environment::traits ().activation)
    {
      /* The bus cannot start the owner (dbus-broker without systemd): the
       * command says there is none, keeps running, and follows an owner
       * that comes by itself. */
      ASSERT_TRUE (monitor.wait_for_output (object_line + no_owner_line (name), 30000)) << monitor.output ();
      EXPECT_EQ (monitor.wait_for_exit (500), -1) << monitor.output ();
      test_service owner;
      owner.start (bus_environment::session ().address (), { name });
      ASSERT_TRUE (monitor.wait_for_output (object_line + no_owner_line (name) + owned_line (name, owner.unique_name ())))
          << monitor.output ();
      return;
    }
  const std::string announced = object_line + "The name " + name + " is owned by :";
  ASSERT_TRUE (monitor.wait_for_output (announced, 30000)) << monitor.output ();
  ASSERT_TRUE (monitor.wait_for_lines (2));

  emit_signal (client.get (), name, "/org/busquill/A", "org.busquill.Sig", "Started", "(true,)");
  ASSERT_TRUE (monitor.wait_for_output ("/org/busquill/A: org.busquill.Sig.Started (true,)\n"))
      << monitor.output ();
  /* End the activated service, so that the name is free for other tests. */
  control (client.get (), name, "Quit");
  ASSERT_TRUE (monitor.wait_for_output (no_owner_line (name))) << monitor.output ();
  EXPECT_EQ (monitor.lines ().size (), 4u) << monitor.output ();
}

TEST_F (MonitorWithService, BurstArrivesCompleteAndInOrder)
{
  const std::string name = "org.busquill.Burst";
  start_service ({ name });

  background_process monitor;
  start_monitor (monitor, { "--session", "--dest", name });
  ASSERT_TRUE (monitor.wait_for_lines (2)) << monitor.output ();

  const guint32 count = 5000;
  control (client.get (), name, "EmitBurst",
           g_variant_new ("(sssu)", "/org/busquill/Burst", "org.busquill.Burst", "Tick", count));
  ASSERT_TRUE (monitor.wait_for_lines (2 + count, 120000)) << monitor.lines ().size ();
  std::vector<std::string> lines = monitor.lines ();
  ASSERT_EQ (lines.size (), 2 + count);
  for (guint32 i = 0; i < count; i++)
    ASSERT_EQ (lines[2 + i], "/org/busquill/Burst: org.busquill.Burst.Tick (uint32 " + std::to_string (i) + ",)");

  /* A lone signal after the burst still comes at once. */
  emit_signal (client.get (), name, "/org/busquill/Burst", "org.busquill.Burst", "Done");
  ASSERT_TRUE (monitor.wait_for_output ("/org/busquill/Burst: org.busquill.Burst.Done ()\n"));
}

std::string read_text_file (const std::string &path)
{
  std::ifstream in (path);
  return std::string (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char> ());
}

TEST (Monitor, BusGoingAwayEndsTheCommand)
{
  /* Over a bus connection (--session, which GIO would otherwise end with
   * SIGTERM) and over an address; a daemon that stops and one that dies.
   * What arrived is printed, the loss of the bus is an error and not the
   * loss of the owner, and the status is 1. */
  struct dying_bus_case
  {
    bool by_address;
    int signal_number;
  } cases[] = { { false, SIGKILL }, { true, SIGKILL }, { false, SIGTERM } };
  for (const dying_bus_case &c : cases)
    {
      SCOPED_TRACE (std::string (c.by_address ? "--address" : "--session") + " signal "
                    + std::to_string (c.signal_number));
      test_bus bus;
      bus.start ();
      const std::string name = "org.busquill.OnDyingBus";
      test_service service;
      service.start (bus.address (), { name });
      client_connection client (connect_test_client (bus.address ()));

      char err_path[] = "/tmp/busquill-monitor-err-XXXXXX";
      int err_fd = mkstemp (err_path);
      ASSERT_GE (err_fd, 0);
      close (err_fd);
      /* Standard error goes to a file, to be read once the command ends. */
      std::vector<std::string> argv{ "/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", err_path, busquill_path (), "monitor" };
      environment_list environment = monitor_environment;
      if (c.by_address)
        argv.insert (argv.end (), { "--address", bus.address () });
      else
        {
          argv.push_back ("--session");
          environment.push_back ({ "DBUS_SESSION_BUS_ADDRESS", bus.address () });
        }
      argv.insert (argv.end (), { "--dest", name });
      background_process monitor;
      monitor.start (argv, environment);

      std::string expected = all_objects_line (name) + owned_line (name, service.unique_name ());
      ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();
      emit_signal (client.get (), name, "/org/busquill/A", "org.busquill.Sig", "Last", "(1,)");
      expected += "/org/busquill/A: org.busquill.Sig.Last (1,)\n";
      ASSERT_TRUE (monitor.wait_for_output (expected)) << monitor.output ();

      client.reset ();
      kill (bus.pid (), c.signal_number);
      EXPECT_EQ (monitor.wait_for_exit (10000), 1);
      /* A daemon that stops in order may drop the service before us and
       * announce that; one that dies announces nothing. */
      if (c.signal_number == SIGTERM && monitor.output () != expected)
        EXPECT_EQ (monitor.output (), expected + no_owner_line (name));
      else
        EXPECT_EQ (monitor.output (), expected);
      EXPECT_EQ (read_text_file (err_path), "Error: The connection to the bus was closed\n");
      unlink (err_path);
      bus.stop ();
    }
}

/* The unique name of the bus connection of process pid. */
std::string unique_name_of (GDBusConnection *client, pid_t pid)
{
  g_ref<GVariant> names = adopt_ref (g_dbus_connection_call_sync (
      client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
      G_VARIANT_TYPE ("(as)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
  if (!names)
    return {};
  GVariantIter *raw_iter = nullptr;
  g_variant_get (names.get (), "(as)", &raw_iter);
  g_unique<GVariantIter> iter (raw_iter);
  const char *name = nullptr;
  while (g_variant_iter_next (iter.get (), "&s", &name))
    {
      if (name[0] != ':')
        continue;
      g_ref<GVariant> process = adopt_ref (g_dbus_connection_call_sync (
          client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetConnectionUnixProcessID", g_variant_new ("(s)", name), G_VARIANT_TYPE ("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
      guint32 process_id = 0;
      if (process)
        g_variant_get (process.get (), "(u)", &process_id);
      if (process_id == (guint32) pid)
        return name;
    }
  return {};
}

/* The connections that come to the bus and go, as the bus tells them:
 * the unique names born and gone since the last clear (). */
class connection_births
{
public:
  explicit connection_births (const std::string &address)
      : connection_ (connect_test_client (address)), context_ (adopt_ref (g_main_context_new ()))
  {
    g_main_context_push_thread_default (context_.get ());
    subscription_ = g_dbus_connection_signal_subscribe (
        connection_.get (), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_change, this, nullptr);
    g_main_context_pop_thread_default (context_.get ());
    /* Answered after the subscription's rule: it is in force from here. */
    g_ref<GVariant> id = adopt_ref (g_dbus_connection_call_sync (
        connection_.get (), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
  }
  ~connection_births ()
  {
    g_dbus_connection_signal_unsubscribe (connection_.get (), subscription_);
    while (g_main_context_iteration (context_.get (), FALSE))
      ;
  }

  void clear ()
  {
    while (g_main_context_iteration (context_.get (), FALSE))
      ;
    born_.clear ();
    gone_.clear ();
  }
  /* Waits until every connection born since clear () is gone. */
  bool wait_until_all_gone (int timeout_ms)
  {
    for (int waited = 0; waited <= timeout_ms; waited += 10, usleep (10000))
      {
        while (g_main_context_iteration (context_.get (), FALSE))
          ;
        if (std::all_of (born_.begin (), born_.end (),
                         [&] (const std::string &name) { return gone_.count (name) != 0; }))
          return true;
      }
    return false;
  }
  const std::vector<std::string> &born () const { return born_; }

private:
  static void on_change (GDBusConnection *, const char *, const char *, const char *, const char *,
                         GVariant *parameters, gpointer user_data)
  {
    auto &births = *static_cast<connection_births *> (user_data);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get (parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (name[0] != ':')
      return;
    if (old_owner[0] == '\0')
      births.born_.push_back (name);
    else
      births.gone_.insert (name);
  }

  client_connection connection_;
  g_ref<GMainContext> context_;
  guint subscription_ = 0;
  std::vector<std::string> born_;
  std::set<std::string> gone_;
};

TEST_F (MonitorWithService, TheBusSeesOneConnectionOfTheMonitor)
{
  /* Whoever looks for the monitor's connection by its process (as the
   * tests here do) must find the one that reads the signals and answers
   * a Ping: from start to end, the monitor shows the bus one connection,
   * and never a second one beside it. */
  const std::string name = "org.busquill.OneConnection";
  start_service ({ name });
  connection_births births (bus_environment::session ().address ());
  const std::vector<std::string> cases[] = { { "--session", "--dest", name },
                                             { "--session", "--dest", name, "--object-path", "/org" } };
  for (const std::vector<std::string> &args : cases)
    {
      SCOPED_TRACE (args.back ());
      births.clear ();
      {
        background_process monitor;
        start_monitor (monitor, args);
        ASSERT_TRUE (monitor.wait_for_lines (2)) << monitor.output ();
        monitor.stop ();
      }
      ASSERT_TRUE (births.wait_until_all_gone (10000));
      EXPECT_EQ (births.born ().size (), 1u);
    }
}

/* Pings the monitor's own connection.  The answer comes only once the
 * monitor has read every message that the bus queued for it before the
 * Ping, and made every signal among them into a line. */
bool ping_monitor (GDBusConnection *client, const std::string &monitor_name, int timeout_ms)
{
  g_ref<GVariant> pong = adopt_ref (g_dbus_connection_call_sync (
      client, monitor_name.c_str (), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr));
  return (bool) pong;
}

TEST_F (MonitorWithService, StopSignalsWriteWhatIsHeld)
{
  /* A burst the reader does not take while it comes: the lines wait in
   * the monitor.  A Ping to the monitor's own connection comes back only
   * once every signal before it has been read and made into a line, so
   * the stop signal comes with all of them held.  Each is written, and
   * the status is the signal's. */
  const std::string name = "org.busquill.Stopped";
  start_service ({ name });
  const guint32 count = 5000;
  struct stop_case
  {
    int signal_number;
    bool json;
  } cases[] = { { SIGTERM, false }, { SIGINT, false }, { SIGHUP, false }, { SIGTERM, true } };
  for (const stop_case &c : cases)
    {
      const int signal_number = c.signal_number;
      SCOPED_TRACE (std::to_string (signal_number) + (c.json ? " --json" : ""));
      background_process monitor;
      start_monitor (monitor, c.json ? std::vector<std::string>{ "--session", "--dest", name, "--json" }
                                     : std::vector<std::string>{ "--session", "--dest", name });
      /* The header and the owner line; with --json only the owner's: the
       * header goes to standard error. */
      const std::size_t first_lines = c.json ? 1 : 2;
      ASSERT_TRUE (monitor.wait_for_lines (first_lines)) << monitor.output ();
      std::string monitor_name = unique_name_of (client.get (), monitor.pid ());
      ASSERT_FALSE (monitor_name.empty ());

      control (client.get (), name, "EmitBurst",
               g_variant_new ("(sssu)", "/org/busquill/Burst", "org.busquill.Burst", "Tick", count));
      ASSERT_TRUE (ping_monitor (client.get (), monitor_name, 10000));
      monitor.send_signal (signal_number);
      EXPECT_EQ (monitor.wait_for_exit (20000), 128 + signal_number);

      std::vector<std::string> lines = monitor.lines ();
      ASSERT_EQ (lines.size (), first_lines + count) << monitor.output ().substr (monitor.output ().size () - 200);
      for (guint32 i = 0; i < count; i++)
        if (c.json)
          ASSERT_EQ (canonical_json (lines[first_lines + i]),
                     canonical_json (signal_json (service.unique_name (), "/org/busquill/Burst", "org.busquill.Burst",
                                                  "Tick", "\"type\":\"u\",\"data\":[" + std::to_string (i) + "]")));
        else
          ASSERT_EQ (lines[first_lines + i],
                     "/org/busquill/Burst: org.busquill.Burst.Tick (uint32 " + std::to_string (i) + ",)");
      EXPECT_EQ (monitor.output ().back (), '\n');
    }
}

TEST_F (MonitorWithService, SlowReaderHoldsBackTheBusAndGetsEveryLineOnAStop)
{
  /* A burst of about 35 MB for a reader that takes it at a few MiB/s: the
   * monitor keeps at most 16 MiB of it unwritten and leaves the rest at
   * the bus.  A Ping to the monitor's connection, sent behind the burst,
   * is answered only once the monitor has read every signal before it, so
   * by then the reader has taken all but those 16 MiB (and what the pipe
   * holds).  SIGTERM then comes with up to 16 MiB held; a reader that goes
   * on at 2 MiB/s, never pausing for long, gets every line, and the
   * output ends with a whole line. */
  const std::string name = "org.busquill.SlowlyRead";
  start_service ({ name });
  background_process monitor;
  start_monitor (monitor, { "--session", "--dest", name });
  ASSERT_TRUE (monitor.wait_for_lines (2)) << monitor.output ();
  std::string monitor_name = unique_name_of (client.get (), monitor.pid ());
  ASSERT_FALSE (monitor_name.empty ());

  const guint32 count = 100000;
  const std::string padding (300, 'x');
  std::string expected = monitor.output ();
  for (guint32 i = 0; i < count; i++)
    expected += "/org/busquill/Burst: org.busquill.Burst.Tick (uint32 " + std::to_string (i) + ", '" + padding
                + "')\n";
  /* Answered once the service has sent every signal to the bus: 35 MB,
   * which an instrumented service on a busy machine takes longer than the
   * usual 10 s to send. */
  control_call (client.get (), name, "EmitPaddedBurst",
                g_variant_new ("(sssuu)", "/org/busquill/Burst", "org.busquill.Burst", "Tick", count,
                               (guint32) padding.size ()),
                120000);

  std::atomic<bool> answered{ false };
  std::thread ping ([&] {
    EXPECT_TRUE (ping_monitor (client.get (), monitor_name, 120000));
    answered = true;
  });
  /* 64 KiB every 10 ms at most, until the Ping is answered. */
  for (int turns = 0; !answered && turns < 12000; turns++)
    {
      monitor.read_some (100);
      usleep (10000);
    }
  ping.join ();
  const std::size_t read_when_answered = monitor.output ().size ();
  const std::size_t pending_limit = 16 * 1024 * 1024, slack = 1024 * 1024;
  EXPECT_GE (read_when_answered + pending_limit + slack, expected.size ())
      << "the monitor read the whole burst off the bus while the reader was behind";

  monitor.send_signal (SIGTERM);
  /* 64 KiB every 30 ms at most: about 2 MiB/s. */
  int status = -1;
  for (int turns = 0; status < 0 && turns < 12000; turns++)
    {
      monitor.read_some (100);
      usleep (30000);
      status = monitor.wait_for_exit (0);
    }
  EXPECT_EQ (status, 128 + SIGTERM);
  EXPECT_EQ (monitor.output ().size (), expected.size ());
  EXPECT_TRUE (monitor.output () == expected) << "the output differs from the burst";
  ASSERT_FALSE (monitor.output ().empty ());
  EXPECT_EQ (monitor.output ().back (), '\n');
}

TEST_F (MonitorWithService, StopWithAReaderThatTakesNothingEnds)
{
  /* Standard output is a FIFO whose reader never reads: once it is full,
   * the lines the monitor holds cannot go out.  A stop signal then ends
   * the command after the reader has taken nothing for a while, with the
   * signal's status; the time limit only catches a hang. */
  const std::string name = "org.busquill.NeverRead";
  start_service ({ name });
  scratch_directory directory ("busquill-monitor-fifo");
  const std::string fifo = directory.path () + "/out";
  ASSERT_EQ (mkfifo (fifo.c_str (), 0600), 0);
  /* Close-on-exec, or the monitor would hold a reader of its own. */
  owned_fd reader (open (fifo.c_str (), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE (reader.get (), 0);

  /* The shell gives way to the monitor, which is then the test's own
   * child: however the test ends, the holder ends it and collects it, and
   * no monitor outlives the test holding its standard error open. */
  background_process monitor;
  monitor.start ({ "/bin/sh", "-c", "exec \"$0\" monitor --session --dest \"$1\" >\"$2\"", busquill_path (), name,
                   fifo },
                 monitor_environment);
  const pid_t monitor_pid = monitor.pid ();
  std::string monitor_name;
  for (int i = 0; i < 200 && monitor_name.empty (); i++, usleep (50000))
    monitor_name = unique_name_of (client.get (), monitor_pid);
  ASSERT_FALSE (monitor_name.empty ());

  /* Far more than the FIFO holds; the Ping comes back once every signal
   * is a line held in the monitor. */
  control (client.get (), name, "EmitBurst",
           g_variant_new ("(sssu)", "/org/busquill/Burst", "org.busquill.Burst", "Tick", 20000u));
  ASSERT_TRUE (ping_monitor (client.get (), monitor_name, 10000));
  monitor.send_signal (SIGTERM);
  EXPECT_EQ (monitor.wait_for_exit (20000), 128 + SIGTERM);
}

TEST (Monitor, ReaderGoingAwayEndsTheCommand)
{
  /* head leaves after the first line and nothing more comes: the monitor
   * notices the closed pipe by itself and ends, silently, with 1.  The
   * time limit only catches a hang. */
  for (const std::string name : { "org.busquill.NobodyHere", "org.busquill.ReadByHead" })
    for (const std::string format : { "", " --json" })
    {
      test_service service;
      if (name == "org.busquill.ReadByHead")
        service.start (bus_environment::session ().address (), { name });
      /* With --json the header comes on standard error, which also goes
       * into the pipe. */
      std::string pipeline = "\"$0\" monitor --session --dest " + name + format
                             + " 2>&1 | head -n 1; echo \"status ${PIPESTATUS[0]}\"";
      run_options options;
      options.environment = monitor_environment;
      options.timeout_ms = 30000;
      run_result r = run_program ({ "/bin/bash", "-c", pipeline, busquill_path () }, options);
      EXPECT_FALSE (r.timed_out) << name << format;
      EXPECT_EQ (r.out, all_objects_line (name) + "status 1\n") << name << format;
      EXPECT_EQ (r.err, "") << name << format;
    }
}

TEST_F (MonitorWithService, FailedWriteEndsTheCommand)
{
  /* A file size limit lets the first lines through and fails a later
   * write (EFBIG): the error is reported once and the command ends with
   * 1, instead of running on with nowhere to print. */
  const std::string name = "org.busquill.FileLimit";
  start_service ({ name });

  char directory[] = "/tmp/busquill-monitor-limit-XXXXXX";
  ASSERT_NE (mkdtemp (directory), nullptr);
  const std::string out_path = std::string (directory) + "/out", err_path = std::string (directory) + "/err";
  background_process monitor;
  monitor.start ({ "/bin/sh", "-c",
                   "ulimit -f 2; trap '' XFSZ; exec \"$0\" monitor --session --dest \"$1\" >\"$2\" 2>\"$3\"",
                   busquill_path (), name, out_path, err_path },
                 monitor_environment);
  std::string expected = all_objects_line (name) + owned_line (name, service.unique_name ());
  for (int i = 0; i < 200 && read_text_file (out_path) != expected; i++)
    usleep (50000);
  ASSERT_EQ (read_text_file (out_path), expected);

  control (client.get (), name, "EmitBurst",
           g_variant_new ("(sssu)", "/org/busquill/Burst", "org.busquill.Burst", "Tick", 1000u));
  EXPECT_EQ (monitor.wait_for_exit (20000), 1);
  EXPECT_EQ (read_text_file (err_path), "Error writing to standard output: File too large\n");
  EXPECT_EQ (read_text_file (out_path).rfind (expected, 0), 0u);
  run_program ({ "/bin/rm", "-rf", directory });
}

TEST (Monitor, PeerPretendingToBeABus)
{
  /* What only a peer that pretends to be a bus says: an owner that is not
   * a unique name (at the start, or later in NameOwnerChanged), and
   * signals with names that no bus passes on.  Such an owner is an error,
   * nothing is subscribed to it, and what is printed cannot drive the
   * terminal; GLib has nothing to complain about, even when every
   * complaint is fatal. */
  const std::string name = "org.busquill.Fake";
  const std::string hostile = "\x1b]0;PWNED\x07:1.5";
  const std::string hostile_shown = "\\u001b]0;PWNED\\u0007:1.5";
  struct fake_case
  {
    const char *label;
    std::string owner;
    std::vector<fake_signal> after_match;
    std::string out, err;
  } cases[] = {
    { "owner at the start", hostile, {}, all_objects_line (name),
      "Error: The bus gave " + hostile_shown + " as the owner of " + name + ", which is not a unique name\n" },
    { "well-known owner", "org.busquill.Other", {}, all_objects_line (name),
      "Error: The bus gave org.busquill.Other as the owner of " + name + ", which is not a unique name\n" },
    { "owner changed later",
      ":1.9",
      { { ":1.9", "/org/busquill/A", "org.busquill.Sig\x1b[31m", "Red\x07", "(1,)" },
        { "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
          "('" + name + "', ':1.9', '\\u001b[2J')" } },
      all_objects_line (name) + owned_line (name, ":1.9")
          + "/org/busquill/A: org.busquill.Sig\\u001b[31m.Red\\u0007 (1,)\n" + no_owner_line (name),
      "Error: The bus gave \\u001b[2J as the owner of " + name + ", which is not a unique name\n" },
  };
  for (const fake_case &c : cases)
    for (const char *debug : { "", "fatal-criticals" })
      {
        SCOPED_TRACE (std::string (c.label) + " " + debug);
        fake_bus bus (c.owner, c.after_match);
        run_options options;
        options.environment = { { "G_DEBUG", debug } };
        run_result r = run_busquill ({ "monitor", "--address", bus.address (), "--dest", name }, options);
        EXPECT_EQ (r.status, 1);
        EXPECT_EQ (r.out, c.out);
        EXPECT_EQ (r.err, c.err);
      }
}

TEST_F (MonitorWithService, CompletionCandidates)
{
  const std::string name = "org.busquill.MonitorCompletion";
  start_service ({ name });

  struct completion_case
  {
    std::string line;
    std::string out;     /* exact, unless contains is set */
    bool contains = false;
  } cases[] = {
    { "busquill monitor ", "--system \n--session \n--address \n" },
    { "busquill monitor --address ", "unix:\ntcp:\nnonce-tcp:\n" },
    { "busquill monitor --session ", "--dest \n" },
    { "busquill monitor --session --object-path ", "--dest \n" },
    { "busquill monitor --session --dest " + name + " ", "--object-path \n" },
    { "busquill monitor --session --dest " + name + " --object-path /org/busquill/Test ", "" },
    { "busquill monitor --session --dest " + name + " -o /org/busquill/Test ", "" },
    { "busquill monitor --session --dest " + name + " --object-path /org/busquill/Test extra", "" },
    /* Only unique names of the owner's kind: none for a well-known start. */
    { "busquill monitor --session --dest ", name + " \n", true },
    { "busquill monitor --session --dest org.busq", name + " \n", true },
    { "busquill monitor --session --dest :1", service.unique_name () + " \n", true },
    /* Paths from the root, or below the parent of the typed path. */
    { "busquill monitor --session --dest " + name + " --object-path ", "/ \n", true },
    { "busquill monitor --session --dest " + name + " --object-path /org/busquill/MonitorOwner/x",
      "/org/busquill/MonitorOwner \n", true },
    /* The help word is an unknown option here, and ignored. */
    { "busquill monitor --session --help --dest " + name + " ", "--object-path \n" },
  };
  for (const completion_case &c : cases)
    {
      run_result r = run_busquill ({ "complete", c.line, std::to_string (c.line.size ()) });
      EXPECT_EQ (r.status, 0) << c.line;
      if (c.contains)
        EXPECT_NE (r.out.find (c.out), std::string::npos) << c.line << "\n" << r.out;
      else
        EXPECT_EQ (r.out, c.out) << c.line;
    }

  /* Unique names are listed only when the typed value is one. */
  const std::string dest_line = "busquill monitor --session --dest ";
  run_result well_known = run_busquill ({ "complete", dest_line, std::to_string (dest_line.size ()) });
  EXPECT_EQ (well_known.out.find (":"), std::string::npos) << well_known.out;
  EXPECT_NE (well_known.out.find ("org.freedesktop.DBus \n"), std::string::npos);
  EXPECT_NE (well_known.out.find ("org.busquill.Activatable \n"), std::string::npos);
  EXPECT_EQ (well_known.err, "");

  /* Completion monitors nothing: it ends by itself. */
  const std::string both_line = "busquill monitor --session --dest " + name + " -o /org/busquill/A";
  run_result both = run_busquill ({ "complete", both_line, std::to_string (both_line.size ()) });
  EXPECT_FALSE (both.timed_out);
  EXPECT_EQ (both.status, 0);
}

}  // namespace
