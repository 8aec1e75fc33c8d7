/* Runs dbus-broker for one test bus, as root and without systemd's manager.
 *
 *   unshare --mount --propagation private busquill-test-broker SOCKET CONFIG LOG
 *
 * dbus-broker-launch logs to the journal at /run/systemd/journal/socket and
 * stops when that socket is missing, and it takes its listening socket by
 * socket activation.  So this program, the first one of a mount namespace
 * of its own, puts a tmpfs over /run/systemd there (never in the host's
 * namespace: it refuses to mount anything unless its namespace differs from
 * the one it was started from), reads the journal socket itself, writing
 * what the launcher and the broker log to LOG, and starts
 * systemd-socket-activate at SOCKET, which starts dbus-broker-launch with
 * CONFIG on the first connection.
 *
 * Once SOCKET is there it prints "LAUNCHER <pid>".  It is the subreaper of
 * everything below it, so nothing of the bus outlives it: on SIGTERM or
 * SIGINT (or when its parent goes) it ends the launcher and whatever else
 * is left, collects them all and exits.  Exit status 0 after a clean end,
 * 1 with a message on standard error when the bus could not be set up. */
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const char socket_activate[] = "/usr/bin/systemd-socket-activate";
const char broker_launch[] = "/usr/bin/dbus-broker-launch";
const char journal_directory[] = "/run/systemd/journal";
const char journal_socket[] = "/run/systemd/journal/socket";

/* A descriptor with one owner. */
class owned_fd
{
public:
  explicit owned_fd (int fd = -1) : fd_ (fd) {}
  owned_fd (const owned_fd &) = delete;
  owned_fd &operator= (const owned_fd &) = delete;
  ~owned_fd ()
  {
    if (fd_ >= 0)
      close (fd_);
  }
  int get () const { return fd_; }

private:
  int fd_;
};

int fail (const std::string &message)
{
  fprintf (stderr, "busquill-test-broker: %s\n", message.c_str ());
  return 1;
}

std::string errno_text (const std::string &what)
{
  return what + ": " + strerror (errno);
}

std::string link_target (const std::string &path)
{
  char buffer[256];
  ssize_t n = readlink (path.c_str (), buffer, sizeof buffer - 1);
  return n > 0 ? std::string (buffer, (std::size_t) n) : std::string ();
}

/* Whether this process is in a mount namespace other than init's and its
 * parent's: only then may it mount over /run/systemd without hiding the
 * host's.  A namespace that cannot be read (init's, in some containers)
 * proves nothing either way, so at least one must be readable. */
bool in_private_mount_namespace (pid_t parent, std::string &why)
{
  std::string own = link_target ("/proc/self/ns/mnt");
  if (own.empty ())
    {
      why = "cannot read /proc/self/ns/mnt";
      return false;
    }
  bool compared = false;
  for (const std::string &other : { std::string ("/proc/1/ns/mnt"), "/proc/" + std::to_string (parent) + "/ns/mnt" })
    {
      std::string theirs = link_target (other);
      if (theirs.empty ())
        continue;
      compared = true;
      if (theirs == own)
        {
          why = "this process shares the mount namespace of " + other
                + "; it must be started under unshare --mount --propagation private";
          return false;
        }
    }
  if (!compared)
    why = "cannot read the mount namespace of init or of the parent to compare with";
  return compared;
}

/* A tmpfs over /run/systemd with an empty journal directory.  Where the
 * host has no /run/systemd, the tmpfs goes over /run instead (again only in
 * this namespace), so that nothing is created on the host. */
bool mount_run_systemd (std::string &why)
{
  struct stat st;
  bool have_directory = stat ("/run/systemd", &st) == 0 && S_ISDIR (st.st_mode);
  const char *target = have_directory ? "/run/systemd" : "/run";
  if (mount ("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=1m") != 0)
    {
      why = errno_text (std::string ("mount tmpfs on ") + target);
      return false;
    }
  if ((!have_directory && mkdir ("/run/systemd", 0755) != 0) || mkdir (journal_directory, 0755) != 0)
    {
      why = errno_text (std::string ("mkdir ") + journal_directory);
      return false;
    }
  return true;
}

