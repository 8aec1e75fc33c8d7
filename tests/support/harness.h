/* What the end-to-end tests stand on: private buses, the test
 * service, and running the built programs as a user would, with a time
 * limit so that a hang fails the test instead of stalling the suite. */
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "gutil.h"

using environment_list = std::vector<std::pair<std::string, std::string>>;

/* The plain C locale, whose character set is ASCII: what a program writes
 * for the terminal is converted, what it writes for programs must not
 * be. */
inline const environment_list c_locale_environment = { { "LC_ALL", "C" }, { "LANGUAGE", "" } };

struct run_options
{
  /* Variables set (or, with an empty value, removed) on top of ours. */
  environment_list environment;
  int timeout_ms = 20000;
  /* Run with standard output (and standard error) on a pseudo-terminal. */
  bool terminal = false;
  /* Run with standard output opened for writing on this file instead
   * (/dev/full, say); nothing of it is read back. */
  std::string stdout_file;
  /* Run with standard output a pipe whose reader has already gone. */
  bool stdout_reader_gone = false;
  /* Run with standard error on the pipe of standard output, so that out
   * holds both streams in the order they were written (err stays empty). */
  bool merge_stderr = false;
  /* Run from this directory. */
  std::string directory;
};

struct run_result
{
  std::string out;
  std::string err;
  int status = -1;       /* exit status, or 128 + signal number */
  bool timed_out = false;
};

/* Runs a program to its end (or to the time limit, then kills it). */
run_result run_program (const std::vector<std::string> &argv, const run_options &options = {});

/* Options that preload library into the program run (a probe that
 * interposes GIO's functions), in a sanitizer build too. */
run_options preloaded (const char *library);

/* Runs the built busquill with the given arguments, in the C locale. */
run_result run_busquill (const std::vector<std::string> &args, const run_options &options = {});

/* Paths of the built programs and of the test data. */
const char *busquill_path ();
const char *test_service_path ();
const char *test_broker_path ();

/* A program running in the background whose standard output is read as it
 * comes.  Standard error is passed through to the test's. */
class background_process
{
public:
  background_process () = default;
  background_process (const background_process &) = delete;
  background_process &operator= (const background_process &) = delete;
  ~background_process ();

  void start (const std::vector<std::string> &argv, const environment_list &environment = {});
  /* Reads until the output holds text (from the start of the output) or the
   * time limit passes; returns whether it was found. */
  bool wait_for_output (const std::string &text, int timeout_ms = 10000);
  /* Reads until the output has at least count lines. */
  bool wait_for_lines (std::size_t count, int timeout_ms = 10000);
  /* Reads what has come, at most 64 KiB, waiting up to timeout_ms for
   * something to come; returns false once the output has ended. */
  bool read_some (int timeout_ms);
  /* Waits for the process to end by itself; returns its status, or -1 when
   * it is still running at the limit. */
  int wait_for_exit (int timeout_ms);
  /* Ends the process (SIGTERM, then SIGKILL) and collects it. */
  void stop ();
  void send_signal (int signal_number);

  const std::string &output () const { return output_; }
  std::vector<std::string> lines () const;
  pid_t pid () const { return pid_; }
  bool running () const { return pid_ > 0; }

private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int status_ = -1;
  std::string output_;
};

/* A descriptor with one owner, closed when the holder goes, however the
 * test ends.  Open it close-on-exec: a descriptor that a program run by
 * the test inherits stays open as long as that program lives. */
class owned_fd
{
public:
  explicit owned_fd (int fd = -1) : fd_ (fd) {}
  owned_fd (const owned_fd &) = delete;
  owned_fd &operator= (const owned_fd &) = delete;
  ~owned_fd ();

  int get () const { return fd_; }

private:
  int fd_;
};

/* A directory of the test's own under /tmp, removed with everything in
 * it when the holder goes. */
