/*
 * Runs the programs of the end-to-end tests, collects their output and provides the private buses
 * they talk over. run_program forks, reads both outputs until they end or time runs out, and
 * returns the result; background_process keeps a program running and gathers its output as the
 * waiting methods are called. The buses, the test service and a busquill in the background are
 * built on the latter. The environment object starts a session and a system bus and exports their
 * addresses, which later children inherit through make_environment. Waits work against one
 * deadline, so repeated partial reads do not extend them.
 */
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <algorithm>
#include <unistd.h>

extern char **environ;

namespace {

/* In a child between fork and exec: a test that dies (a sanitizer's
 * abort, a crash) takes the programs it started along.  A bus left
 * behind would hold the test's output pipe open, and the test runner
 * would wait on it until its time-out. */
void end_with_parent (pid_t parent)
{
  // The order matters: if the parent dies before prctl takes effect no signal will come, but
  // getppid then differs from the pid noted before the fork. The setting survives the exec.
  prctl (PR_SET_PDEATHSIG, SIGTERM);
  if (getppid () != parent)
    _exit (127);
}

using clock_type = std::chrono::steady_clock;

// Stops at 0, since poll takes a negative time-out as waiting without end. Fractions are cut off:
// 0.9 ms left counts as 0.
int remaining_ms (clock_type::time_point deadline)
{
  auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - clock_type::now ()).count ();
  return left < 0 ? 0 : (int) left;
}

/* Our environment with the overrides applied; an empty value removes. */
std::vector<std::string> make_environment (const environment_list &overrides)
{
  std::vector<std::string> result;
  for (char **entry = environ; *entry != nullptr; entry++)
    {
      std::string text (*entry);
      // An entry without an equals sign is taken whole as the name. Each inherited variable that
      // an override names is dropped here; the loop below puts the new value in.
      std::string name = text.substr (0, text.find ('='));
      bool overridden = false;
      for (const auto &[key, value] : overrides)
        overridden = overridden || key == name;
      if (!overridden)
        result.push_back (text);
    }
  /* A later override of the same name wins: a caller's own LC_ALL comes
   * after the default that run_busquill puts first. */
  for (std::size_t i = 0; i < overrides.size (); i++)
    {
      const auto &[key, value] = overrides[i];
      bool overridden_later = false;
      for (std::size_t j = i + 1; j < overrides.size (); j++)
        overridden_later = overridden_later || overrides[j].first == key;
      // The last override of a name decides alone. LC_ALL=C.UTF-8 followed by LC_ALL=de_DE.UTF-8
      // leaves the second, and an empty value in last place removes the name even if an earlier
      // one set it.
      if (!value.empty () && !overridden_later)
        result.push_back (key + "=" + value);
    }
  return result;
}

// The pointers lead into the strings given, which must outlive the result and stay unchanged. The
// null pointer at the end is what execve stops at.
std::vector<char *> c_vector (std::vector<std::string> &strings)
{
  std::vector<char *> result;
  for (std::string &s : strings)
    result.push_back (s.data ());
  result.push_back (nullptr);
  return result;
}

// Follows the shell: exit status 3 stays 3, death by SIGKILL, signal 9, becomes 137.
int decode_status (int status)
{
  if (WIFEXITED (status))
    return WEXITSTATUS (status);
  if (WIFSIGNALED (status))
    return 128 + WTERMSIG (status);
  return -1;
}

/* Reads what is there on fd into text; returns false at end of file. */
bool drain (int fd, std::string &text)
{
  // One read for each call, so the caller should have polled first. An interrupted read counts as
  // still open. Other errors count as the end, among them the EIO that a pseudo-terminal gives
  // once its last user has closed it.
  char buffer[65536];
  ssize_t n = read (fd, buffer, sizeof buffer);
  if (n > 0)
    {
      text.append (buffer, (std::size_t) n);
      return true;
    }
  if (n < 0 && (errno == EINTR || errno == EAGAIN))
    return true;
  return false;
}

// A file that cannot be read gives an empty string, the same as an empty file.
std::string read_file (const std::string &path)
{
  g_text contents;
  gsize length = 0;
  if (!g_file_get_contents (path.c_str (), out_ptr (contents), &length, nullptr))
    return {};
  return std::string (contents.get (), length);
}

