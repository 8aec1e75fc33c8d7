/* The monitor's stream: a bus connection on a Unix socket, read by hand
 * (wire-connection.h).
 *
 * All reading goes into one buffer, in reads as large as the room left in
 * it; the messages are framed, checked (wire-message.cpp) and handed on
 * where they lie, and only a message that does not fit makes the buffer
 * grow.  Writing (our own calls only) goes straight to the socket, under a
 * lock, from whichever thread calls. */
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "bus-names.h"
#include "gutil.h"
#include "socket-reading.h"
#include "wire-connection.h"

namespace {


/* Authentication and Hello together, and any one write, may take this
 * long: a bus that does not answer is given up on rather than waited for
 * for ever. */
constexpr int SET_UP_TIMEOUT_MS = 25000;
constexpr int WRITE_TIMEOUT_MS = 25000;
/* The buffer's usual size, and the least room a read is given. */
constexpr gsize BUFFER_SIZE = 1 << 20;
constexpr gsize LEAST_READ = 64 << 10;
/* Reads less than this far apart are a flood, and then each short one is
 * followed by a pause of FLOOD_PAUSE_US before the next.  The pause must
 * stay well short of the time the bus takes to fill the socket when it
 * has a backlog: the bus's send buffer counts each message's kernel
 * overhead too, so it holds only about 90 small messages (12 KiB), which
 * the bus writes in about 80 us and then waits for us. */
constexpr gint64 FLOOD_GAP_US = 200;
constexpr gulong FLOOD_PAUSE_US = 50;
/* The longest line of the authentication exchange we take. */
constexpr gsize MAX_AUTH_LINE = 16 << 10;

/* Memory from g_malloc that holds bytes. */
struct bytes_deleter
{
  void operator() (guint8 *bytes) const { g_free (bytes); }
};
using g_bytes_text = std::unique_ptr<guint8, bytes_deleter>;

struct pending_call
{
  wire_reply_callback callback;
  gpointer user_data;
};

}  // namespace

struct wire_connection
{
  g_ref<GIOStream> stream;
  /* The socket connected here, when GIO did not connect the stream;
   * closed with the connection, however far its opening went. */
  int own_fd = -1;
  int fd = -1;
  std::string unique_name;
  std::atomic<guint32> last_serial{ 0 };
  wire_names names = wire_names::checked;

  std::mutex write_lock;
  std::mutex pending_lock;
  std::unordered_map<guint32, pending_call> pending;
  /* The first failure to write, reported when the reading ends. */
  g_unique<GError> write_error;

  /* The reading side: used by wire_connection_open, then by the reader
   * thread alone. */
  g_bytes_text buffer;
  gsize capacity = 0;
  gsize start = 0; /* the first byte not yet taken */
  gsize end = 0;   /* after the last byte read */
  unsigned descriptors = 0; /* arrived and not yet claimed by a message */
  bool last_read_short = false;
  gint64 previous_read_monotonic_us = 0;
  gint64 read_wall_us = 0;
  gint64 read_monotonic_us = 0;

  bool defer_bodies = false;
  std::atomic<guint64> refused{ 0 };
  std::atomic<bool> stopping{ false };
  std::thread reader;
  wire_message_handler on_message = nullptr;
  wire_end_handler on_end = nullptr;
  gpointer user_data = nullptr;

  ~wire_connection ()
  {
    if (own_fd >= 0)
      close (own_fd);
  }
};

