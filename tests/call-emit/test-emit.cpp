/* The emit command against a private session bus and a peer: delivery to a
 * service that records what it receives, the validations, and the
 * completion run. */
#include <algorithm>
#include <thread>

#include "harness.h"

namespace {

const char subscriber_name[] = "org.busquill.Subscriber";

/* The signals the service has recorded; dest is nullptr on a peer. */
std::vector<std::string> received_signals (GDBusConnection *connection, const char *dest)
{
  g_unique<GError> error;
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_sync (
      connection, dest, "/org/busquill/Control", "org.busquill.Control", "ReceivedSignals", nullptr,
      G_VARIANT_TYPE ("(as)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, out_ptr (error)));
  std::vector<std::string> lines;
  if (!reply)
    {
      ADD_FAILURE () << "ReceivedSignals: " << error->message;
      return lines;
    }
  GVariantIter *iter = nullptr;
  g_variant_get (reply.get (), "(as)", &iter);
  g_unique<GVariantIter> owned_iter (iter);
  const char *line = nullptr;
  while (g_variant_iter_next (iter, "&s", &line))
    lines.emplace_back (line);
  return lines;
}

/* The signal left busquill before it ended, but reaches the service on
 * another connection than our question: ask until it is there. */
bool wait_for_signal (GDBusConnection *connection, const char *dest, const std::string &line)
{
  for (int attempt = 0; attempt < 200; attempt++)
    {
      std::vector<std::string> lines = received_signals (connection, dest);
      if (std::find (lines.begin (), lines.end (), line) != lines.end ())
        return true;
      std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
  return false;
}

class Emit : public service_suite<Emit>
{
public:
  static std::vector<std::string> service_names () { return { subscriber_name }; }
  static std::vector<std::string> service_arguments () { return { "--record-signals" }; }
};

TEST_F (Emit, BroadcastAndUnicastArrive)
{
  run_result r = run_busquill ({ "emit", "--session", "--object-path", "/org/busquill/Emitted", "--signal",
                                 "org.busquill.Signals.Changed", "42", "hello", "--", "-1" });
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.out, "");
  EXPECT_EQ (r.err, "");
  EXPECT_TRUE (wait_for_signal (client.get (), subscriber_name,
                                "broadcast /org/busquill/Emitted org.busquill.Signals.Changed (42, 'hello', -1)"));

  /* Split at the last dot; no words give the empty body. */
  r = run_busquill ({ "emit", "--session", "--dest", service->unique_name (), "--object-path", "/",
                      "--signal", "org.busquill.Deep.Signals.Direct" });
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.err, "");
  EXPECT_TRUE (wait_for_signal (client.get (), subscriber_name, "unicast / org.busquill.Deep.Signals.Direct ()"));
}

TEST_F (Emit, ValidationInOrder)
{
  struct validation_case
  {
    std::vector<std::string> args;
    std::string err;
  };
  const validation_case cases[] = {
    { { "--dest", "org.busquill.Subscriber" }, "Error: org.busquill.Subscriber is not a valid unique bus name.\n" },
    { { "--dest", ":bad..name", "--object-path", "/", "--signal", "a.b.C" },
      "Error: :bad..name is not a valid unique bus name.\n" },
    { {}, "Error: Object path is not specified\n" },
    { { "--object-path", "x", "--signal", "nodot" }, "Error: x is not a valid object path\n" },
    { { "--object-path", "/" }, "Error: Signal name is not specified\n" },
    { { "--object-path", "/", "--signal", "Changed" }, "Error: Signal name “Changed” is invalid\n" },
    { { "--object-path", "/", "--signal", ".Changed" }, "Error:  is not a valid interface name\n" },
    { { "--object-path", "/", "--signal", "org.busquill." }, "Error:  is not a valid member name\n" },
    { { "--object-path", "/", "--signal", "1org.busquill.X" }, "Error: 1org.busquill is not a valid interface name\n" },
    { { "--object-path", "/", "--signal", "org.busquill.1X" }, "Error: 1X is not a valid member name\n" },
    { { "--object-path", "/", "--signal", "org.busquill.Signals.Unparsed", "ok", "x\\" },
      "Error parsing parameter 2: expected value:\n  x\\\n  ^ \n\n" },
  };
  for (const validation_case &c : cases)
    {
      std::vector<std::string> args{ "emit", "--session" };
      args.insert (args.end (), c.args.begin (), c.args.end ());
      run_result r = run_busquill (args);
      EXPECT_EQ (r.status, 1) << c.err;
      EXPECT_EQ (r.out, "") << c.err;
      EXPECT_EQ (r.err, c.err);
    }

  run_result r = run_busquill ({ "emit", "--session", "--help" });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err.rfind ("Usage:\n  busquill emit [OPTION…]\n\nEmit a signal.\n", 0), 0u) << r.err;

  /* The word that could not be parsed sent nothing: the next signal is
   * the first one to arrive after it. */
  r = run_busquill ({ "emit", "--session", "--object-path", "/", "--signal", "org.busquill.Signals.Marker" });
  EXPECT_EQ (r.status, 0) << r.err;
  ASSERT_TRUE (wait_for_signal (client.get (), subscriber_name, "broadcast / org.busquill.Signals.Marker ()"));
  for (const std::string &line : received_signals (client.get (), subscriber_name))
    EXPECT_EQ (line.find ("Unparsed"), std::string::npos) << line;
}

/* n copies of text. */
std::string repeated (const std::string &text, int n)
{
  std::string result;
  for (int i = 0; i < n; i++)
    result += text;
  return result;
}

/* A body that the bus would drop the connection for is refused before
 * anything is sent, by emit and by call alike. */
TEST_F (Emit, BodiesThatDBusCannotCarryAreRefused)
{
  struct body_case
  {
    std::string word;
    std::string err;
  };
  const std::string parameter = "Error: Parameter 1 of type ";
  const body_case cases[] = {
    { "just 5", parameter + "“mi” cannot be sent over D-Bus: D-Bus has no maybe type\n" },
    { "@mi nothing", parameter + "“mi” cannot be sent over D-Bus: D-Bus has no maybe type\n" },
    { "{1,2}", parameter + "“{ii}” cannot be sent over D-Bus: a dictionary entry can only be an element of an array\n" },
    { repeated ("[", 33) + "1" + repeated ("]", 33),
      parameter + "“" + repeated ("a", 33) + "i” cannot be sent over D-Bus: arrays nested more than 32 deep\n" },
    { repeated ("(", 33) + "1" + repeated (",)", 33),
      parameter + "“" + repeated ("(", 33) + "i" + repeated (")", 33)
          + "” cannot be sent over D-Bus: structures nested more than 32 deep\n" },
    { repeated ("<", 65) + "1" + repeated (">", 65),
      parameter + "“v” cannot be sent over D-Bus: containers nested more than 64 deep\n" },
  };
  for (const body_case &c : cases)
    {
      run_result emitted = run_busquill ({ "emit", "--session", "--object-path", "/", "--signal",
                                           "org.busquill.Signals.Uncarried", c.word });
      EXPECT_EQ (emitted.status, 1) << c.word;
      EXPECT_EQ (emitted.out, "") << c.word;
      EXPECT_EQ (emitted.err, c.err) << c.word;

      run_result called = run_busquill ({ "call", "--session", "--dest", subscriber_name, "--object-path",
                                          "/org/busquill/Calls/Opaque", "--method",
                                          "org.busquill.Calls.Echo", c.word });
      EXPECT_EQ (called.status, 1) << c.word;
      EXPECT_EQ (called.out, "") << c.word;
      EXPECT_EQ (called.err, c.err) << c.word;
    }

  /* Nothing was sent: the next signal is the first to arrive after them. */
  run_result r = run_busquill ({ "emit", "--session", "--object-path", "/", "--signal",
                                 "org.busquill.Signals.AfterUncarried" });
  EXPECT_EQ (r.status, 0) << r.err;
  ASSERT_TRUE (wait_for_signal (client.get (), subscriber_name, "broadcast / org.busquill.Signals.AfterUncarried ()"));
  for (const std::string &line : received_signals (client.get (), subscriber_name))
    EXPECT_EQ (line.find ("Signals.Uncarried"), std::string::npos) << line;
}

TEST (EmitToPeer, PlainConnectionWithoutDestination)
{
  test_service peer;
  peer.start_peer ({ "--record-signals" });
  run_result r = run_busquill ({ "emit", "--address", peer.peer_address (), "--object-path", "/peer",
                                 "--signal", "org.busquill.Peer.Hello", "\"it's\"" });
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.err, "");