std::string replace_all (std::string text, const std::string &from, const std::string &to)
{
  // The search goes on behind the inserted text, so a replacement may contain what it replaces:
  // test_bus::start puts its extra configuration before "</busconfig>" in just this way. An empty
  // search text would not end.
  for (std::size_t at = text.find (from); at != std::string::npos; at = text.find (from, at + to.size ()))
    text.replace (at, from.size (), to);
  return text;
}

}  // namespace

const char *busquill_path () { return BUSQUILL_BINARY; }
const char *test_service_path () { return TEST_SERVICE_BINARY; }
const char *test_broker_path () { return TEST_BROKER_BINARY; }

// Brings JSON into one spelling, so that tests can compare texts that differ in white space. A
// problem is returned as a sentence in place of the JSON, so the failed comparison shows the
// reason.
std::string canonical_json (const std::string &text)
{
  // Line feeds are refused as well, so the caller passes one line without its end. The unsigned
  // type keeps UTF-8 bytes from 0x80 up from looking negative and so below 0x20.
  for (unsigned char c : text)
    if (c < 0x20)
      return "raw control character " + std::to_string (c) + " in: " + text;
  g_ref<JsonParser> parser = adopt_ref (json_parser_new ());
  g_unique<GError> error;
  if (!json_parser_load_from_data (parser.get (), text.c_str (), (gssize) text.size (), out_ptr (error)))
    return "not JSON (" + std::string (error->message) + "): " + text;
  if (json_parser_get_root (parser.get ()) == nullptr)
    return "no JSON document";
  g_ref<JsonGenerator> generator = adopt_ref (json_generator_new ());
  json_generator_set_root (generator.get (), json_parser_get_root (parser.get ()));
  g_text written (json_generator_to_data (generator.get (), nullptr));
  return written.get ();
}

// A final line feed adds no empty line: "a\nb\n" gives a and b. Empty lines in the middle are
// kept, and a last line without its end counts.
std::vector<std::string> split_lines (const std::string &text)
{
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size ())
    {
      std::size_t end = text.find ('\n', start);
      if (end == std::string::npos)
        end = text.size ();
      lines.push_back (text.substr (start, end - start));
      start = end + 1;
    }
  return lines;
}

