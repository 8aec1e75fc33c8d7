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
 * More shapes of the flood and ways to count:
 *
 *   --calls     the burst is N method calls (Frob) from this connection to
 *               a second one of its own, each answered, with at most 128
 *               waiting for their reply: 2N messages to see.
 *   --drained   COMMAND is stopped (SIGSTOP) once it listens; the whole
 *               burst is then queued at the bus (the bus has answered a
 *               call made after it), and COMMAND continued (SIGCONT).
 *               Seconds run from then: this measures the reader, not the
 *               bus.
 *   --marker    may be given several times: a line with any of them counts.
 *   --counter TEXT  lines "TEXT<number>" carry the count of messages seen
 *               so far (a reader that prints nothing per message).
 *   --pcap      FILE is a libpcap capture: its records count instead of
 *               lines (a record with a marker is one message seen).
 *
 * Prints one line:
 *
 *   printed=P lost=L disordered=D seconds=S rate=R emit_seconds=E rss_kib=K
 *   cpu_us_per_message=C
 *
 * S runs from the first byte of the burst (with --drained: from SIGCONT)
 * to the moment the last line was seen; R is P / S; E is when the whole
 * burst had been written to the bus (with --calls: answered); K is
 * COMMAND's peak resident memory (VmHWM) just before it is stopped; C the
 * CPU time COMMAND took during the burst per message seen (a measure of
 * its own cost that the load on a shared machine touches less). */
#include <gio/gio.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench-proc.h"
#include "bench-raw-bus.h"

extern char **environ;

