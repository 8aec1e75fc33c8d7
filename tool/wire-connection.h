/* A bus connection read at the level of the wire: the monitor's stream.
 *
 * GDBus builds a GDBusMessage for every message it reads, with two
 * recvmsg calls each and its task machinery around them; a monitor that
 * sees every message of a bus spends nearly all its time there.  This
 * connection reads the socket itself, in large reads into one buffer,
 * and hands each message on as a view of the bytes it arrived in:
 *
 * - Every message is checked as GDBus would check it before anything of
 *   it is used: the fixed header, the lengths and their limits, the
 *   alignment and padding, the header fields and their types, the
 *   signature, and the body as untrusted data.  A message that fails is
 *   never handed on; a stream that can no longer be framed ends the
 *   connection with an error.
 * - Unix descriptors that come with a message are closed at once: the
 *   monitor only shows them.
 * - Nothing that arrives is ever answered: a method call meant for
 *   someone else must not get a reply from a monitor.
 *
 * Only Unix-socket addresses (unix:path=, unix:abstract=, and the
 * addresses that name one, such as the session bus's) are opened here,
 * authenticated with EXTERNAL.  For any other transport
 * wire_connection_open fails with G_IO_ERROR_NOT_SUPPORTED and the caller
 * uses a GDBus connection instead (monitor-stream.h). */
#pragma once

#include <cstddef>
#include <gio/gio.h>

enum class wire_type : guint8
{
  invalid = 0,
  method_call = 1,
  method_return = 2,
  error = 3,
  signal = 4,
};

/* One message, checked.  The strings and the body point into the
 * connection's buffer and stay valid only during the handler's call:
 * whoever keeps one copies it (or takes a reference to body). */
struct wire_message
{
  wire_type type = wire_type::invalid;
  guint8 flags = 0; /* G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED, ... */
  guint32 serial = 0;
  guint32 reply_serial = 0; /* 0: the header has none */
  /* nullptr where the header has no such field. */
  const char *path = nullptr;
  const char *interface = nullptr;
  const char *member = nullptr;
  const char *error_name = nullptr;
  const char *destination = nullptr;
  const char *sender = nullptr;
  const char *signature = nullptr; /* nullptr or "" : no body */
  /* Whether the path and the names above passed the checks of object
   * paths and D-Bus names here, which leave nothing in them that a
   * terminal would need escaped. */
  bool names_checked = false;
  guint32 unix_fds = 0;            /* as the header declares */
  /* The body as a tuple of the signature's types, nullptr when empty or
   * not made yet: wire_message_body makes it on demand from the checked
   * bytes (a stream that defers bodies makes none itself). */
  mutable GVariant *body = nullptr;
  /* The whole message, as it came, in wire format. */
  const guint8 *bytes = nullptr;
  gsize size = 0;
  /* Where the body begins in bytes (the body runs to size): 0 when the
   * message was not read off the wire here (its body is only body). */
  gsize body_offset = 0;
  /* When the read that completed the message returned. */
  gint64 wall_time_us = 0;      /* g_get_real_time () */
  gint64 monotonic_time_us = 0; /* g_get_monotonic_time () */
};

/* The fixed part of every message's header, which says how long the
 * whole message is. */
constexpr gsize WIRE_FIXED_HEADER_SIZE = 16;

/* The size of the whole message whose first WIRE_FIXED_HEADER_SIZE bytes
 * are at bytes, or -1 with error set when they cannot begin a message (a
 * stream that shows them can no longer be framed). */
gssize wire_message_size (const guint8 *bytes, GError **error);

/* Checks size bytes as one whole message and fills message with views
 * into them (body is a new reference the caller owns, or nullptr).
 * Returns false with error set when the bytes are not a valid message. */
bool wire_parse_message (const guint8 *bytes, gsize size, wire_message &message, GError **error);
/* The same checks, every one of them, but the body is left unmade: body
 * stays nullptr until wire_message_body asks for it. */
bool wire_check_message (const guint8 *bytes, gsize size, wire_message &message, GError **error);

/* The body of a message as a tuple (borrowed from message, which keeps
 * it), made now from the checked bytes when it was not made yet; nullptr
 * when the message has none. */
GVariant *wire_message_body (const wire_message &message);

/* Appends the body as GVariant text with types, exactly as
 * append_peer_value (terminal-text.h) prints wire_message_body, "()"
 * when there is none, but read straight from the checked bytes: no value
 * is made. */
void wire_append_body_text (GString *out, const wire_message &message);

/* How the names in the header (interface, member, error name) are taken:
 * checked, or as they come, as GDBus's own reader takes them (the text
 * and the types are checked all the same, and names_checked says whether
 * the names passed).  Whoever takes them as they come makes them safe
 * before showing them. */
