/* A bus connection of the benchmark drivers' own: a blocking socket,
 * EXTERNAL authentication and hand-made messages, so that a driver can
 * write faster than any monitor reads.  Failures end the program with
 * status 2 after saying why. */
#pragma once

#include <gio/gio.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

namespace {

// The noreturn mark lets functions that return a value, such as read_line, end in a call to this
// without a return statement.
[[noreturn]] void die (const char *what)
{
  g_printerr ("%s: %s\n", g_get_prgname (), what);
  exit (2);
}

/* A bus connection of our own: blocking socket, hand-made messages. */
struct raw_bus
{
  // Stays -1 until connect_to opens the socket, so connect_to has to run before any method that
  // reads or writes.
  int fd = -1;
  // The serial last given out. blob raises it before use, so the first message carries 1; D-Bus
  // does not allow 0.
  guint32 serial = 0;
  // Bytes received but not yet parsed. Between calls of read_message it begins at a message
  // boundary.
  std::string input;

  // Loops because write may accept just part of the data; returns once the whole of it has been
  // handed to the socket.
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

  // Reads byte by byte so as to take nothing past the newline: bytes read too far here would never
  // reach input. The line keeps its "\r\n".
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
    // The size is passed explicitly because a serialised message contains zero bytes.
    std::string result ((const char *) bytes, size);
    g_free (bytes);
    return result;
  }

  // Returns the next message, which the caller must unref. Bytes left in input are tried before
  // the socket is read, so a message that has already arrived does not wait for more traffic.
  GDBusMessage *read_message ()
  {
    for (;;)
      {
        if (input.size () >= 16)
          {
            // The first 16 bytes hold the lengths from which the size of the whole message is
            // worked out.
            gssize needed = g_dbus_message_bytes_needed ((guchar *) input.data (), 16, nullptr);
            if (needed < 0)
              die ("the bus sent something that is not a message");
            if (input.size () >= (size_t) needed)
              {
                GDBusMessage *message = g_dbus_message_new_from_blob (
                    (guchar *) input.data (), (gsize) needed, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
                // Keeps what follows the message: with 300 bytes gathered and 180 needed, 120
                // remain as the start of the next one.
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
  GVariant *call_bus (const char *method, GVariant *parameters, const char *interface = "org.freedesktop.DBus")
  {
    GDBusMessage *call = g_dbus_message_new_method_call ("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         interface, method);
    if (parameters)
      g_dbus_message_set_body (call, parameters);
    std::string bytes = blob (call);
    // Taken after blob, which is what assigns the serial.
    guint32 call_serial = serial;
    g_object_unref (call);
    write_all (bytes.data (), bytes.size ());
    for (;;)
      {
        GDBusMessage *message = read_message ();
        // Signals carry no reply serial and give 0 here, which cannot match since call_serial
        // starts at 1.
        if (g_dbus_message_get_reply_serial (message) == call_serial)
          {
            GError *error = nullptr;
            if (g_dbus_message_to_gerror (message, &error))
              die (error->message);
            // The body belongs to the message, so it needs a reference of its own to outlive the
            // unref below. The caller releases it, and gets null if the reply has no body.
            GVariant *body = g_dbus_message_get_body (message);
            if (body)
              g_variant_ref (body);
            g_object_unref (message);
            return body;
          }
        g_object_unref (message);
      }
  }

  /* Connects, authenticates and says Hello; returns the unique name. */
  std::string connect_to (const char *address)
  {
    GError *error = nullptr;
    const char *path_key = "unix:path=", *abstract_key = "unix:abstract=";
    struct sockaddr_un socket_address = {};
    socket_address.sun_family = AF_UNIX;
    socklen_t length = 0;
    std::string text = address;
    // An address may list alternatives separated by semicolons; the first is used.
    text = text.substr (0, text.find (';'));
    std::string value;
    bool abstract = false;
    if (text.rfind (path_key, 0) == 0)
      value = text.substr (strlen (path_key));
    else if (text.rfind (abstract_key, 0) == 0)
      value = text.substr (strlen (abstract_key)), abstract = true;
    else
      die ("the session bus address is not a unix:path= or unix:abstract= address");
    // Cuts off further keys: "/run/user/1000/bus,guid=ab" becomes "/run/user/1000/bus".
    value = value.substr (0, value.find (','));
    // The 2 spare bytes are for the leading zero of an abstract name and a closing zero.
    if (value.size () + 2 > sizeof socket_address.sun_path)
      die ("the bus socket name is too long");
    memcpy (socket_address.sun_path + (abstract ? 1 : 0), value.data (), value.size ());
    // An abstract name is delimited by this length and not by a zero byte, so counting unused
    // bytes of sun_path would name a different socket.
    length = (socklen_t) (offsetof (struct sockaddr_un, sun_path) + value.size () + (abstract ? 1 : 0));
    fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect (fd, (struct sockaddr *) &socket_address, length) < 0)
      die ("cannot connect to the session bus");
    (void) error;

    // EXTERNAL takes the user id as the hex of its decimal digits: 1000 is sent as 31303030.
    std::string uid = std::to_string (getuid ()), hex;
    for (char c : uid)
      {
        char two[3];
        snprintf (two, sizeof two, "%02x", (unsigned char) c);
        hex += two;
      }
    // The protocol wants one zero byte ahead of the first command.
    std::string auth = std::string (1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
    write_all (auth.data (), auth.size ());
    if (read_line ().rfind ("OK ", 0) != 0)
      die ("the bus refused EXTERNAL authentication");
    // After BEGIN the stream carries binary messages, and the bus expects Hello as the first of
    // them.
    write_all ("BEGIN\r\n", 7);
    GVariant *hello = call_bus ("Hello", nullptr);
    const char *name = "";
    if (hello && g_variant_is_of_type (hello, G_VARIANT_TYPE ("(s)")))
      g_variant_get (hello, "(&s)", &name);
    // Copied before the unref, since "&s" borrows the text from hello.
    std::string unique_name = name;
    if (hello)
      g_variant_unref (hello);
    return unique_name;
  }
};

}  // namespace
