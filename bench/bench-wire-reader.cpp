/* bench-wire-reader: busquill's wire connection (tool/wire-connection.h)
 * as a monitor of every message, each printed as one line of GVariant
 * text, written in batches by a thread of its own: the reading, checking
 * and printing that a monitor of the whole bus does, without the rest of
 * the command.
 *
 *   bench-wire-reader
 *
 * Prints "TYPE SENDER -> DESTINATION SERIAL PATH INTERFACE.MEMBER BODY"
 * per message. */
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "wire-connection.h"

namespace {

struct printer
{
  std::mutex lock;
  std::condition_variable wake;
  GString *pending = g_string_sized_new (1 << 20);
  GString *line = g_string_new (nullptr);
  bool ended = false;
};

const char *type_name (wire_type type)
{
  switch (type)
    {
    case wire_type::method_call:
      return "call";
    case wire_type::method_return:
      return "return";
    case wire_type::error:
      return "error";
    default:
      return "signal";
    }
}

bool on_message (const wire_message &m, gpointer user_data)
{
  auto &p = *static_cast<printer *> (user_data);
  GString *line = p.line;
  g_string_truncate (line, 0);
  g_string_append_printf (line, "%s %s -> %s %u %s %s.%s ", type_name (m.type), m.sender ? m.sender : "-",
                          m.destination ? m.destination : "-", m.serial, m.path ? m.path : "-",
                          m.interface ? m.interface : "-", m.member ? m.member : "-");
  if (m.body != nullptr)
    g_variant_print_string (m.body, line, TRUE);
  else
    g_string_append (line, "()");
  g_string_append_c (line, '\n');
  std::lock_guard<std::mutex> held (p.lock);
  g_string_append_len (p.pending, line->str, (gssize) line->len);
  p.wake.notify_one ();
  return true;
}

void on_end (const GError *error, gpointer user_data)
{
  auto &p = *static_cast<printer *> (user_data);
  if (error != nullptr)
    fprintf (stderr, "bench-wire-reader: %s\n", error->message);
  std::lock_guard<std::mutex> held (p.lock);
  p.ended = true;
  p.wake.notify_one ();
}

void on_monitor_reply (const wire_message &reply, gpointer)
{
  if (reply.type == wire_type::error)
    {
      fprintf (stderr, "bench-wire-reader: BecomeMonitor was refused\n");
      _exit (1);
    }
  /* The first line, once the bus sends us everything. */
  if (write (1, "ready\n", 6) != 6)
    _exit (1);
}

}  // namespace

int main ()
{
  const char *address = g_getenv ("DBUS_SESSION_BUS_ADDRESS");
  GError *error = nullptr;
  wire_connection *connection = address ? wire_connection_open (address, &error) : nullptr;
  if (connection == nullptr)
    {
      fprintf (stderr, "bench-wire-reader: %s\n", error ? error->message : "DBUS_SESSION_BUS_ADDRESS is not set");
      return 1;
    }
  printer p;
  const char *no_rules[] = { nullptr };
  wire_connection_call (connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                        "BecomeMonitor", g_variant_new ("(^asu)", no_rules, 0u), on_monitor_reply, nullptr);
  wire_connection_start (connection, on_message, on_end, &p);
  GString *writing = g_string_sized_new (1 << 20);
  std::unique_lock<std::mutex> held (p.lock);
  while (!p.ended || p.pending->len > 0)
    {
      if (p.pending->len == 0)
        p.wake.wait (held);
      std::swap (writing, p.pending);
      held.unlock ();
      for (gsize done = 0; done < writing->len;)
        {
          ssize_t n = write (1, writing->str + done, writing->len - done);
          if (n <= 0)
            return 1;
          done += (gsize) n;
        }
      g_string_truncate (writing, 0);
      /* Gathers what comes meanwhile into the next write. */
      std::this_thread::sleep_for (std::chrono::microseconds (500));
      held.lock ();
    }
  return 0;
}
