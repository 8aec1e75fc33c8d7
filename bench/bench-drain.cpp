/* bench-drain: the fastest a monitor can read the bus here.  It becomes a
 * monitor of every message, then reads its socket in large reads and only
 * frames the messages (the length in each fixed header), discarding the
 * bytes: no check, no line.
 *
 *   bench-drain
 *
 * Prints "ready" once the bus has made it a monitor, then "framed=N" after
 * every read, N the messages framed since. */
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench-raw-bus.h"

int main ()
{
  g_set_prgname ("bench-drain");
  const char *address = g_getenv ("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr)
    die ("DBUS_SESSION_BUS_ADDRESS is not set");
  raw_bus bus;
  bus.connect_to (address);
  const char *no_rules[] = { nullptr };
  GVariant *reply = bus.call_bus ("BecomeMonitor", g_variant_new ("(^asu)", no_rules, 0u), "org.freedesktop.DBus.Monitoring");
  if (reply)
    g_variant_unref (reply);
  printf ("ready\n");
  fflush (stdout);

  /* What the last read left of a message, kept only while it is less
   * than a fixed header; past that, the rest of the message is skipped. */
  std::vector<unsigned char> buffer (1 << 20);
  unsigned char header[16];
  size_t header_have = 0;
  size_t skip = 0;
  long framed = 0;
  for (;;)
    {
      ssize_t n = read (bus.fd, buffer.data (), buffer.size ());
      if (n <= 0)
        return 0;
      size_t at = 0;
      while (at < (size_t) n)
        {
          if (skip > 0)
            {
              size_t step = std::min (skip, (size_t) n - at);
              skip -= step;
              at += step;
              continue;
            }
          size_t step = std::min (sizeof header - header_have, (size_t) n - at);
          memcpy (header + header_have, buffer.data () + at, step);
          header_have += step;
          at += step;
          if (header_have < sizeof header)
            break;
          gssize needed = g_dbus_message_bytes_needed (header, sizeof header, nullptr);
          if (needed < 16)
            die ("the bus sent something that is not a message");
          skip = (size_t) needed - sizeof header;
          header_have = 0;
          framed++;
        }
      printf ("framed=%ld\n", framed);
      fflush (stdout);
    }
}