namespace {

const char burst_name[] = "org.busquill.Bench.Burst";
const char burst_path[] = "/org/busquill/Bench/Burst";
const char burst_interface[] = "org.busquill.Bench.Item";

constexpr gint64 READY_LIMIT_USEC = 10 * G_USEC_PER_SEC;
constexpr gint64 STALL_LIMIT_USEC = 3 * G_USEC_PER_SEC;
constexpr gint64 BURST_LIMIT_USEC = 120 * G_USEC_PER_SEC;

std::string signal_blob (raw_bus &bus, const char *member, guint32 count)
{
  GDBusMessage *message = g_dbus_message_new_signal (burst_path, burst_interface, member);
  g_dbus_message_set_body (message, g_variant_new ("(u)", count));
  std::string bytes = bus.blob (message);
  g_object_unref (message);
  return bytes;
}


/* The call i of the burst, to the callee, and the callee's reply to it. */
struct call_burst
{
  std::string calls, replies;
  std::vector<size_t> call_ends, reply_ends;
};

call_burst make_call_burst (raw_bus &caller, const char *caller_name, raw_bus &callee, const char *callee_name,
                            int count)
{
  call_burst burst;
  burst.calls.reserve ((size_t) count * 160);
  burst.replies.reserve ((size_t) count * 100);
  for (int i = 0; i < count; i++)
    {
      GDBusMessage *call = g_dbus_message_new_method_call (callee_name, burst_path, burst_interface, "Frob");
      g_dbus_message_set_body (call, g_variant_new ("(u)", (guint32) i));
      burst.calls += caller.blob (call);
      burst.call_ends.push_back (burst.calls.size ());
      GDBusMessage *reply = g_dbus_message_new ();
      g_dbus_message_set_message_type (reply, G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
      g_dbus_message_set_reply_serial (reply, g_dbus_message_get_serial (call));
      g_dbus_message_set_destination (reply, caller_name);
      g_dbus_message_set_body (reply, g_variant_new ("(u)", (guint32) i));
      burst.replies += callee.blob (reply);
      burst.reply_ends.push_back (burst.replies.size ());
      g_object_unref (call);
      g_object_unref (reply);
    }
  return burst;
}

/* Reads what fd has and counts the whole messages of one type in it. */
struct message_framer
{
  std::string input;
  long counted = 0;

  bool read_from (int fd, guint8 type)
  {
    char buffer[1 << 16];
    ssize_t n = read (fd, buffer, sizeof buffer);
    if (n <= 0)
      return false;
    input.append (buffer, (size_t) n);
    size_t at = 0;
    while (input.size () - at >= 16)
      {
        gssize needed = g_dbus_message_bytes_needed ((guchar *) input.data () + at, 16, nullptr);
        if (needed < 0)
          die ("the bus sent something that is not a message");
        if (input.size () - at < (size_t) needed)
          break;
        if ((guint8) input[at + 1] == type)
          counted++;
        at += (size_t) needed;
      }
    input.erase (0, at);
    return true;
  }
};

/* Counts, in the lines that have been written completely (or the records
 * of a capture), those that contain a marker or the probe text; reads
 * only what is new. */
struct line_counter
{
  int fd = -1;
  std::string partial;
  long marker_lines = 0;
  long probe_lines = 0;
  long disordered_lines = 0;
  std::vector<std::string> markers;
  std::string probe;
  std::string counter; /* "": count marker lines */
  bool check_order = false;
  bool pcap = false;

  void check_number (std::string_view line)
  {
    const std::string_view field = "(uint32 ";
    size_t at = line.find (field);
    long number = at == std::string_view::npos ? -1 : strtol (line.data () + at + field.size (), nullptr, 10);
    if (number != marker_lines - 1)
      disordered_lines++;
  }

  void take (std::string_view unit)
  {
    if (!counter.empty () && unit.substr (0, counter.size ()) == counter)
      {
        marker_lines = std::max (marker_lines, strtol (std::string (unit.substr (counter.size ())).c_str (), nullptr, 10));
        return;
      }
    for (const std::string &marker : markers)
      if (unit.find (marker) != std::string_view::npos)
        {
          marker_lines++;
          if (check_order)
            check_number (unit);
          return;
        }
    if (unit.find (probe) != std::string_view::npos)
      probe_lines++;
  }

  /* The records of a capture: a 24-byte file header, then each record's
   * 16-byte header (its length at 8) and bytes. */
  size_t take_records (size_t start)
  {
    if (start == 0 && partial.size () >= 24)
      start = 24;
    while (start > 0 && partial.size () - start >= 16)
      {
        guint32 length;
        memcpy (&length, partial.data () + start + 8, 4);
        if (partial.size () - start - 16 < length)
          break;
        take (std::string_view (partial.data () + start + 16, length));
        start += 16 + length;
      }
    return start;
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
        if (pcap)
          {
            /* The file header stays, so that a record never starts at 0. */
            start = take_records (pcap_offset);
            pcap_offset = start;
            if (start > 24)
              {
                partial.erase (24, start - 24);
                pcap_offset = 24;
              }
            continue;
          }
        for (size_t end; (end = partial.find ('\n', start)) != std::string::npos; start = end + 1)
          take (std::string_view (partial.data () + start, end - start));
        partial.erase (0, start);
      }
  }

  size_t pcap_offset = 0;
};

/* The CPU time pid has used, user and system, in milliseconds. */
long cpu_ms (pid_t pid)
{
  char path[64];
  snprintf (path, sizeof path, "/proc/%d/stat", (int) pid);
  gchar *text = nullptr;
  if (!g_file_get_contents (path, &text, nullptr, nullptr))
    return -1;
  /* The fields after the command's name, which is in parentheses. */
  const char *after = strrchr (text, ')');
  unsigned long user = 0, system = 0;
  if (after == nullptr || sscanf (after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2)
    user = system = 0;
  g_free (text);
  return (long) ((user + system) * 1000 / (unsigned long) sysconf (_SC_CLK_TCK));
}

void stop (pid_t pid)
{
  kill (pid, SIGTERM);
  int status;
  waitpid (pid, &status, 0);
}

/* What the flood's loop looks at. */
struct flood_run
{
  line_counter &counter;
  long expected;
  bool counting; /* false while COMMAND is stopped */
  gint64 start = 0;
  gint64 last_seen = 0;
  long last_count = 0;

  /* Counts what is new; false once everything has been seen. */
  bool look ()
  {
    if (!counting)
      return true;
    counter.update ();
    if (counter.marker_lines != last_count)
      {
        last_count = counter.marker_lines;
        last_seen = g_get_monotonic_time ();
      }
    return last_count < expected;
  }
};

/* Writes the calls, at most 128 waiting, and answers them as the callee;
 * returns when every reply has come back. */
void run_call_burst (raw_bus &caller, raw_bus &callee, const call_burst &burst, flood_run &run)
{
  constexpr long IN_FLIGHT = 128;
  const long count = (long) burst.call_ends.size ();
  long sent = 0, answered = 0;
  message_framer at_callee, at_caller;
  gint64 next_look = 0;
  while (at_caller.counted < count)
    {
      long room = std::min (IN_FLIGHT - (sent - at_caller.counted), count - sent);
      if (room > 0)
        {
          size_t from = sent == 0 ? 0 : burst.call_ends[sent - 1];
          size_t to = burst.call_ends[sent + room - 1];
          caller.write_all (burst.calls.data () + from, to - from);
          sent += room;
        }
      pollfd fds[2] = { { callee.fd, POLLIN, 0 }, { caller.fd, POLLIN, 0 } };
      if (poll (fds, 2, 10000) <= 0)
        die ("the calls of the burst stopped coming back");
      if ((fds[0].revents & POLLIN) && !at_callee.read_from (callee.fd, G_DBUS_MESSAGE_TYPE_METHOD_CALL))
        die ("the bus closed the callee's connection");
      if (at_callee.counted > answered)
        {
          size_t from = answered == 0 ? 0 : burst.reply_ends[answered - 1];
          size_t to = burst.reply_ends[at_callee.counted - 1];
          callee.write_all (burst.replies.data () + from, to - from);
          answered = at_callee.counted;
        }
      if ((fds[1].revents & POLLIN) && !at_caller.read_from (caller.fd, G_DBUS_MESSAGE_TYPE_METHOD_RETURN))
        die ("the bus closed the caller's connection");
      if (g_get_monotonic_time () >= next_look)
        {
          run.look ();
          next_look = g_get_monotonic_time () + 1000;
        }
    }
}

/* Writes the signals in large writes, looking at the output between
 * them; a stalled reader reads nothing until stall_until. */
void run_signal_burst (raw_bus &bus, const std::string &burst, flood_run &run, gint64 stall_until)
{
  constexpr size_t CHUNK = 1 << 16;
  for (size_t offset = 0; offset < burst.size ();)
    {
      size_t n = std::min (CHUNK, burst.size () - offset);
      bus.write_all (burst.data () + offset, n);
      offset += n;
      if (g_get_monotonic_time () >= stall_until)
        run.look ();
    }
}

}  // namespace

int main (int argc, char **argv)
{
  int count = 0;
  int stall_seconds = 0;
  gboolean check_order = FALSE, calls = FALSE, drained = FALSE, pcap = FALSE;
  char *output = nullptr, *probe = nullptr, *counter_text = nullptr;
  char **markers = nullptr;
  char **command = nullptr;
  const GOptionEntry entries[] = {
    { "count", 'c', 0, G_OPTION_ARG_INT, &count, "Signals or calls in the burst (1 to 10000000)", "N" },
    { "output", 'o', 0, G_OPTION_ARG_FILENAME, &output, "File for the monitor's output", "FILE" },
    { "marker", 'm', 0, G_OPTION_ARG_STRING_ARRAY, &markers, "Text of a line that shows one burst message", "TEXT" },
    { "probe", 'p', 0, G_OPTION_ARG_STRING, &probe, "Text of a line that shows a probe signal", "TEXT" },
    { "counter", 0, 0, G_OPTION_ARG_STRING, &counter_text, "Lines TEXT<number> carry the count", "TEXT" },
    { "stall", 's', 0, G_OPTION_ARG_INT, &stall_seconds, "Output to a pipe whose reader stalls this long", "SECONDS" },
    { "check-order", 0, 0, G_OPTION_ARG_NONE, &check_order, "Check the numbers of the burst lines", nullptr },
    { "calls", 0, 0, G_OPTION_ARG_NONE, &calls, "A burst of method calls with their replies", nullptr },
    { "drained", 0, 0, G_OPTION_ARG_NONE, &drained, "Queue the burst while the command is stopped", nullptr },
    { "pcap", 0, 0, G_OPTION_ARG_NONE, &pcap, "The output is a capture file", nullptr },
    { G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &command, nullptr, "COMMAND" },
    {}
  };
  GOptionContext *context = g_option_context_new ("-- COMMAND [ARG]...");
  g_option_context_add_main_entries (context, entries, nullptr);
  GError *error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error))
    die (error->message);
  g_option_context_free (context);
  if (count <= 0 || count > 10000000 || (output == nullptr && stall_seconds == 0)
      || (markers == nullptr && counter_text == nullptr) || probe == nullptr || command == nullptr
      || stall_seconds < 0 || stall_seconds > 600 || (stall_seconds > 0 && (drained || calls || pcap)))
    die ("give --count (1 to 10000000), --output or --stall (0 to 600, not with --calls, --drained or --pcap), "
         "--marker or --counter, --probe and a command");
  const char *address = g_getenv ("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr)
    die ("DBUS_SESSION_BUS_ADDRESS is not set");

  raw_bus bus;
  std::string own_name = bus.connect_to (address);
  GVariant *owned = bus.call_bus ("RequestName", g_variant_new ("(su)", burst_name, 4u));
  guint32 result = 0;
  if (owned && g_variant_is_of_type (owned, G_VARIANT_TYPE ("(u)")))
    g_variant_get (owned, "(u)", &result);
  if (owned)
    g_variant_unref (owned);
  if (result != 1)
    die ("cannot own org.busquill.Bench.Burst");

  /* The burst, serialised before anything is timed. */
  std::string signals;
  raw_bus callee;
  call_burst call_messages;
  if (calls)
    {
      std::string callee_name = callee.connect_to (address);
      call_messages = make_call_burst (bus, own_name.c_str (), callee, callee_name.c_str (), count);
    }
  else
    {
      signals.reserve ((size_t) count * 128);
      for (int i = 0; i < count; i++)
        signals += signal_blob (bus, "Tick", (guint32) i);
    }
  const long expected = calls ? 2L * count : count;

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
  for (char **marker = markers; marker != nullptr && *marker != nullptr; marker++)
    counter.markers.push_back (*marker);
  counter.probe = probe;
  counter.counter = counter_text != nullptr ? counter_text : "";
  counter.check_order = check_order;
  counter.pcap = pcap;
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
  /* What the probes brought in counts for nothing. */
  counter.marker_lines = 0;

  if (drained)
    kill (pid, SIGSTOP);
  const long cpu_before = cpu_ms (pid);
  flood_run run{ counter, expected, !drained };
  run.start = g_get_monotonic_time ();
  gint64 reading_from = run.start + (gint64) stall_seconds * G_USEC_PER_SEC;
  if (calls)
    run_call_burst (bus, callee, call_messages, run);
  else
    run_signal_burst (bus, signals, run, reading_from);
  gint64 written_at = g_get_monotonic_time ();
  double emit_seconds = (double) (written_at - run.start) / G_USEC_PER_SEC;

  if (drained)
    {
      /* The bus answers in order: once it has answered this, it has
       * routed the whole burst, and the monitor's share waits for it. */
      GVariant *id = bus.call_bus ("GetId", nullptr);
      if (id)
        g_variant_unref (id);
      run.counting = true;
      run.start = g_get_monotonic_time ();
      kill (pid, SIGCONT);
    }
  else if (stall_seconds > 0)
    {
      gint64 left = reading_from - g_get_monotonic_time ();
      if (left > 0)
        g_usleep ((gulong) left);
    }
  run.last_seen = g_get_monotonic_time ();
  while (run.look ())
    {
      gint64 now = g_get_monotonic_time ();
      if (now - run.last_seen > STALL_LIMIT_USEC || now - run.start > BURST_LIMIT_USEC)
        break;
      g_usleep (200);
    }

  long rss = proc_status_kib (pid, "VmHWM:");
  long cpu = cpu_ms (pid) - cpu_before;
  stop (pid);
  double seconds = (double) (run.last_seen - run.start) / G_USEC_PER_SEC;
  printf ("printed=%ld lost=%ld disordered=%ld seconds=%.3f rate=%.0f emit_seconds=%.3f rss_kib=%ld "
          "cpu_us_per_message=%.2f\n",
          run.last_count, std::max (0L, expected - run.last_count), counter.disordered_lines, seconds,
          seconds > 0 ? (double) run.last_count / seconds : 0.0, emit_seconds, rss,
          run.last_count > 0 ? cpu * 1000.0 / (double) run.last_count : 0.0);
  return 0;
}