class scratch_directory
{
public:
  explicit scratch_directory (const char *prefix);
  ~scratch_directory ();
  scratch_directory (const scratch_directory &) = delete;
  scratch_directory &operator= (const scratch_directory &) = delete;

  const std::string &path () const { return path_; }

private:
  std::string path_;
};

/* busquill in the background, its standard output read as it comes and
 * its standard error kept in a file, to be read once it has ended.  The
 * environment is added to ours. */
class background_busquill
{
public:
  background_busquill (const std::vector<std::string> &args, const environment_list &environment);

  background_process process;
  std::string err () const;

private:
  scratch_directory directory_{ "busquill-stderr" };
  std::string err_file_;
};

/* The bus implementations the end-to-end tests run against: every test
 * binary runs on dbus-daemon, and again on dbus-broker (--test-bus). */
enum class bus_kind
{
  dbus_daemon,
  dbus_broker,
};

/* Where the two buses differ, as far as the tests see it.  A test that
 * meets a difference asks here and checks what that bus does, never skips. */
struct bus_traits
{
  const char *name;
  /* The bus starts a service from its service directory itself.
   * dbus-broker hands every start to systemd, which is not running here,
   * so every start fails. */
  bool activation;
  /* What the bus answers, after "GDBus.Error:", to a start of a name that
   * no service file provides, and to one of org.busquill.NeverStarts,
   * whose program exits with status 1; @NAME@ stands for the name. */
  const char *not_activatable;
  const char *failed_start;
  /* The bus's introspection of "/" describes the bus object itself, not
   * only the way to /org/freedesktop/DBus (dbus-broker answers the bus's
   * methods at any path, but describes them only there). */
  bool bus_object_at_root;
  /* The command name (as /proc/PID/comm has it) of the process whose
   * credentials the bus gives as its own: dbus-broker gives its
   * launcher's. */
  const char *bus_credentials_command;
  /* The bus ends a call that waits too long for its reply with a NoReply
   * of its own (dbus-daemon's reply_timeout); dbus-broker has no such
   * time-out, and a call waits at the bus until its reply comes. */
  bool reply_timeout;
};

const bus_traits &traits_of (bus_kind kind);

/* busquill's line for a bus error text of the traits, for name:
 * "Error: GDBus.Error:TEXT\n". */
std::string bus_error_line (const char *text, const std::string &name);

/* A private bus with the tests' configuration: a socket in a temporary
 * directory and a service directory for activation.  dbus-daemon runs
 * directly; dbus-broker runs in a private mount namespace, started by
 * busquill-test-broker, and needs root. */
class test_bus
{
public:
  test_bus () = default;
  test_bus (const test_bus &) = delete;
  test_bus &operator= (const test_bus &) = delete;
  ~test_bus () { stop (); }

  /* Starts a bus of the kind the binary runs on and waits until it
   * answers.  extra_config (elements of busconfig) comes after the tests'
   * own configuration: a policy of its own, say, or other limits. */
  void start (const std::string &extra_config = {});
  void stop ();
  const std::string &address () const { return address_; }
  /* The process that is the bus: the daemon, or the broker. */
  pid_t pid () const { return kind_ == bus_kind::dbus_broker ? broker_ : daemon_.pid (); }
  /* Every process started for the bus: the daemon; or the journal
   * stand-in, the launcher and the broker. */
  std::vector<pid_t> processes () const;

private:
  void start_broker (const std::string &config_path);
  void stop_broker ();

  bus_kind kind_ = bus_kind::dbus_daemon;
  /* dbus-daemon, or busquill-test-broker. */
  background_process daemon_;
  pid_t launcher_ = -1;
  pid_t broker_ = -1;
  std::string directory_;
  std::string address_;
};

/* The test service on a bus, owning the given names. */
class test_service
{
public:
  /* Starts busquill-test-service with the names and extra arguments on the
   * bus at bus_address, environment added to ours, and waits for it to be
   * ready. */
  void start (const std::string &bus_address, const std::vector<std::string> &names,
              const std::vector<std::string> &extra_args = {}, const environment_list &environment = {});
  /* Starts it as a peer listening at a fresh address (no bus). */
  void start_peer (const std::vector<std::string> &extra_args = {});
  void stop () { process_.stop (); }

