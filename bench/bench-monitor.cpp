/* bench-monitor: measures how fast a monitoring program prints a burst of
 * signals to a file, and how many it loses.
 *
 *   bench-monitor --count N --output FILE --marker TEXT --probe TEXT
 *                 [--stall SECONDS] [--check-order] -- COMMAND [ARG]...
 *
 * Connects to the session bus on a socket of its own, speaking the wire
 * protocol itself, and owns org.busquill.Bench.Burst.  Starts COMMAND with
 * its standard output on FILE (COMMAND is to follow that name), emits Probe
 * signals until a line containing the probe text shows up in FILE (the
 * monitor is then listening), then writes a burst of N Tick signals from
 * /org/busquill/Bench/Burst in large writes, serialised beforehand, and
 * counts the lines of FILE that contain the marker text until all N are
 * there or nothing new has come for three seconds.  A GDBus connection
 * could not be the source: it writes one message per main-loop turn, at a
 * few tens of thousands a second, slower than either monitor reads.
 *
 * With --stall, COMMAND's standard output is a pipe instead (FILE is not
 * used), and its reader stalls: once the probe line is read, nothing more
 * is read until SECONDS after the burst began; then everything is read.
 * This is a monitor whose reader is slow, with the whole burst waiting for
 * it.  With --check-order, each burst line must carry the next number of
 * the burst ("(uint32 N,)", counting from 0); the lines that do not are
 * counted as disordered.
 *
 * Prints one line:
 *
 *   printed=P lost=L disordered=D seconds=S rate=R emit_seconds=E rss_kib=K
 *
 * S runs from the first byte of the burst to the moment the last line was
 * seen; R is P / S; E is when the whole burst had been written to the bus;
 * K is COMMAND's peak resident memory (VmHWM) just before it is stopped. */
#include <gio/gio.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench-proc.h"

extern char **environ;

namespace {

const char burst_name[] = "org.busquill.Bench.Burst";
const char burst_path[] = "/org/busquill/Bench/Burst";
const char burst_interface[] = "org.busquill.Bench.Item";

constexpr gint64 READY_LIMIT_USEC = 10 * G_USEC_PER_SEC;
constexpr gint64 STALL_LIMIT_USEC = 3 * G_USEC_PER_SEC;
constexpr gint64 BURST_LIMIT_USEC = 120 * G_USEC_PER_SEC;

[[noreturn]] void die (const char *what)
{
  g_printerr ("bench-monitor: %s\n", what);
  exit (2);
}

/* A bus connection of our own: blocking socket, hand-made messages. */
struct raw_bus
{
  int fd = -1;
  guint32 serial = 0;
  std::string input;

  void write_all (const char *data, size_t length)
  {
    while (length > 0)
      {
        ssize_t n = write (fd, data, length);
        if (n <= 0)
          die ("cannot write to the bus");
        data += n;
        length -= (size_t) n;
      }
  }

  std::string read_line ()
  {
    std::string line;
    char c;
    while (read (fd, &c, 1) == 1)
      {
        line += c;
        if (c == '\n')
          return line;
      }
    die ("the bus closed the connection during authentication");
  }