namespace {

bool fail (GError **error, GIOErrorEnum code, const char *text)
{
  g_set_error_literal (error, G_IO_ERROR, code, text);
  return false;
}

/* Whether every address of the list is a Unix socket's. */
bool is_unix_address (const char *address)
{
  g_unique<char *> entries (g_strsplit (address, ";", 0));
  bool any = false;
  for (char **entry = entries.get (); *entry != nullptr; entry++)
    {
      if (**entry == '\0')
        continue;
      if (!g_str_has_prefix (*entry, "unix:"))
        return false;
      any = true;
    }
  return any;
}

/* Makes room for at least wanted more bytes after end, moving what is not
 * yet taken to the front, and growing the buffer only when that is not
 * enough. */
void make_room (wire_connection &c, gsize wanted)
{
  if (c.start > 0 && c.capacity - c.end < wanted)
    {
      memmove (c.buffer.get (), c.buffer.get () + c.start, c.end - c.start);
      c.end -= c.start;
      c.start = 0;
    }
  if (c.capacity - c.end < wanted)
    {
      gsize capacity = MAX (c.capacity * 2, c.end + wanted);
      c.buffer.reset ((guint8 *) g_realloc (c.buffer.release (), capacity));
      c.capacity = capacity;
    }
}

/* After a large message: back to the usual size once it is gone. */
void shrink (wire_connection &c)
{
  if (c.capacity <= BUFFER_SIZE || c.end - c.start > BUFFER_SIZE / 2)
    return;
  gsize kept = c.end - c.start;
  g_bytes_text smaller ((guint8 *) g_malloc (BUFFER_SIZE));
  memcpy (smaller.get (), c.buffer.get () + c.start, kept);
  c.buffer = std::move (smaller);
  c.capacity = BUFFER_SIZE;
  c.start = 0;
  c.end = kept;
}

/* In a flood, a reader that takes every message as it comes waits on the
 * socket between them, and the bus, which is what limits a live monitor,
 * must wake it for each one: pausing a little instead lets some gather
 * without a wake-up (the stamps of such messages are up to that pause
 * late).  Only the reader thread pauses. */
void pause_in_flood (const wire_connection &c)
{
  if (c.last_read_short && c.read_monotonic_us - c.previous_read_monotonic_us < FLOOD_GAP_US)
    pause_between_reads (FLOOD_PAUSE_US);
}

/* Reads what the socket has, waiting up to timeout_ms for it. */
bool fill (wire_connection &c, int timeout_ms, GError **error)
{
  make_room (c, LEAST_READ);
  const gsize room = c.capacity - c.end;
  std::ptrdiff_t n = receive_closing_descriptors (c.fd, c.buffer.get () + c.end, room, &c.descriptors,
                                                  timeout_ms, c.last_read_short);
  if (n > 0)
    {
      /* A read that did not fill the room took all there was. */
      c.last_read_short = (gsize) n < room;
      c.end += (gsize) n;
      c.previous_read_monotonic_us = c.read_monotonic_us;
      c.read_wall_us = g_get_real_time ();
      c.read_monotonic_us = g_get_monotonic_time ();
      return true;
    }
  if (n == 0)
    return fail (error, G_IO_ERROR_CONNECTION_CLOSED, "The connection to the bus was closed");
  if (n == -ETIMEDOUT)
    return fail (error, G_IO_ERROR_TIMED_OUT, g_dgettext ("glib20", "Timeout was reached"));
  g_set_error (error, G_IO_ERROR, g_io_error_from_errno ((int) -n), "Cannot read from the bus: %s",
               g_strerror ((int) -n));
  return false;
}

bool write_all (wire_connection &c, const guint8 *data, gsize length, GError **error)
{
  std::lock_guard<std::mutex> held (c.write_lock);
  while (length > 0)
    {
      std::ptrdiff_t n = send_without_waiting (c.fd, data, length);
      if (n == -EAGAIN)
        n = wait_for_socket (c.fd, SOCKET_WRITABLE, WRITE_TIMEOUT_MS);
      else if (n >= 0)
        {
          data += n;
          length -= (gsize) n;
          continue;
        }
      if (n == -ETIMEDOUT)
        return fail (error, G_IO_ERROR_TIMED_OUT, g_dgettext ("glib20", "Socket I/O timed out"));
      if (n < 0)
        {
          g_set_error (error, G_IO_ERROR, g_io_error_from_errno ((int) -n),
                       g_dgettext ("glib20", "Error sending message: %s"), g_strerror ((int) -n));
          return false;
        }
    }
  return true;
}

/* A message that could not go ends the connection: the socket is shut,
 * and the reader tells why (the first such error) when it ends. */
void end_after_failed_write (wire_connection &c, g_unique<GError> error)
{
  std::lock_guard<std::mutex> held (c.write_lock);
  if (c.write_error == nullptr)
    c.write_error = std::move (error);
  shutdown (c.fd, SHUT_RDWR);
}

/* One line of the authentication exchange, without its "\r\n". */
bool read_auth_line (wire_connection &c, gint64 deadline, std::string &line, GError **error)
{
  for (;;)
    {
      std::string_view have ((const char *) c.buffer.get () + c.start, c.end - c.start);
      if (gsize at = have.find ("\r\n"); at != std::string_view::npos)
        {
          line.assign (have.substr (0, at));
          c.start += at + 2;
          return true;
        }
      if (have.size () > MAX_AUTH_LINE)
        return fail (error, G_IO_ERROR_INVALID_DATA, "The bus sent an overlong authentication line");
      gint64 left_ms = (deadline - g_get_monotonic_time ()) / 1000;
      if (!fill (c, (int) MAX (left_ms, 0), error))
        return false;
    }
}

bool send_text (wire_connection &c, std::string_view text, GError **error)
{
  return write_all (c, (const guint8 *) text.data (), text.size (), error);
}

/* EXTERNAL, with the identity the socket carries, and the offer to take
 * Unix descriptors (which are closed as they come, but without which a
 * bus holds back every message that carries one). */
bool authenticate (wire_connection &c, const char *expected_guid, gint64 deadline, GError **error)
{
  std::string line;
  if (!send_text (c, std::string_view ("\0AUTH EXTERNAL\r\n", 16), error)
      || !read_auth_line (c, deadline, line, error))
    return false;
  if (line == "DATA" || g_str_has_prefix (line.c_str (), "DATA "))
    {
      if (!send_text (c, "DATA\r\n", error) || !read_auth_line (c, deadline, line, error))
        return false;
    }
  if (g_str_has_prefix (line.c_str (), "REJECTED"))
    return fail (error, G_IO_ERROR_NOT_SUPPORTED, "The bus refused EXTERNAL authentication");
  if (!g_str_has_prefix (line.c_str (), "OK "))
    return fail (error, G_IO_ERROR_INVALID_DATA, "The bus answered the authentication with something unexpected");
  std::string guid = line.substr (3);
  if (expected_guid != nullptr && guid != expected_guid)
    return fail (error, G_IO_ERROR_INVALID_DATA, "The bus's GUID is not the one in its address");

  if (!send_text (c, "NEGOTIATE_UNIX_FD\r\n", error) || !read_auth_line (c, deadline, line, error))
    return false;
  /* "ERROR": the bus passes no descriptors; that is all. */
  return send_text (c, "BEGIN\r\n", error);
}

/* The call of wire_connection_call as bytes, with the next serial. */
g_bytes_text call_bytes (wire_connection &c, const char *destination, const char *path,
                         const char *interface, const char *member, GVariant *body, bool reply_wanted,
                         guint32 &serial, gsize &size, GError **error)
{
  g_ref<GDBusMessage> message = adopt_ref (g_dbus_message_new_method_call (destination, path, interface, member));
  if (body != nullptr)
    g_dbus_message_set_body (message.get (), body);
  if (!reply_wanted)
    g_dbus_message_set_flags (message.get (), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  serial = ++c.last_serial;
  g_dbus_message_set_serial (message.get (), serial);
  return g_bytes_text (g_dbus_message_to_blob (message.get (), &size, G_DBUS_CAPABILITY_FLAGS_NONE, error));
}

/* Takes the descriptors a message declares from those that arrived.  A
 * message that declares more than came is not as it says. */
bool claim_descriptors (wire_connection &c, guint32 declared)
{
  if (declared > c.descriptors)
    {
      c.descriptors = 0;
      return false;
    }
  c.descriptors -= declared;
  return true;
}

/* Checks the next message (size bytes at start) and makes it ready:
 * false when it is refused. */
bool take_message (wire_connection &c, gsize size, wire_message &message)
{
  bool valid = wire_check_message (c.buffer.get () + c.start, size, message, c.names, nullptr);
  bool declared_ok = claim_descriptors (c, message.unix_fds);
  if (!valid || !declared_ok)
    {
      g_clear_pointer (&message.body, g_variant_unref);
      c.refused++;
      return false;
    }
  message.wall_time_us = c.read_wall_us;
  message.monotonic_time_us = c.read_monotonic_us;
  if (!c.defer_bodies)
    wire_message_body (message);
  return true;
}

/* What the buffer holds next. */
enum class framed
{
  message, /* a whole message, now taken off the buffer */
  partial, /* not a whole message yet: room is made for the rest */
  broken,  /* bytes that cannot begin a message: error is set */
};

/* Takes the next whole message off the buffer.  With framed::message,
 * taken says whether it passed the checks; message then views the
 * buffer, valid until the buffer is next read into.  An empty buffer
 * goes back to its start, and to its usual size after a large message. */
framed next_message (wire_connection &c, wire_message &message, bool &taken, GError **error)
{
  const gsize have = c.end - c.start;
  if (have < WIRE_FIXED_HEADER_SIZE)
    {
      if (have == 0)
        {
          c.start = c.end = 0;
          shrink (c);
        }
      return framed::partial;
    }
  gssize needed = wire_message_size (c.buffer.get () + c.start, error);
  if (needed < 0)
    return framed::broken;
  if (have < (gsize) needed)
    {
      make_room (c, (gsize) needed - have);
      return framed::partial;
    }
  taken = take_message (c, (gsize) needed, message);
  c.start += (gsize) needed;
  return framed::message;
}

/* Whether message is a reply meant for us: addressed to us; or, without
 * a destination, from the peer at the other end of the socket speaking
 * for itself (naming itself the bus, or no one): the bus names the sender
 * of everything it passes on, and no peer can take its name. */
bool is_reply_to_us (const wire_connection &c, const wire_message &message)
{
  if (message.type != wire_type::method_return && message.type != wire_type::error)
    return false;
  return message.destination != nullptr ? c.unique_name == message.destination
                                        : message.sender == nullptr || strcmp (message.sender, BUS_NAME) == 0;
}

/* The pending call that message answers, if it is a reply to us. */
bool find_reply_target (wire_connection &c, const wire_message &message, pending_call &target)
{
  if (!is_reply_to_us (c, message))
    return false;
  std::lock_guard<std::mutex> held (c.pending_lock);
  auto found = c.pending.find (message.reply_serial);
  if (found == c.pending.end ())
    return false;
  target = found->second;
  c.pending.erase (found);
  return true;
}

/* Hands one message on: false when the handler ends the reading. */
bool dispatch (wire_connection &c, wire_message &message)
{
  pending_call target;
  bool keep_reading = true;
  if (find_reply_target (c, message, target))
    {
      wire_message_body (message);
      target.callback (message, target.user_data);
    }
  else
    keep_reading = c.on_message (message, c.user_data);
  g_clear_pointer (&message.body, g_variant_unref);
  return keep_reading;
}

void write_call (std::string &out, guint32 serial, const wire_batch_call &call);

/* Hello, answered before anything else can be: the reply names us. */
bool say_hello (wire_connection &c, gint64 deadline, GError **error)
{
  const guint32 serial = ++c.last_serial;
  std::string hello;
  write_call (hello, serial, { BUS_NAME, BUS_PATH, BUS_NAME, "Hello", nullptr });
  if (!write_all (c, (const guint8 *) hello.data (), hello.size (), error))
    return false;
  for (;;)
    {
      wire_message message;
      bool taken = false;
      const framed next = next_message (c, message, taken, error);
      if (next == framed::broken)
        return false;
      if (next == framed::partial)
        {
          gint64 left_ms = (deadline - g_get_monotonic_time ()) / 1000;
          if (!fill (c, (int) MAX (left_ms, 0), error))
            return false;
          continue;
        }
      g_ref<GVariant> body = adopt_ref (taken ? wire_message_body (message) : nullptr);
      if (!taken || message.reply_serial != serial
          || (message.type != wire_type::method_return && message.type != wire_type::error))
        continue;
      if (message.type == wire_type::error)
        {
          GError *refusal = wire_reply_error (message);
          g_propagate_prefixed_error (error, refusal, "Hello: ");
          return false;
        }
      const char *name = nullptr;
      if (body && g_variant_is_of_type (body.get (), G_VARIANT_TYPE ("(s)")))
        g_variant_get (body.get (), "(&s)", &name);
      if (name == nullptr || !g_dbus_is_unique_name (name))
        return fail (error, G_IO_ERROR_INVALID_DATA, "The bus answered Hello without a unique name");
      c.unique_name = name;
      return true;
    }
}

void run_reader (wire_connection *connection)
{
  wire_connection &c = *connection;
  g_unique<GError> error;
  for (;;)
    {
      wire_message message;
      bool taken = false;
      const framed next = next_message (c, message, taken, out_ptr (error));
      if (next == framed::broken)
        break;
      if (next == framed::message)
        {
          if (taken && !dispatch (c, message))
            break;
          continue;
        }
      pause_in_flood (c);
      if (!fill (c, -1, out_ptr (error)))
        break;
    }
  /* A failed write shut the socket: its error is the one to tell. */
  {
    std::lock_guard<std::mutex> held (c.write_lock);
    if (c.write_error != nullptr)
      error = std::move (c.write_error);
  }
  if (c.stopping)
    error.reset ();
  c.on_end (error.get (), c.user_data);
}

}  // namespace

GDBusMessage *wire_reply_message (const wire_message &call, const char *error_name, const char *error_text,
                                  GVariant *body)
{
  GDBusMessage *reply = g_dbus_message_new ();
  g_dbus_message_set_message_type (reply, error_name != nullptr ? G_DBUS_MESSAGE_TYPE_ERROR
                                                                : G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
  g_dbus_message_set_flags (reply, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  g_dbus_message_set_reply_serial (reply, call.serial);
  if (call.sender != nullptr)
    g_dbus_message_set_destination (reply, call.sender);
  if (error_name != nullptr)
    {
      g_dbus_message_set_error_name (reply, error_name);
      g_dbus_message_set_body (reply, g_variant_new ("(s)", error_text));
    }
  else if (body != nullptr)
    g_dbus_message_set_body (reply, body);
  return reply;
}

GError *wire_reply_error (const wire_message &reply)
{
  const char *text = nullptr;
  if (reply.body != nullptr && g_variant_n_children (reply.body) > 0)
    {
      g_ref<GVariant> first = adopt_ref (g_variant_get_child_value (reply.body, 0));
      if (g_variant_is_of_type (first.get (), G_VARIANT_TYPE_STRING))
        text = g_variant_get_string (first.get (), nullptr);
    }
  return g_dbus_error_new_for_dbus_error (reply.error_name != nullptr ? reply.error_name
                                                                      : "org.freedesktop.DBus.Error.Failed",
                                          text != nullptr ? text : "");
}

namespace {

/* A value of an address, with its %XX escapes undone; false when one is
 * not two hex digits or the value holds a NUL. */
bool unescape_address_value (std::string_view value, std::string &out)
{
  out.clear ();
  for (gsize i = 0; i < value.size (); i++)
    {
      if (value[i] != '%')
        {
          out.push_back (value[i]);
          continue;
        }
      if (i + 2 >= value.size () || !g_ascii_isxdigit (value[i + 1]) || !g_ascii_isxdigit (value[i + 2]))
        return false;
      const char c = (char) (g_ascii_xdigit_value (value[i + 1]) * 16 + g_ascii_xdigit_value (value[i + 2]));
      if (c == '\0')
        return false;
      out.push_back (c);
      i += 2;
    }
  return true;
}

/* Connects the socket of an address that is one "unix:path=" or
 * "unix:abstract=" (and perhaps a guid) by itself, which saves setting
 * up GIO's socket client and its tasks.  False, with nothing changed,
 * for anything else (GIO then connects, and tells any failure). */
bool connect_unix_socket (wire_connection &c, const char *address, g_text &guid)
{
  std::string_view rest (address);
  if (!rest.starts_with ("unix:") || rest.find (';') != std::string_view::npos)
    return false;
  rest.remove_prefix (5);
  std::string path, value;
  bool abstract = false, named = false;
  g_text found_guid;
  while (!rest.empty ())
    {
      const gsize comma = std::min (rest.find (','), rest.size ());
      std::string_view pair = rest.substr (0, comma);
      rest.remove_prefix (std::min (comma + 1, rest.size ()));
      const gsize equals = pair.find ('=');
      if (equals == std::string_view::npos || !unescape_address_value (pair.substr (equals + 1), value))
        return false;
      std::string_view key = pair.substr (0, equals);
      if ((key == "path" || key == "abstract") && !named && !value.empty ())
        {
          named = true;
          abstract = key == "abstract";
          path = value;
        }
      else if (key == "guid" && found_guid == nullptr)
        found_guid.reset (g_strdup (value.c_str ()));
      else
        return false;
    }
  sockaddr_un where = {};
  where.sun_family = AF_UNIX;
  const gsize offset = abstract ? 1 : 0;
  if (!named || path.size () + offset >= sizeof where.sun_path)
    return false;
  memcpy (where.sun_path + offset, path.data (), path.size ());
  const socklen_t length = (socklen_t) (offsetof (sockaddr_un, sun_path) + offset + path.size () + (abstract ? 0 : 1));
  /* Not blocking: a bus whose queue of connections is full is left to
   * GIO, rather than waited for here. */
  const int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return false;
  if (connect (fd, (const sockaddr *) &where, length) != 0)
    {
      close (fd);
      return false;
    }
  c.own_fd = c.fd = fd;
  guid = std::move (found_guid);
  return true;
}

}  // namespace

wire_connection *wire_connection_open (const char *address, GError **error)
{
  if (!is_unix_address (address))
    {
      fail (error, G_IO_ERROR_NOT_SUPPORTED, "Only Unix-socket addresses are read directly");
      return nullptr;
    }
  auto connection = std::make_unique<wire_connection> ();
  wire_connection &c = *connection;
  g_text guid;
  if (!connect_unix_socket (c, address, guid))
    {
      c.stream = adopt_ref (g_dbus_address_get_stream_sync (address, out_ptr (guid), nullptr, error));
      if (!c.stream)
        return nullptr;
      if (!G_IS_SOCKET_CONNECTION (c.stream.get ())
          || g_socket_get_family (g_socket_connection_get_socket (G_SOCKET_CONNECTION (c.stream.get ())))
                 != G_SOCKET_FAMILY_UNIX)
        {
          fail (error, G_IO_ERROR_NOT_SUPPORTED, "Only Unix-socket addresses are read directly");
          return nullptr;
        }
      c.fd = g_socket_get_fd (g_socket_connection_get_socket (G_SOCKET_CONNECTION (c.stream.get ())));
    }
  c.buffer.reset ((guint8 *) g_malloc (BUFFER_SIZE));
  c.capacity = BUFFER_SIZE;

  gint64 deadline = g_get_monotonic_time () + SET_UP_TIMEOUT_MS * G_TIME_SPAN_MILLISECOND;
  if (!authenticate (c, guid.get (), deadline, error) || !say_hello (c, deadline, error))
    return nullptr;
  return connection.release ();
}

void wire_connection_free (wire_connection *connection)
{
  if (connection == nullptr)
    return;
  if (connection->reader.joinable ())
    {
      connection->stopping = true;
      /* Wakes the reader from its wait on the socket. */
      shutdown (connection->fd, SHUT_RDWR);
      connection->reader.join ();
    }
  if (connection->stream)
    g_io_stream_close (connection->stream.get (), nullptr, nullptr);
  delete connection;
}

const char *wire_connection_unique_name (wire_connection *connection)
{
  return connection->unique_name.c_str ();
}

void wire_connection_call (wire_connection *connection, const char *destination, const char *path,
                           const char *interface, const char *member, GVariant *body,
                           wire_reply_callback callback, gpointer user_data)
{
  wire_connection &c = *connection;
  g_ref<GVariant> held_body = body != nullptr ? share_ref (body) : g_ref<GVariant> ();
  g_unique<GError> error;
  guint32 serial;
  gsize size;
  g_bytes_text bytes = call_bytes (c, destination, path, interface, member, held_body.get (),
                                   callback != nullptr, serial, size, out_ptr (error));
  if (bytes != nullptr && callback != nullptr)
    {
      /* Before the call goes: the reply may come at once. */
      std::lock_guard<std::mutex> held (c.pending_lock);
      c.pending[serial] = { callback, user_data };
    }
  if (bytes != nullptr && write_all (c, bytes.get (), size, out_ptr (error)))
    return;
  /* A call that cannot go ends the connection: its reply would never
   * come. */
  end_after_failed_write (c, std::move (error));
}

gint64 wire_connection_peer_pid (wire_connection *connection)
{
  return socket_peer_pid (connection->fd);
}

namespace {

/* A method call in wire format, written by hand: the batches' calls are
 * all alike (a bus method with at most one string), and GDBus takes
 * longer to build one such message than the bus takes to answer it. */
class call_writer
{
public:
  explicit call_writer (std::string &out) : out_ (out), base_ (out.size ()) {}

  void write (guint32 serial, const wire_batch_call &call)
  {
    out_.push_back (G_BYTE_ORDER == G_LITTLE_ENDIAN ? 'l' : 'B');
    out_.push_back ((char) wire_type::method_call);
    out_.push_back ('\0'); /* flags: a reply is expected */
    out_.push_back ('\1'); /* protocol version */
    const gsize body_length_at = out_.size ();
    put_u32 (0);
    put_u32 (serial);
    const gsize fields_length_at = out_.size ();
    put_u32 (0);
    const gsize fields_start = out_.size ();
    put_field (G_DBUS_MESSAGE_HEADER_FIELD_PATH, 'o', call.path);
    put_field (G_DBUS_MESSAGE_HEADER_FIELD_INTERFACE, 's', call.interface);
    put_field (G_DBUS_MESSAGE_HEADER_FIELD_MEMBER, 's', call.member);
    put_field (G_DBUS_MESSAGE_HEADER_FIELD_DESTINATION, 's', call.destination);
    if (call.argument != nullptr)
      put_field (G_DBUS_MESSAGE_HEADER_FIELD_SIGNATURE, 'g', "s");
    set_u32 (fields_length_at, (guint32) (out_.size () - fields_start));
    pad (8);
    const gsize body_start = out_.size ();
    if (call.argument != nullptr)
      put_string (call.argument);
    set_u32 (body_length_at, (guint32) (out_.size () - body_start));
  }

private:
  void pad (gsize alignment)
  {
    while ((out_.size () - base_) % alignment != 0)
      out_.push_back ('\0');
  }
  void put_u32 (guint32 value)
  {
    pad (4);
    out_.append ((const char *) &value, sizeof value);
  }
  void set_u32 (gsize at, guint32 value) { memcpy (&out_[at], &value, sizeof value); }
  void put_string (const char *text)
  {
    const gsize length = strlen (text);
    put_u32 ((guint32) length);
    out_.append (text, length + 1);
  }
  /* A header field: a structure of the code and a variant. */
  void put_field (guint8 code, char type, const char *value)
  {
    pad (8);
    out_.push_back ((char) code);
    const char signature[] = { 1, type, 0 };
    out_.append (signature, sizeof signature);
    if (type == 'g')
      {
        out_.push_back ((char) strlen (value));
        out_.append (value, strlen (value) + 1);
      }
    else
      put_string (value);
  }

  std::string &out_;
  const gsize base_; /* where the message begins: alignment counts from there */
};

void write_call (std::string &out, guint32 serial, const wire_batch_call &call)
{
  call_writer (out).write (serial, call);
}

/* Reads what the socket has now, if anything: false with error set when
 * the connection has ended. */
bool read_available (wire_connection &c, GError **error)
{
  make_room (c, LEAST_READ);
  std::ptrdiff_t n = receive_closing_descriptors (c.fd, c.buffer.get () + c.end, c.capacity - c.end,
                                                  &c.descriptors, 0);
  if (n > 0)
    {
      c.end += (gsize) n;
      c.read_wall_us = g_get_real_time ();
      c.read_monotonic_us = g_get_monotonic_time ();
      return true;
    }
  if (n == -ETIMEDOUT)
    return true;
  if (n == 0)
    return fail (error, G_IO_ERROR_CLOSED, g_dgettext ("glib20", "The connection is closed"));
  g_set_error (error, G_IO_ERROR, g_io_error_from_errno ((int) -n), "Cannot read from the bus: %s",
               g_strerror ((int) -n));
  return false;
}

}  // namespace

void wire_connection_call_batch (wire_connection *connection, const wire_batch_call *calls, std::size_t count,
                                 int timeout_ms, wire_batch_callback callback, gpointer user_data)
{
  wire_connection &c = *connection;
  const gint64 deadline = g_get_monotonic_time () + (gint64) timeout_ms * G_TIME_SPAN_MILLISECOND;
  std::vector<bool> answered (count, false);
  std::size_t left = count;
  auto answer = [&] (std::size_t index, const wire_message *reply, const GError *error) {
    answered[index] = true;
    left--;
    callback (index, reply, error, user_data);
  };

  /* The calls, each with its serial: the first after the last one used,
   * and one more for each call. */
  const guint32 first = c.last_serial + 1;
  std::string out;
  for (std::size_t i = 0; i < count; i++)
    {
      /* A string that is not UTF-8 would make the bus drop us. */
      if (calls[i].argument != nullptr && !g_utf8_validate (calls[i].argument, -1, nullptr))
        {
          g_unique<GError> refused (g_error_new_literal (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                                                         "The argument is not valid UTF-8"));
          answer (i, nullptr, refused.get ());
          continue;
        }
      write_call (out, first + (guint32) i, calls[i]);
    }
  c.last_serial += (guint32) count;

  g_unique<GError> failure;
  {
    /* A batch after one that could not finish its write: the stream
     * cannot be framed any more. */
    std::lock_guard<std::mutex> held (c.write_lock);
    if (c.write_error != nullptr)
      failure.reset (g_error_copy (c.write_error.get ()));
  }
  gsize written = 0;
  while (left > 0 && failure == nullptr)
    {
      wire_message message;
      bool taken = false;
      const framed next = next_message (c, message, taken, out_ptr (failure));
      if (next == framed::broken)
        break;
      if (next == framed::message)
        {
          if (taken)
            {
              const guint32 index = message.reply_serial - first;
              if (is_reply_to_us (c, message) && index < count && !answered[index])
                answer (index, &message, nullptr);
              g_clear_pointer (&message.body, g_variant_unref);
            }
          continue;
        }
      const gint64 left_us = deadline - g_get_monotonic_time ();
      if (left_us <= 0)
        break;
      const int ready = wait_for_socket (c.fd, SOCKET_READABLE | (written < out.size () ? SOCKET_WRITABLE : 0),
                                         (int) ((left_us + 999) / 1000));
      if (ready == -ETIMEDOUT)
        break;
      if (ready < 0)
        {
          g_set_error (out_ptr (failure), G_IO_ERROR, g_io_error_from_errno (-ready), "Cannot wait for the bus: %s",
                       g_strerror (-ready));
          break;
        }
      if (ready & SOCKET_WRITABLE)
        {
          std::ptrdiff_t n = send_without_waiting (c.fd, out.data () + written, out.size () - written);
          if (n >= 0)
            written += (gsize) n;
          else if (n != -EAGAIN)
            g_set_error (out_ptr (failure), G_IO_ERROR, g_io_error_from_errno ((int) -n),
                         "Cannot write to the bus: %s", g_strerror ((int) -n));
        }
      if ((ready & SOCKET_READABLE) && failure == nullptr)
        read_available (c, out_ptr (failure));
    }

  if (failure != nullptr || written < out.size ())
    {
      /* Part of a call may have gone: whatever follows on this
       * connection would not be framed as meant. */
      std::lock_guard<std::mutex> held (c.write_lock);
      if (c.write_error == nullptr)
        c.write_error.reset (failure != nullptr ? g_error_copy (failure.get ())
                                                : g_error_new_literal (G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                                                                       g_dgettext ("glib20", "Timeout was reached")));
    }
  if (failure == nullptr)
    failure.reset (g_error_new_literal (G_IO_ERROR, G_IO_ERROR_TIMED_OUT, g_dgettext ("glib20", "Timeout was reached")));
  for (std::size_t i = 0; i < count && left > 0; i++)
    if (!answered[i])
      answer (i, nullptr, failure.get ());
}

namespace {

/* A reply is sent as a call is: one that cannot go ends the connection. */
void send_or_end (wire_connection &c, GDBusMessage *message)
{
  g_unique<GError> error;
  gsize size = 0;
  g_dbus_message_set_serial (message, ++c.last_serial);
  g_bytes_text bytes (g_dbus_message_to_blob (message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, out_ptr (error)));
  if (bytes != nullptr && write_all (c, bytes.get (), size, out_ptr (error)))
    return;
  end_after_failed_write (c, std::move (error));
}

}  // namespace

void wire_connection_reply (wire_connection *connection, const wire_message &call, const char *error_name,
                            const char *error_text, GVariant *body)
{
  g_ref<GVariant> held_body = body != nullptr ? share_ref (body) : g_ref<GVariant> ();
  g_ref<GDBusMessage> reply = adopt_ref (wire_reply_message (call, error_name, error_text, held_body.get ()));
  send_or_end (*connection, reply.get ());
}

void wire_connection_start (wire_connection *connection, wire_message_handler on_message,
                            wire_end_handler on_end, gpointer user_data)
{
  connection->on_message = on_message;
  connection->on_end = on_end;
  connection->user_data = user_data;
  connection->reader = std::thread (run_reader, connection);
}

guint64 wire_connection_refused_count (wire_connection *connection)
{
  return connection->refused;
}

void wire_connection_defer_bodies (wire_connection *connection)
{
  connection->defer_bodies = true;
}

void wire_connection_set_names (wire_connection *connection, wire_names names)
{
  connection->names = names;
}