run_result run_program (const std::vector<std::string> &argv, const run_options &options)
{
  run_result result;
  // Arguments and environment are laid out before the fork, so the child need not allocate memory:
  // in a process with threads, as GDBus makes this one, another thread may have held the
  // allocator's lock at the fork.
  std::vector<std::string> args = argv;
  std::vector<char *> c_args = c_vector (args);
  std::vector<std::string> env = make_environment (options.environment);
  std::vector<char *> c_env = c_vector (env);

  int out_pipe[2], err_pipe[2];
  int terminal_fd = -1;
  std::string terminal_name;
  // Close-on-exec leaves the child just the descriptors it duplicates. A program started meanwhile
  // that inherited a write end would keep the end of file from showing.
  if (pipe2 (err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error ("pipe");
  if (options.terminal)
    {
      terminal_fd = posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (terminal_fd < 0 || grantpt (terminal_fd) != 0 || unlockpt (terminal_fd) != 0)
        throw std::runtime_error ("pseudo-terminal");
      terminal_name = ptsname (terminal_fd);
      // The master side takes the place of the pipe's read end. There is no write end to pass on:
      // the child opens the terminal by name.
      out_pipe[0] = terminal_fd;
      out_pipe[1] = -1;
    }
  else if (pipe2 (out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error ("pipe");
  /* Writes then fail with EPIPE from the first one on. */
  if (options.stdout_reader_gone)
    {
      close (out_pipe[0]);
      out_pipe[0] = -1;
    }

  const pid_t parent = getpid ();
  pid_t pid = fork ();
  if (pid == 0)
    {
      end_with_parent (parent);
      int in = open ("/dev/null", O_RDONLY);
      dup2 (in, 0);
      if (options.terminal)
        {
          // A new session has no controlling terminal, so the terminal opened next becomes it.
          setsid ();
          int slave = open (terminal_name.c_str (), O_RDWR);
          dup2 (slave, 1);
        }
      else if (!options.stdout_file.empty ())
        {
          int out = open (options.stdout_file.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          // The child leaves with _exit, which neither runs the exit handlers of the test nor
          // flushes its buffers a second time. The status tells what failed: 125 the output file,
          // 126 the directory, 127 the exec.
          if (out < 0)
            _exit (125);
          dup2 (out, 1);
        }
      else
        dup2 (out_pipe[1], 1);
      // Has to follow the set-up of descriptor 1, because merging copies whatever that is by now.
      dup2 (options.merge_stderr ? 1 : err_pipe[1], 2);
      if (!options.directory.empty () && chdir (options.directory.c_str ()) != 0)
        _exit (126);
      execve (c_args[0], c_args.data (), c_env.data ());
      _exit (127);
    }
  // The parent must give up its write ends, or the reads below would not see the end of file when
  // the child is done.
  if (out_pipe[1] >= 0)
    close (out_pipe[1]);
  close (err_pipe[1]);

  auto deadline = clock_type::now () + std::chrono::milliseconds (options.timeout_ms);
  bool out_open = out_pipe[0] >= 0, err_open = true;
  while (out_open || err_open)
    {
      // poll skips an entry with descriptor -1, so a stream that has ended is left out while the
      // other is still read. Reading both in turn keeps the child from blocking on a full pipe.
      pollfd fds[2] = { { out_open ? out_pipe[0] : -1, POLLIN, 0 }, { err_open ? err_pipe[0] : -1, POLLIN, 0 } };
      int ready = poll (fds, 2, remaining_ms (deadline));
      // What has been read so far is kept. The status becomes 137 from the SIGKILL, unless the
      // program had ended by itself just before.
      if (ready == 0)
        {
          result.timed_out = true;
          kill (pid, SIGKILL);
          break;
        }
      if (ready < 0)
        {
          if (errno == EINTR)
            continue;
          break;
        }
      // A hang-up may come with data still in the pipe, so it leads to a read too; just a read
      // that finds the end closes the stream.
      if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
        out_open = drain (out_pipe[0], result.out);
      if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
        err_open = drain (err_pipe[0], result.err);
    }
  if (out_pipe[0] >= 0)
    close (out_pipe[0]);
  close (err_pipe[0]);

  int status = 0;
  while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    ;
  result.status = decode_status (status);
  return result;
}

run_options preloaded (const char *library)
{
  run_options options;
  const char *asan = g_getenv ("ASAN_OPTIONS");
  const std::string asan_options = asan != nullptr && *asan != '\0' ? std::string (asan) + ":" : std::string ();
  // Options already set are kept in front, joined by a colon: a=1 becomes
  // a=1:verify_asan_link_order=0.
  options.environment = { { "LD_PRELOAD", library },
                          /* A sanitizer build wants its runtime loaded first. */
                          { "ASAN_OPTIONS", asan_options + "verify_asan_link_order=0" } };
  return options;
}

run_result run_busquill (const std::vector<std::string> &args, const run_options &options)
{
  std::vector<std::string> argv{ busquill_path () };
  argv.insert (argv.end (), args.begin (), args.end ());
  run_options with_locale = options;
  // The defaults go in front, so a caller's own LC_ALL or LANGUAGE comes later and wins. The empty
  // LANGUAGE removes it from the environment.
  with_locale.environment.insert (with_locale.environment.begin (), { { "LC_ALL", "C.UTF-8" }, { "LANGUAGE", "" } });
  return run_program (argv, with_locale);
}

background_process::~background_process ()
{
  stop ();
}

// Returns as soon as the child is forked; a failed exec shows up later as exit status 127.
// Standard error is shared with the test. An earlier process has to be stopped first, since its
// pid and descriptor are overwritten here.
void background_process::start (const std::vector<std::string> &argv, const environment_list &environment)
{
  std::vector<std::string> args = argv;
  std::vector<char *> c_args = c_vector (args);
  std::vector<std::string> env = make_environment (environment);
  std::vector<char *> c_env = c_vector (env);
  int out_pipe[2];
  if (pipe2 (out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error ("pipe");
  const pid_t parent = getpid ();
  pid_t pid = fork ();
  if (pid == 0)
    {
      end_with_parent (parent);
      int in = open ("/dev/null", O_RDONLY);
      dup2 (in, 0);
      dup2 (out_pipe[1], 1);
      execve (c_args[0], c_args.data (), c_env.data ());
      _exit (127);
    }
  close (out_pipe[1]);
  pid_ = pid;
  out_fd_ = out_pipe[0];
  output_.clear ();
  status_ = -1;
}

// True means that it is worth trying again at once: something was read or the wait was
// interrupted. False stands for time-out, error and end of file alike; the end is recognised by
// out_fd_ being -1.
bool background_process::read_some (int timeout_ms)
{
  if (out_fd_ < 0)
    return false;
  pollfd fd = { out_fd_, POLLIN, 0 };
  int ready = poll (&fd, 1, timeout_ms);
  if (ready <= 0)
    return ready < 0 && errno == EINTR;
  if (!drain (out_fd_, output_))
    {
      close (out_fd_);
      out_fd_ = -1;
      return false;
    }
  return true;
}

bool background_process::wait_for_output (const std::string &text, int timeout_ms)
{
  auto deadline = clock_type::now () + std::chrono::milliseconds (timeout_ms);
  // Looks through all output since the start, so text that came earlier counts at once. A failed
  // read ends the wait when the output is closed or the time is up, with one more look in case the
  // text is there.
  while (output_.find (text) == std::string::npos)
    if (!read_some (remaining_ms (deadline)) && (out_fd_ < 0 || remaining_ms (deadline) == 0))
      return output_.find (text) != std::string::npos;
  return true;
}

bool background_process::wait_for_lines (std::size_t count, int timeout_ms)
{
  auto deadline = clock_type::now () + std::chrono::milliseconds (timeout_ms);
  // Counts line feeds, so a line that is still being written does not count yet.
  auto complete_lines = [this] () { return (std::size_t) std::count (output_.begin (), output_.end (), '\n'); };
  while (complete_lines () < count)
    if (!read_some (remaining_ms (deadline)) && (out_fd_ < 0 || remaining_ms (deadline) == 0))
      return complete_lines () >= count;
  return true;
}

// Returns the decoded status, or -1 while the process still runs at the deadline. Once it has been
// collected, further calls return the same status.
int background_process::wait_for_exit (int timeout_ms)
{
  if (pid_ <= 0)
    return status_;
  auto deadline = clock_type::now () + std::chrono::milliseconds (timeout_ms);
  for (;;)
    {
      int status = 0;
      pid_t done = waitpid (pid_, &status, WNOHANG);
      if (done == pid_)
        {
          // The process is gone, but its last output may still be in the pipe; it is read before
          // the caller gets to look at it.
          while (read_some (0))
            ;
          pid_ = -1;
          status_ = decode_status (status);
          return status_;
        }
      if (remaining_ms (deadline) == 0)
        return -1;
      // Keeps reading while it waits, or a program with much to say would block on a full pipe and
      // not exit. Slices of 20 ms bound how late the exit is noticed. After the end of the output
      // read_some returns at once, and the short sleep prevents a busy loop.
      if (!read_some (std::min (20, remaining_ms (deadline))))
        usleep (1000);
    }
}

void background_process::send_signal (int signal_number)
{
  // The test matters, as pid_ is -1 after the exit and kill with -1 would signal every process we
  // may signal.
  if (pid_ > 0)
    kill (pid_, signal_number);
}

void background_process::stop ()
{
  // Five seconds to end on SIGTERM, then SIGKILL. Collecting the process resets pid_, and the
  // descriptor is reset below, so a second stop, such as the destructor's, finds nothing to do.
  if (pid_ > 0)
    {
      kill (pid_, SIGTERM);
      if (wait_for_exit (5000) < 0)
        {
          kill (pid_, SIGKILL);
          wait_for_exit (5000);
        }
    }
  if (out_fd_ >= 0)
    {
      close (out_fd_);
      out_fd_ = -1;
    }
}

std::vector<std::string> background_process::lines () const
{
  return split_lines (output_);
}

owned_fd::~owned_fd ()
{
  if (fd_ >= 0)
    close (fd_);
}

scratch_directory::scratch_directory (const char *prefix)
{
  std::string pattern = std::string ("/tmp/") + prefix + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so the path is taken from the pattern afterwards.
  if (mkdtemp (pattern.data ()) == nullptr)
    throw std::runtime_error ("mkdtemp");
  path_ = pattern;
}

scratch_directory::~scratch_directory ()
{
  run_program ({ "/bin/rm", "-rf", path_ });
}

background_busquill::background_busquill (const std::vector<std::string> &args,
                                          const environment_list &environment)
{
  err_file_ = directory_.path () + "/stderr";
  // The shell is there to send standard error to a file. With exec, busquill replaces it and keeps
  // its pid, so signals and the exit status are those of busquill itself. No locale is set here,
  // unlike in run_busquill.
  std::string command = "exec '" + std::string (busquill_path ()) + "'";
  for (const std::string &arg : args)
    {
      /* Quoted for the shell, a quote in the word too. */
      g_text quoted (g_shell_quote (arg.c_str ()));
      command += " ";
      command += quoted.get ();
    }
  command += " 2>'" + err_file_ + "'";
  process.start ({ "/bin/sh", "-c", command }, environment);
}

std::string background_busquill::err () const
{
  return read_file (err_file_);
}

namespace {

// traits_of picks by position: dbus-daemon first, dbus-broker second. The mark @NAME@ in the error
// texts is filled in by bus_error_line.
constexpr bus_traits bus_trait_table[] = {
  { "dbus-daemon", true,
    "org.freedesktop.DBus.Error.ServiceUnknown: The name @NAME@ was not provided by any .service files",
    "org.freedesktop.DBus.Error.Spawn.ChildExited: Process @NAME@ exited with status 1", true, "dbus-daemon",
    true },
  { "dbus-broker", false, "org.freedesktop.DBus.Error.ServiceUnknown: The name is not activatable",
    "org.freedesktop.DBus.Error.ServiceUnknown: Could not activate remote peer: unit failed.", false,
    "dbus-broker-lau", false },
};

// Chosen before the buses start; each test_bus takes a copy in start, so its stop follows the same
// path.
bus_kind chosen_kind = bus_kind::dbus_daemon;

/* The parent of a process, from /proc (-1 when it has gone). */
pid_t parent_of (pid_t pid)
{
  std::string stat = read_file ("/proc/" + std::to_string (pid) + "/stat");
  /* pid (comm) state ppid ...: the name may hold anything. */
  std::size_t close_paren = stat.rfind (')');
  // Searching from the right skips brackets inside the name: from "12 (a) b) S 7" this reads state
  // S and parent 7. A zombie counts as gone, so waiting for a process does not depend on when its
  // parent collects it.
  char state = 0;
  int parent = -1;
  if (close_paren == std::string::npos || sscanf (stat.c_str () + close_paren + 1, " %c %d", &state, &parent) != 2
      || state == 'Z')
    return -1;
  return parent;
}

/* The running children of a process. */
std::vector<pid_t> children_of (pid_t parent)
{
  std::vector<pid_t> result;
  g_unique<GDir> proc (g_dir_open ("/proc", 0, nullptr));
  while (const char *name = proc ? g_dir_read_name (proc.get ()) : nullptr)
    {
      // Entries that do not begin with a number, such as "self", give 0 and are passed over.
      pid_t pid = (pid_t) atoi (name);
      if (pid > 0 && parent_of (pid) == parent)
        result.push_back (pid);
    }
  return result;
}

/* Waits until none of the processes is running any more. */
bool wait_until_gone (const std::vector<pid_t> &pids, int timeout_ms)
{
  auto deadline = clock_type::now () + std::chrono::milliseconds (timeout_ms);
  for (;;)
    {
      bool running = false;
      for (pid_t pid : pids)
        running = running || parent_of (pid) >= 0;
      if (!running)
        return true;
      if (remaining_ms (deadline) == 0)
        return false;
      // These are not our own children, so waitpid cannot wait for them and /proc is looked at
      // every 5 ms.
      usleep (5000);
    }
}

}  // namespace

const bus_traits &traits_of (bus_kind kind)
{
  return bus_trait_table[kind == bus_kind::dbus_broker ? 1 : 0];
}

std::string bus_error_line (const char *text, const std::string &name)
{
  // Builds the full line for comparison: for dbus-daemon's first text and the name org.x it reads
  // "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name org.x was not provided
  // by any .service files", with a line feed.
  return "Error: GDBus.Error:" + replace_all (text, "@NAME@", name) + "\n";
}

void test_bus::start (const std::string &extra_config)
{
  kind_ = bus_environment::kind ();
  char directory[] = "/tmp/busquill-bus-XXXXXX";
  if (mkdtemp (directory) == nullptr)
    throw std::runtime_error ("mkdtemp");
  directory_ = directory;
  std::string services = directory_ + "/services";
  mkdir (services.c_str (), 0700);

  g_unique<GDir> templates (g_dir_open (TEST_BUS_DIR "/services", 0, nullptr));
  if (templates)
    {
      while (const char *name = g_dir_read_name (templates.get ()))
        {
          if (!g_str_has_suffix (name, ".service.in"))
            continue;
          std::string text = read_file (std::string (TEST_BUS_DIR "/services/") + name);
          text = replace_all (text, "@TEST_SERVICE@", test_service_path ());
          // Cuts the last three characters, ".in": a.service.in, 12 long, becomes a.service.
          std::string target = services + "/" + std::string (name, strlen (name) - 3);
          g_file_set_contents (target.c_str (), text.c_str (), (gssize) text.size (), nullptr);
        }
    }

  std::string config = read_file (TEST_BUS_DIR "/test-bus.conf.in");
  config = replace_all (config, "@LISTEN_DIR@", directory_);
  config = replace_all (config, "@SERVICE_DIR@", services);
  // The addition lands just before the closing tag, behind the settings of the template.
  if (!extra_config.empty ())
    config = replace_all (config, "</busconfig>", extra_config + "\n</busconfig>");
  std::string config_path = directory_ + "/bus.conf";
  g_file_set_contents (config_path.c_str (), config.c_str (), (gssize) config.size (), nullptr);

  if (kind_ == bus_kind::dbus_broker)
    {
      start_broker (config_path);
      return;
    }
  // Without forking, the daemon stays our child and can be stopped by its pid. It prints its
  // address on standard output, and that first line is also the sign that it is up.
  daemon_.start ({ "/usr/bin/dbus-daemon", "--config-file=" + config_path, "--nofork", "--print-address=1" });
  if (!daemon_.wait_for_lines (1, 10000))
    throw std::runtime_error ("dbus-daemon did not start");
  address_ = daemon_.lines ().front ();
}

/* dbus-broker by socket activation, in a mount namespace of its own
 * (busquill-test-broker says why); its <listen> is not used.  The broker
 * starts on the first connection, which is ours: it proves the bus
 * answers, and the broker is then the launcher's child. */
void test_bus::start_broker (const std::string &config_path)
{
  if (geteuid () != 0)
    throw std::runtime_error ("the dbus-broker runs need root: the broker runs in a private mount namespace "
                              "(unshare --mount) with a tmpfs over /run/systemd; run them as root, or run "
                              "ctest -LE dbus-broker");
  for (const char *program : { "/usr/bin/unshare", "/usr/bin/systemd-socket-activate", "/usr/bin/dbus-broker-launch" })
    if (access (program, X_OK) != 0)
      throw std::runtime_error (std::string ("the dbus-broker runs need ") + program
                                + " (scripts/setup-debian installs dbus-broker and systemd)");
  const std::string socket = directory_ + "/bus-socket", log = directory_ + "/broker.log";
  // Reads the log before stop, which deletes the directory it lies in. The exception is returned
  // and thrown by the caller, so the flow stays visible there.
  auto failure = [&] (const std::string &what) {
    std::string text = read_file (log);
    stop ();
    return std::runtime_error ("dbus-broker " + what + (text.empty () ? "" : "; its log:\n" + text));
  };
  daemon_.start ({ "/usr/bin/unshare", "--mount", "--propagation", "private", test_broker_path (), socket, config_path,
                   log });
  // The first line has to be "LAUNCHER " and a pid; atoi stops at the line feed behind the number.
  if (!daemon_.wait_for_output ("\n", 10000) || daemon_.output ().rfind ("LAUNCHER ", 0) != 0)
    throw failure ("did not start");
  launcher_ = (pid_t) atoi (daemon_.output ().c_str () + strlen ("LAUNCHER "));
  address_ = "unix:path=" + socket;

  if (!connect_test_client (address_))
    throw failure ("does not answer");
  std::vector<pid_t> broker = children_of (launcher_);
  if (broker.size () != 1)
    throw failure ("is not the one child of its launcher");
  broker_ = broker.front ();
}

/* The broker and its launcher by their pids, while they are still what
 * they were (the launcher's parent is busquill-test-broker, the broker's
 * the launcher or, once that has gone, busquill-test-broker); then the
 * journal stand-in, which collects them and leaves nothing behind. */
void test_bus::stop_broker ()
{
  std::vector<pid_t> ended;
  if (launcher_ > 0 && parent_of (launcher_) == daemon_.pid ())
    ended.push_back (launcher_);
  if (broker_ > 0 && (parent_of (broker_) == launcher_ || parent_of (broker_) == daemon_.pid ()))
    ended.push_back (broker_);
  // Both were checked before the first signal goes out, as the end of the launcher changes the
  // broker's parent. The check also guards against a pid that has passed to some other process.
  for (pid_t pid : ended)
    kill (pid, SIGTERM);
  if (!wait_until_gone (ended, 5000))
    ADD_FAILURE () << "dbus-broker or its launcher did not end on SIGTERM";
}

std::vector<pid_t> test_bus::processes () const
{
  if (kind_ == bus_kind::dbus_broker)
    return { daemon_.pid (), launcher_, broker_ };
  return { daemon_.pid () };
}

void test_bus::stop ()
{
  // The broker goes first, while daemon_ still has the pid that stop_broker compares with.
  // Clearing the pids and the directory makes a second stop harmless.
  if (kind_ == bus_kind::dbus_broker && daemon_.running ())
    stop_broker ();
  launcher_ = broker_ = -1;
  daemon_.stop ();
  if (!directory_.empty ())
    {
      std::vector<std::string> rm{ "/bin/rm", "-rf", directory_ };
      run_program (rm);
      directory_.clear ();
    }
}

void test_service::start (const std::string &bus_address, const std::vector<std::string> &names,
                          const std::vector<std::string> &extra_args, const environment_list &environment)
{
  std::vector<std::string> argv{ test_service_path (), "--bus", bus_address };
  for (const std::string &name : names)
    {
      argv.push_back ("--name");
      argv.push_back (name);
    }
  argv.insert (argv.end (), extra_args.begin (), extra_args.end ());
  process_.start (argv, environment);
  // The new process starts with empty output, so the count of READY lines already handed out
  // starts again as well. wait_for_restart then also serves for the first start.
  ready_lines_ = 0;
  unique_name_ = wait_for_restart ();
  if (unique_name_.empty ())
    throw std::runtime_error ("test service did not become ready");
}

void test_service::start_peer (const std::vector<std::string> &extra_args)
{
  // A directory of its own for the socket, created before the service is told to listen there.
  listen_directory_ = std::make_unique<scratch_directory> ("busquill-peer");
  std::vector<std::string> argv{ test_service_path (), "--listen",
                                 "unix:dir=" + listen_directory_->path () };
  argv.insert (argv.end (), extra_args.begin (), extra_args.end ());
  process_.start (argv);
  ready_lines_ = 0;
  // For a peer the READY line carries the address to connect to, so that is what unique_name_
  // holds here.
  unique_name_ = wait_for_restart ();
  if (unique_name_.empty ())
    throw std::runtime_error ("test service peer did not become ready");
}

// Each call hands out the next READY line, also one that arrived before the call. An empty string
// means that none came in time.
std::string test_service::wait_for_restart (int timeout_ms)
{
  auto deadline = clock_type::now () + std::chrono::milliseconds (timeout_ms);
  for (;;)
    {
      std::vector<std::string> lines = process_.lines ();
      std::size_t seen = 0;
      // The last line counts just when its line feed is there, or half a name could be returned.
      // With ready_lines_ at 1 and the lines "READY :1.5" and "READY :1.9", the second raises seen
      // to 2 and ":1.9" is returned, the six characters of "READY " cut off.
      for (std::size_t i = 0; i < lines.size (); i++)
        if (lines[i].rfind ("READY ", 0) == 0 && (i + 1 < lines.size () || process_.output ().back () == '\n'))
          {
            if (++seen > ready_lines_)
              {
                ready_lines_ = seen;
                return lines[i].substr (6);
              }
          }
      if (remaining_ms (deadline) == 0)
        return {};
      process_.wait_for_lines (lines.size () + 1, remaining_ms (deadline));
    }
}

// Opens a new connection with each call, so each client has a unique name of its own. On failure
// the test is marked as failed and null returned; the caller has to check before using it.
g_ref<GDBusConnection> connect_test_client (const std::string &address)
{
  g_unique<GError> error;
  g_ref<GDBusConnection> connection = adopt_ref (g_dbus_connection_new_for_address_sync (
      address.c_str (),
      (GDBusConnectionFlags) (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                              | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, out_ptr (error)));
  if (!connection)
    ADD_FAILURE () << "cannot connect to " << address << ": " << error->message;
  return connection;
}

// A failed call marks the test as failed but does not end it, so the caller has to expect null. No
// reply type is demanded, and a floating parameters value is consumed by the call.
g_ref<GVariant> call_or_fail (GDBusConnection *connection, const std::string &dest, const char *path,
                              const char *interface, const char *method, GVariant *parameters,
                              int timeout_ms)
{
  g_unique<GError> error;
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_sync (
      connection, dest.c_str (), path, interface, method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, out_ptr (error)));
  if (!reply)
    ADD_FAILURE () << "call " << interface << "." << method << " failed: " << error->message;
  return reply;
}

g_ref<GVariant> control_call (GDBusConnection *connection, const std::string &dest, const char *method,
                              GVariant *parameters, int timeout_ms)
{
  return call_or_fail (connection, dest, "/org/busquill/Control", "org.busquill.Control", method,
                       parameters, timeout_ms);
}

std::size_t introspect_call_count (GDBusConnection *connection, const std::string &dest)
{
  g_ref<GVariant> reply = control_call (connection, dest, "IntrospectRequests", nullptr);
  if (!reply)
    return 0;
  // The reply is a tuple around one array, so its first child is the list to count. A failed call
  // also gives 0, but has marked the test by then.
  g_ref<GVariant> list = adopt_ref (g_variant_get_child_value (reply.get (), 0));
  return g_variant_n_children (list.get ());
}

namespace {
// Exist from SetUp to TearDown. session() and system() dereference them unchecked, so they are for
// use inside tests.
std::unique_ptr<test_bus> session_bus;
std::unique_ptr<test_bus> system_bus;
}

void bus_environment::SetUp ()
{
  session_bus = std::make_unique<test_bus> ();
  system_bus = std::make_unique<test_bus> ();
  try
    {
      session_bus->start ();
      system_bus->start ();
    }
  catch (const std::exception &e)
    {
      GTEST_FAIL () << "cannot start the test buses (" << traits ().name << "): " << e.what ();
    }
  // Changes the environment of the test binary itself; programs started later inherit it unless
  // they are given overrides.
  g_setenv ("DBUS_SESSION_BUS_ADDRESS", session_bus->address ().c_str (), TRUE);
  g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", system_bus->address ().c_str (), TRUE);
}

void bus_environment::TearDown ()
{
  session_bus.reset ();
  system_bus.reset ();
}

test_bus &bus_environment::session () { return *session_bus; }
test_bus &bus_environment::system () { return *system_bus; }
// Has an effect on buses started afterwards, hence the call in main before the tests run.
void bus_environment::use (bus_kind kind) { chosen_kind = kind; }
bus_kind bus_environment::kind () { return chosen_kind; }

std::vector<std::string> property_requests (GDBusConnection *connection, const std::string &dest)
{
  std::vector<std::string> requests;
  g_ref<GVariant> reply = control_call (connection, dest, "PropertyRequests", nullptr);
  if (!reply)
    return requests;
  g_ref<GVariant> list = adopt_ref (g_variant_get_child_value (reply.get (), 0));
  GVariantIter iter;
  g_variant_iter_init (&iter, list.get ());
  const char *line = nullptr;
  // "&s" lends a pointer into the list, and push_back makes the copy that outlives the reply.
  while (g_variant_iter_next (&iter, "&s", &line))
    requests.push_back (line);
  return requests;
}