int bind_journal (std::string &why)
{
  int fd = socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    {
      why = errno_text ("socket");
      return -1;
    }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy (address.sun_path, journal_socket);
  if (bind (fd, (const sockaddr *) &address, sizeof address) != 0)
    {
      why = errno_text (std::string ("bind ") + journal_socket);
      close (fd);
      return -1;
    }
  return fd;
}

/* One journal entry as a log line: "IDENTIFIER: MESSAGE".  Fields are
 * "NAME=value\n", or "NAME\n", a little-endian 64-bit length, the value
 * and "\n" for values that hold a newline. */
std::string journal_line (const std::string &entry)
{
  std::string identifier = "?", message;
  std::size_t at = 0;
  while (at < entry.size ())
    {
      std::size_t end = entry.find ('\n', at);
      if (end == std::string::npos)
        end = entry.size ();
      std::string field = entry.substr (at, end - at);
      std::string name, value;
      std::size_t equals = field.find ('=');
      if (equals != std::string::npos)
        {
          name = field.substr (0, equals);
          value = field.substr (equals + 1);
          at = end + 1;
        }
      else
        {
          uint64_t length = 0;
          if (end + 1 + 8 > entry.size ())
            break;
          for (int i = 7; i >= 0; i--)
            length = (length << 8) | (unsigned char) entry[end + 1 + (std::size_t) i];
          std::size_t start = end + 1 + 8;
          if (length > entry.size () - start)
            break;
          name = field;
          value = entry.substr (start, (std::size_t) length);
          at = start + (std::size_t) length + 1;
        }
      if (name == "SYSLOG_IDENTIFIER")
        identifier = value;
      else if (name == "MESSAGE")
        message = value;
    }
  return identifier + ": " + message + "\n";
}