enum class wire_names
{
  checked,
  as_they_come,
};
bool wire_check_message (const guint8 *bytes, gsize size, wire_message &message, wire_names names,
                         GError **error);

struct wire_connection;

/* Connects to address, authenticates and says Hello, giving up after
 * 25 s on a bus that does not answer.  Fails with
 * G_IO_ERROR_NOT_SUPPORTED for a transport left to GDBus, and for a bus
 * that refuses EXTERNAL (GDBus knows other ways). */
wire_connection *wire_connection_open (const char *address, GError **error);
void wire_connection_free (wire_connection *connection);

/* The unique name that Hello gave. */
const char *wire_connection_unique_name (wire_connection *connection);

/* The error that an error reply carries, as GDBus would make it from
 * the error name and the message text (remote errors that GIO knows by
 * name keep their domain and code). */
GError *wire_reply_error (const wire_message &reply);

/* The reply to one of our own calls: a method return or an error. */
using wire_reply_callback = void (*) (const wire_message &reply, gpointer user_data);

/* Sends a method call to the bus or to a peer.  body may be floating or
 * nullptr.  When callback is nullptr the call goes with
 * NO_REPLY_EXPECTED.  The callback runs on the reader thread, in stream
 * order with the handler's messages. */
void wire_connection_call (wire_connection *connection, const char *destination, const char *path,
                           const char *interface, const char *member, GVariant *body,
                           wire_reply_callback callback, gpointer user_data);

/* The PID of the process at the other end of the socket, as the kernel
 * recorded it when we connected, or -1 when it is not known. */
gint64 wire_connection_peer_pid (wire_connection *connection);

/* One call of a batch: names the caller keeps valid (and valid as D-Bus
 * names and paths) until wire_connection_call_batch returns, and the
 * call's one string argument, or nullptr for a call without any. */
struct wire_batch_call
{
  const char *destination;
  const char *path;
  const char *interface;
  const char *member;
  const char *argument;
};

/* The answer to call number index of a batch: reply is the method return
 * or error that came (its body made), or nullptr, and then error says why
 * none will come (G_IO_ERROR_TIMED_OUT, "Timeout was reached", as GIO
 * words it, or the connection's failure). */
using wire_batch_callback = void (*) (std::size_t index, const wire_message *reply, const GError *error,
                                      gpointer user_data);

/* Sends the calls all at once, as few writes as the socket takes, and
 * reads the replies in large reads until each has its answer or
 * timeout_ms have passed since the batch began; callback is called once
 * for each call, in the order the answers came, on the calling thread.
 * Whatever else arrives meanwhile is dropped.  Only before
 * wire_connection_start, from one thread. */
void wire_connection_call_batch (wire_connection *connection, const wire_batch_call *calls, std::size_t count,
                                 int timeout_ms, wire_batch_callback callback, gpointer user_data);

/* The reply to call, a method call that arrived: an error named
 * error_name with error_text, or, when error_name is nullptr, a method
 * return with body (floating or not, or nullptr).  Returns a new message
 * without a serial. */
GDBusMessage *wire_reply_message (const wire_message &call, const char *error_name, const char *error_text,
                                  GVariant *body);

/* Sends the reply to call (see wire_reply_message). */
void wire_connection_reply (wire_connection *connection, const wire_message &call, const char *error_name,
                            const char *error_text, GVariant *body);

/* Every message that arrives other than the replies to our own calls, in
 * arrival order, on the reader thread.  Returning false ends the
 * reading. */
using wire_message_handler = bool (*) (const wire_message &message, gpointer user_data);
/* Called once, on the reader thread, when the reading ends: error is
 * nullptr when the handler ended it or the connection was freed.  The
 * reply callbacks of calls still pending then are never called: this
 * call is the word that no reply will come. */
using wire_end_handler = void (*) (const GError *error, gpointer user_data);

/* Starts the reader thread.  The handlers must stay valid until
 * wire_connection_free returns, which stops the thread and waits for
 * it once the handler running, if any, has returned; it is not to be
 * called from the handlers themselves. */
void wire_connection_start (wire_connection *connection, wire_message_handler on_message,
                            wire_end_handler on_end, gpointer user_data);

/* Before wire_connection_start: the handler's messages come with body
 * nullptr, made only when wire_message_body asks (replies to our own
 * calls still come with theirs).  A reader that shows most messages as
 * text saves making values it never looks at. */
void wire_connection_defer_bodies (wire_connection *connection);

/* How the connection takes the names of what arrives (checked at
 * first).  Before wire_connection_start only. */
void wire_connection_set_names (wire_connection *connection, wire_names names);

/* How many messages arrived that failed the checks and were dropped.
 * Safe from any thread. */
guint64 wire_connection_refused_count (wire_connection *connection);