  /* The unique name on the bus, or the client address of a peer. */
  const std::string &unique_name () const { return unique_name_; }
  const std::string &peer_address () const { return unique_name_; }
  background_process &process () { return process_; }

  /* After a Restart: waits for the new READY line and returns the new
   * unique name. */
  std::string wait_for_restart (int timeout_ms = 10000);

private:
  /* Where a peer listens; declared first, so that it goes after the
   * process. */
  std::unique_ptr<scratch_directory> listen_directory_;
  background_process process_;
  std::string unique_name_;
  std::size_t ready_lines_ = 0;
};

/* A connection of the test itself, to script the service (empty on
 * failure, with a test failure). */
g_ref<GDBusConnection> connect_test_client (const std::string &address);

/* Calls interface.method at path on dest, with a generous time-out (in
 * ms); returns the reply (empty on error, with a test failure). */
g_ref<GVariant> call_or_fail (GDBusConnection *connection, const std::string &dest, const char *path,
                              const char *interface, const char *method, GVariant *parameters,
                              int timeout_ms = 10000);

/* Calls org.busquill.Control.<method> on the service at dest; returns the
 * reply (empty on error, with a test failure). */
g_ref<GVariant> control_call (GDBusConnection *connection, const std::string &dest, const char *method,
                              GVariant *parameters, int timeout_ms = 10000);

/* How many Introspect calls the service at dest has received (0 on
 * error, with a test failure). */
std::size_t introspect_call_count (GDBusConnection *connection, const std::string &dest);

/* The property requests (Get and GetAll, one line each) that the service
 * at dest has received so far (none on error, with a test failure). */
std::vector<std::string> property_requests (GDBusConnection *connection, const std::string &dest);

/* The two buses every end-to-end test binary has: a session bus and a
 * second one standing in for the system bus.  DBUS_SESSION_BUS_ADDRESS and
 * DBUS_SYSTEM_BUS_ADDRESS point at them for the programs the tests run. */
class bus_environment : public ::testing::Environment
{
public:
  void SetUp () override;
  void TearDown () override;

  static test_bus &session ();
  static test_bus &system ();

  /* The kind of bus of this binary's run (chosen in main, before the
   * buses start) and what sets it apart. */
  static void use (bus_kind kind);
  static bus_kind kind ();
  static const bus_traits &traits () { return traits_of (kind ()); }
};

/* A suite of tests against one test service on the session bus, started
 * once for the whole suite, with a connection of the test's own to script
 * it.  A suite derives from service_suite<itself> and names what the
 * service owns in a static service_names (), and its extra arguments in a
 * static service_arguments () when it has any. */
template <typename Suite> class service_suite : public ::testing::Test
{
protected:
  static void SetUpTestSuite ()
  {
    service = std::make_unique<test_service> ();
    service->start (bus_environment::session ().address (), Suite::service_names (),
                    Suite::service_arguments ());
    client = connect_test_client (bus_environment::session ().address ());
  }
  static void TearDownTestSuite ()
  {
    client.reset ();
    service.reset ();
  }
  static std::vector<std::string> service_arguments () { return {}; }

  static inline std::unique_ptr<test_service> service;
  static inline g_ref<GDBusConnection> client;
};

/* Splits text into lines (without their newlines). */
std::vector<std::string> split_lines (const std::string &text);

/* One JSON document parsed with json-glib (whose integers stay exact, unlike
 * readers that take every number as a double) and written again compactly:
 * two texts give the same result exactly when they hold the same values, of
 * the same JSON types, in the same order.  Text that is not one JSON
 * document, or that holds a raw control character (which JSON forbids and
 * json-glib's parser lets pass), gives a description of the fault. */
std::string canonical_json (const std::string &text);