/* Reads one datagram, or the memory file that a large entry comes in. */
void read_journal (int journal, int log)
{
  std::vector<char> buffer (1 << 20);
  alignas (cmsghdr) char control[CMSG_SPACE (sizeof (int))];
  iovec vector{ buffer.data (), buffer.size () };
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t n = recvmsg (journal, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0)
    return;
  std::string entry (buffer.data (), (std::size_t) n);
  for (cmsghdr *c = CMSG_FIRSTHDR (&header); c != nullptr; c = CMSG_NXTHDR (&header, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
      {
        int fd;
        memcpy (&fd, CMSG_DATA (c), sizeof fd);
        owned_fd memory (fd);
        entry.clear ();
        ssize_t got;
        while ((got = pread (memory.get (), buffer.data (), buffer.size (), (off_t) entry.size ())) > 0)
          entry.append (buffer.data (), (std::size_t) got);
      }
  std::string line = journal_line (entry);
  /* A log that cannot be written loses the line, nothing else. */
  (void) !write (log, line.data (), line.size ());
}

/* The processes whose parent is this one (the launcher, and whatever was
 * handed to us as the subreaper). */
std::vector<pid_t> children ()
{
  std::vector<pid_t> result;
  std::unique_ptr<DIR, int (*) (DIR *)> proc (opendir ("/proc"), closedir);
  while (dirent *entry = proc ? readdir (proc.get ()) : nullptr)
    {
      pid_t pid = (pid_t) atoi (entry->d_name);
      if (pid <= 0)
        continue;
      owned_fd stat_file (open (("/proc/" + std::to_string (pid) + "/stat").c_str (), O_RDONLY | O_CLOEXEC));
      char text[512] = "";
      if (stat_file.get () < 0 || read (stat_file.get (), text, sizeof text - 1) <= 0)
        continue;
      /* pid (comm) state ppid ...: the name may hold anything, so the
       * fields are found after its last ')'. */
      const char *close_paren = strrchr (text, ')');
      char state;
      int parent;
      if (close_paren != nullptr && sscanf (close_paren + 1, " %c %d", &state, &parent) == 2
          && parent == getpid ())
        result.push_back (pid);
    }
  return result;
}

void sleep_ms (long ms)
{
  timespec pause{ ms / 1000, (ms % 1000) * 1000000 };
  nanosleep (&pause, nullptr);
}

/* Ends every process below this one: SIGTERM, up to five seconds, then
 * SIGKILL; returns once all are collected. */
void end_children ()
{
  for (pid_t pid : children ())
    kill (pid, SIGTERM);
  for (int waited = 0;; waited += 10)
    {
      while (waitpid (-1, nullptr, WNOHANG) > 0)
        ;
      if (waitpid (-1, nullptr, WNOHANG) < 0 && errno == ECHILD)
        return;
      if (waited == 5000)
        for (pid_t pid : children ())
          kill (pid, SIGKILL);
      sleep_ms (10);
    }
}

/* systemd-socket-activate clears the environment; the launcher needs its
 * own bus's address to connect back to it. */
pid_t start_launcher (const std::string &socket_path, const std::string &config, int log, const sigset_t &mask,
                      std::string &why)
{
  std::vector<std::string> args{ socket_activate, "-l", socket_path, "-E", "HOME", "-E", "XDG_RUNTIME_DIR",
                                 "-E", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket_path,
                                 broker_launch, "--scope", "user", "--config-file", config };
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back (arg.data ());
  argv.push_back (nullptr);
  pid_t parent = getpid ();
  pid_t pid = fork ();
  if (pid < 0)
    {
      why = errno_text ("fork");
      return -1;
    }
  if (pid == 0)
    {
      /* The launcher ends with us, and does not inherit our blocked
       * signals. */
      prctl (PR_SET_PDEATHSIG, SIGTERM);
      if (getppid () != parent)
        _exit (1);
      sigprocmask (SIG_UNBLOCK, &mask, nullptr);
      int in = open ("/dev/null", O_RDONLY);
      dup2 (in, 0);
      dup2 (log, 1);
      dup2 (log, 2);
      execv (argv[0], argv.data ());
      _exit (127);
    }
  return pid;
}

}  // namespace

int main (int argc, char **argv)
{
  if (argc != 4)
    return fail ("usage: busquill-test-broker SOCKET CONFIG LOG (under unshare --mount --propagation private)");
  const std::string socket_path = argv[1], config = argv[2];
  pid_t parent = getppid ();

  std::string why;
  if (!in_private_mount_namespace (parent, why))
    return fail ("refusing to mount over /run/systemd: " + why);

  /* Everything below us is ours to collect, and goes when our parent
   * does. */
  prctl (PR_SET_CHILD_SUBREAPER, 1);
  prctl (PR_SET_PDEATHSIG, SIGTERM);
  if (getppid () != parent)
    return fail ("the parent has gone");

  sigset_t mask;
  sigemptyset (&mask);
  sigaddset (&mask, SIGTERM);
  sigaddset (&mask, SIGINT);
  sigaddset (&mask, SIGCHLD);
  sigprocmask (SIG_BLOCK, &mask, nullptr);
  owned_fd signals (signalfd (-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));

  owned_fd log (open (argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (log.get () < 0)
    return fail (errno_text (std::string ("open ") + argv[3]));
  if (!mount_run_systemd (why))
    return fail (why);
  owned_fd journal (bind_journal (why));
  if (journal.get () < 0)
    return fail (why);

  pid_t launcher = start_launcher (socket_path, config, log.get (), mask, why);
  if (launcher < 0)
    return fail (why);

  bool announced = false;
  for (int waited = 0;;)
    {
      if (!announced)
        {
          struct stat st;
          if (stat (socket_path.c_str (), &st) == 0 && S_ISSOCK (st.st_mode))
            {
              printf ("LAUNCHER %d\n", (int) launcher);
              fflush (stdout);
              announced = true;
            }
          else if (waited >= 10000)
            {
              end_children ();
              return fail ("no socket at " + socket_path + " after 10 s; see " + argv[3]);
            }
        }
      pollfd fds[2] = { { signals.get (), POLLIN, 0 }, { journal.get (), POLLIN, 0 } };
      if (poll (fds, 2, announced ? -1 : 10) == 0)
        waited += 10;
      if (fds[1].revents & POLLIN)
        read_journal (journal.get (), log.get ());
      if (!(fds[0].revents & POLLIN))
        continue;
      signalfd_siginfo info;
      bool stop = false;
      while (read (signals.get (), &info, sizeof info) == (ssize_t) sizeof info)
        stop = stop || info.ssi_signo != SIGCHLD;
      int status;
      pid_t done;
      while ((done = waitpid (-1, &status, WNOHANG)) > 0)
        if (done == launcher && !announced)
          {
            end_children ();
            return fail ("the launcher ended before its socket was there; see " + std::string (argv[3]));
          }
      if (stop)
        break;
    }
  end_children ();
  return 0;
}