  /* Serialises a message with the next serial number. */
  std::string blob (GDBusMessage *message)
  {
    g_dbus_message_set_serial (message, ++serial);
    gsize size = 0;
    GError *error = nullptr;
    guchar *bytes = g_dbus_message_to_blob (message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
    if (bytes == nullptr)
      die (error->message);
    std::string result ((const char *) bytes, size);
    g_free (bytes);
    return result;
  }

  GDBusMessage *read_message ()
  {
    for (;;)
      {
        if (input.size () >= 16)
          {
            gssize needed = g_dbus_message_bytes_needed ((guchar *) input.data (), 16, nullptr);
            if (needed < 0)
              die ("the bus sent something that is not a message");
            if (input.size () >= (size_t) needed)
              {
                GDBusMessage *message = g_dbus_message_new_from_blob (
                    (guchar *) input.data (), (gsize) needed, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
                input.erase (0, (size_t) needed);
                if (message == nullptr)
                  die ("the bus sent a message that cannot be read");
                return message;
              }
          }
        char buffer[4096];
        ssize_t n = read (fd, buffer, sizeof buffer);
        if (n <= 0)
          die ("the bus closed the connection");
        input.append (buffer, (size_t) n);
      }
  }

  /* Calls a method of the bus and waits for its reply, dropping whatever
   * else comes first. */
  GVariant *call_bus (const char *method, GVariant *parameters)
  {
    GDBusMessage *call = g_dbus_message_new_method_call ("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", method);
    if (parameters)
      g_dbus_message_set_body (call, parameters);
    std::string bytes = blob (call);
    guint32 call_serial = serial;
    g_object_unref (call);
    write_all (bytes.data (), bytes.size ());
    for (;;)
      {
        GDBusMessage *message = read_message ();
        if (g_dbus_message_get_reply_serial (message) == call_serial)
          {
            GError *error = nullptr;
            if (g_dbus_message_to_gerror (message, &error))
              die (error->message);
            GVariant *body = g_dbus_message_get_body (message);
            if (body)
              g_variant_ref (body);
            g_object_unref (message);
            return body;
          }
        g_object_unref (message);
      }
  }

  void connect_to (const char *address)
  {
    GError *error = nullptr;
    const char *path_key = "unix:path=", *abstract_key = "unix:abstract=";
    struct sockaddr_un socket_address = {};
    socket_address.sun_family = AF_UNIX;
    socklen_t length = 0;
    std::string text = address;
    text = text.substr (0, text.find (';'));
    std::string value;
    bool abstract = false;
    if (text.rfind (path_key, 0) == 0)
      value = text.substr (strlen (path_key));
    else if (text.rfind (abstract_key, 0) == 0)
      value = text.substr (strlen (abstract_key)), abstract = true;
    else
      die ("the session bus address is not a unix:path= or unix:abstract= address");
    value = value.substr (0, value.find (','));
    if (value.size () + 2 > sizeof socket_address.sun_path)
      die ("the bus socket name is too long");
    memcpy (socket_address.sun_path + (abstract ? 1 : 0), value.data (), value.size ());
    length = (socklen_t) (offsetof (struct sockaddr_un, sun_path) + value.size () + (abstract ? 1 : 0));
    fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect (fd, (struct sockaddr *) &socket_address, length) < 0)
      die ("cannot connect to the session bus");
    (void) error;

    std::string uid = std::to_string (getuid ()), hex;
    for (char c : uid)
      {
        char two[3];
        snprintf (two, sizeof two, "%02x", (unsigned char) c);
        hex += two;
      }
    std::string auth = std::string (1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
    write_all (auth.data (), auth.size ());
    if (read_line ().rfind ("OK ", 0) != 0)
      die ("the bus refused EXTERNAL authentication");
    write_all ("BEGIN\r\n", 7);
    GVariant *hello = call_bus ("Hello", nullptr);
    if (hello)
      g_variant_unref (hello);
  }
};

std::string signal_blob (raw_bus &bus, const char *member, guint32 count)
{
  GDBusMessage *message = g_dbus_message_new_signal (burst_path, burst_interface, member);
  g_dbus_message_set_body (message, g_variant_new ("(u)", count));
  std::string bytes = bus.blob (message);
  g_object_unref (message);
  return bytes;
}

/* Counts, in the lines that have been written completely, those that
 * contain the marker or the probe text; reads only what is new. */
struct line_counter
{
  int fd = -1;
  std::string partial;
  long marker_lines = 0;
  long probe_lines = 0;
  long disordered_lines = 0;
  std::string marker;
  std::string probe;
  bool check_order = false;

  void check_number (std::string_view line)
  {
    const std::string_view field = "(uint32 ";
    size_t at = line.find (field);
    long number = at == std::string_view::npos ? -1 : strtol (line.data () + at + field.size (), nullptr, 10);
    if (number != marker_lines - 1)
      disordered_lines++;
  }

  void update ()
  {
    char buffer[1 << 16];
    for (;;)
      {
        ssize_t n = read (fd, buffer, sizeof buffer);
        if (n <= 0)
          return;
        partial.append (buffer, (size_t) n);
        size_t start = 0;
        for (size_t end; (end = partial.find ('\n', start)) != std::string::npos; start = end + 1)
          {
            std::string_view line (partial.data () + start, end - start);
            if (line.find (marker) != std::string_view::npos)
              {
                marker_lines++;
                if (check_order)
                  check_number (line);
              }
            else if (line.find (probe) != std::string_view::npos)
              probe_lines++;
          }
        partial.erase (0, start);
      }
  }
};

void stop (pid_t pid)
{
  kill (pid, SIGTERM);
  int status;
  waitpid (pid, &status, 0);
}

}  // namespace

int main (int argc, char **argv)
{
  int count = 0;
  int stall_seconds = 0;
  gboolean check_order = FALSE;
  char *output = nullptr, *marker = nullptr, *probe = nullptr;
  char **command = nullptr;
  const GOptionEntry entries[] = {
    { "count", 'c', 0, G_OPTION_ARG_INT, &count, "Signals in the burst (1 to 10000000)", "N" },
    { "output", 'o', 0, G_OPTION_ARG_FILENAME, &output, "File for the monitor's output", "FILE" },
    { "marker", 'm', 0, G_OPTION_ARG_STRING, &marker, "Text of a line that shows one burst signal", "TEXT" },
    { "probe", 'p', 0, G_OPTION_ARG_STRING, &probe, "Text of a line that shows a probe signal", "TEXT" },
    { "stall", 's', 0, G_OPTION_ARG_INT, &stall_seconds, "Output to a pipe whose reader stalls this long", "SECONDS" },
    { "check-order", 0, 0, G_OPTION_ARG_NONE, &check_order, "Check the numbers of the burst lines", nullptr },
    { G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &command, nullptr, "COMMAND" },
    {}
  };
  GOptionContext *context = g_option_context_new ("-- COMMAND [ARG]...");
  g_option_context_add_main_entries (context, entries, nullptr);
  GError *error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error))
    die (error->message);
  g_option_context_free (context);
  if (count <= 0 || count > 10000000 || (output == nullptr && stall_seconds == 0) || marker == nullptr
      || probe == nullptr || command == nullptr || stall_seconds < 0 || stall_seconds > 600)
    die ("give --count (1 to 10000000), --output or --stall (0 to 600), --marker, --probe and a command");
  const char *address = g_getenv ("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr)
    die ("DBUS_SESSION_BUS_ADDRESS is not set");

  raw_bus bus;
  bus.connect_to (address);
  GVariant *owned = bus.call_bus ("RequestName", g_variant_new ("(su)", burst_name, 4u));
  guint32 result = 0;
  if (owned && g_variant_is_of_type (owned, G_VARIANT_TYPE ("(u)")))
    g_variant_get (owned, "(u)", &result);
  if (owned)
    g_variant_unref (owned);
  if (result != 1)
    die ("cannot own org.busquill.Bench.Burst");

  /* The burst, serialised before anything is timed. */
  std::string burst;
  burst.reserve ((size_t) count * 128);
  for (int i = 0; i < count; i++)
    burst += signal_blob (bus, "Tick", (guint32) i);

  int out_fd = -1;
  line_counter counter;
  if (stall_seconds > 0)
    {
      int ends[2];
      if (pipe2 (ends, O_CLOEXEC) != 0)
        die ("cannot make a pipe");
      counter.fd = ends[0];
      out_fd = ends[1];
      fcntl (counter.fd, F_SETFL, O_NONBLOCK);
    }
  else
    {
      out_fd = open (output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      counter.fd = open (output, O_RDONLY | O_CLOEXEC);
    }
  counter.marker = marker;
  counter.probe = probe;
  counter.check_order = check_order;
  if (out_fd < 0 || counter.fd < 0)
    die ("cannot open the output file");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_adddup2 (&actions, out_fd, 1);
  pid_t pid = 0;
  int spawn_error = posix_spawnp (&pid, command[0], &actions, nullptr, command, environ);
  posix_spawn_file_actions_destroy (&actions);
  close (out_fd);
  if (spawn_error != 0)
    die ("cannot start the command");

  gint64 ready_deadline = g_get_monotonic_time () + READY_LIMIT_USEC;
  while (counter.probe_lines == 0)
    {
      if (g_get_monotonic_time () > ready_deadline)
        {
          stop (pid);
          die ("the command never showed a probe signal");
        }
      std::string probe_bytes = signal_blob (bus, "Probe", 0);
      bus.write_all (probe_bytes.data (), probe_bytes.size ());
      g_usleep (20000);
      counter.update ();
    }

  /* Write the burst while watching the file: a monitor that falls behind
   * must not stall the writer, so the counting runs between chunks.  A
   * stalled reader reads nothing until its time is up. */
  constexpr size_t CHUNK = 1 << 16;
  gint64 start = g_get_monotonic_time ();
  gint64 reading_from = start + (gint64) stall_seconds * G_USEC_PER_SEC;
  gint64 written_at = 0;
  size_t offset = 0;
  gint64 last_seen = start;
  long last_count = 0;
  for (;;)
    {
      if (offset < burst.size ())
        {
          size_t n = std::min (CHUNK, burst.size () - offset);
          bus.write_all (burst.data () + offset, n);
          offset += n;
          if (offset == burst.size ())
            written_at = g_get_monotonic_time ();
        }
      if (g_get_monotonic_time () < reading_from)
        {
          gint64 left = reading_from - g_get_monotonic_time ();
          if (written_at != 0 && left > 0)
            g_usleep ((gulong) left);
          last_seen = g_get_monotonic_time ();
          continue;
        }
      counter.update ();
      gint64 now = g_get_monotonic_time ();
      if (counter.marker_lines != last_count)
        {
          last_count = counter.marker_lines;
          last_seen = now;
        }
      if (last_count >= count)
        break;
      if (written_at != 0 && now - last_seen > STALL_LIMIT_USEC)
        break;
      if (now - start > BURST_LIMIT_USEC)
        break;
      if (written_at != 0)
        g_usleep (200);
    }

  long rss = proc_status_kib (pid, "VmHWM:");
  stop (pid);
  double seconds = (double) (last_seen - start) / G_USEC_PER_SEC;
  double emit_seconds = written_at ? (double) (written_at - start) / G_USEC_PER_SEC : -1;
  printf ("printed=%ld lost=%ld disordered=%ld seconds=%.3f rate=%.0f emit_seconds=%.3f rss_kib=%ld\n",
          last_count, (long) count - last_count, counter.disordered_lines, seconds,
          seconds > 0 ? (double) last_count / seconds : 0.0, emit_seconds, rss);
  return 0;
}