  g_unique<GError> error;
  g_ref<GDBusConnection> connection = adopt_ref (g_dbus_connection_new_for_address_sync (
      peer.peer_address ().c_str (), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr,
      out_ptr (error)));
  ASSERT_TRUE (connection) << error->message;
  EXPECT_TRUE (wait_for_signal (connection.get (), nullptr, "broadcast /peer org.busquill.Peer.Hello (\"it's\",)"));
  connection.reset ();

  /* A destination needs a message bus, which a peer is not. */
  r = run_busquill ({ "emit", "--address", peer.peer_address (), "--dest", ":1.1", "--object-path", "/peer",
                      "--signal", "org.busquill.Peer.Hello" });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err.rfind ("Error connecting: ", 0), 0u) << r.err;
}

TEST_F (Emit, Completion)
{
  const std::string base = "busquill emit --session ";
  const std::string dest = base + "--dest " + subscriber_name + " ";
  const std::string with_path = dest + "--object-path /org/busquill/Calls ";
  const std::string signals = "org.busquill.Calls.Changed \norg.busquill.Calls.Extra.Moved \n";
  struct completion_case
  {
    std::string line;
    std::string out;
  };
  const completion_case cases[] = {
    { "busquill emit --dest ", "--system \n--session \n--address \n" },
    /* Both option words are offered together. */
    { base, "--dest \n--object-path \n" },
    { base + "--object-path ", "--dest \n--object-path \n" },
    { base + "--signal a.b.C ", "--dest \n--object-path \n" },
    { dest, "--object-path \n" },
    { dest + "--object-path ", "/ \n" },
    { base + "--object-path /a ", "--signal \n" },
    /* Without a destination there is nothing to list. */
    { base + "--object-path /a/b", "" },
    { base + "--object-path /a --signal ", "" },
    { base + "--object-path /a --signal a.", "" },
    { with_path, "--signal \n" },
    { with_path + "--signal ", signals },
    { with_path + "--signal org.busquill.Calls.C", signals },
    { with_path + "--signal org.busquill.Calls.Changed ", "" },
    { with_path + "--signal Changed ", "" },
    /* After "--" every word is a parameter word: no option, no value. */
    { base + "-- ", "" },
    { base + "-- --dest ", "" },
    { with_path + "-- ", "" },
    { dest + "--signal org.busquill.Calls.Changed -- ", "" },
  };
  for (const completion_case &c : cases)
    {
      run_result r = run_busquill ({ "complete", c.line, std::to_string (c.line.size ()) });
      EXPECT_EQ (r.status, 0) << c.line;
      EXPECT_EQ (r.out, c.out) << c.line;
      EXPECT_EQ (r.err, "") << c.line;
    }

  /* Only well-known names after "--dest", although a signal can only go
   * to a unique name; unique ones when the value begins with ':'. */
  run_result names = run_busquill ({ "complete", base + "--dest ", std::to_string (base.size () + 7) });
  EXPECT_NE (names.out.find (std::string (subscriber_name) + " \n"), std::string::npos) << names.out;
  EXPECT_EQ (names.out.find (':'), std::string::npos) << names.out;
  const std::string typing_unique = base + "--dest :1";
  run_result unique = run_busquill ({ "complete", typing_unique, std::to_string (typing_unique.size ()) });
  EXPECT_NE (unique.out.find (service->unique_name () + " \n"), std::string::npos) << unique.out;

  /* A completion run emits nothing. */
  const std::string quiet = base + "--object-path / --signal org.busquill.Signals.Quiet ";
  run_busquill ({ "complete", quiet, std::to_string (quiet.size ()) });
  run_result r = run_busquill ({ "emit", "--session", "--object-path", "/", "--signal",
                                 "org.busquill.Signals.AfterQuiet" });
  ASSERT_TRUE (wait_for_signal (client.get (), subscriber_name, "broadcast / org.busquill.Signals.AfterQuiet ()"));
  for (const std::string &line : received_signals (client.get (), subscriber_name))
    EXPECT_EQ (line.find ("Signals.Quiet"), std::string::npos) << line;
}

}  // namespace
