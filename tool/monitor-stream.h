/* The stream of messages that a bus-wide monitor reads: every message its
 * connection receives, in the order the bus sent them, as wire_message
 * views (wire-connection.h), and a way to make calls on the same stream so
 * that their replies come in that order too.
 *
 * Two ways of reading stand behind it: the monitor's own reader of the
 * socket (wire_connection), and, for the transports that it leaves to
 * GDBus (tcp:, nonce-tcp:), a GDBus connection whose filter hands every
 * message on and lets none through to GDBus itself, so that nothing that
 * arrives is ever answered.  The contract is wire_connection's: the
 * handlers run on the stream's own thread, one at a time, in order. */
#pragma once

#include <memory>

#include "wire-connection.h"

struct monitor_stream;

/* When the socket's own reader cannot open the address, whether GDBus
 * tries: only for the transports left to it, or after any failure (the
 * error is then GDBus's own). */
enum class stream_fallback
{
  transport_left_to_gdbus,
  any_failure,
};

/* Connects to address as a new connection of its own and says Hello.
 * Returns nullptr with error set when that fails. */
monitor_stream *monitor_stream_open (const char *address, GError **error,
                                     stream_fallback fallback = stream_fallback::transport_left_to_gdbus);
/* Stops the reading and waits until no handler runs any more. */
void monitor_stream_free (monitor_stream *stream);

struct monitor_stream_deleter
{
  void operator() (monitor_stream *stream) const { monitor_stream_free (stream); }
};
using monitor_stream_holder = std::unique_ptr<monitor_stream, monitor_stream_deleter>;

/* The unique name that Hello gave. */
const char *monitor_stream_unique_name (monitor_stream *stream);

/* How the stream takes the names of what arrives (wire_names; checked
 * at first).  GDBus, where it reads the stream, takes them as they come.
 * Before monitor_stream_start only. */
void monitor_stream_set_names (monitor_stream *stream, wire_names names);

/* Starts handing on what arrives: on_message for every message but the
 * replies to our own calls, on_end once when the reading ends (error
 * nullptr when on_message ended it). */
void monitor_stream_start (monitor_stream *stream, wire_message_handler on_message,
                           wire_end_handler on_end, gpointer user_data);

/* Before monitor_stream_start: bodies are made only when
 * wire_message_body asks (wire_connection_defer_bodies). */
void monitor_stream_defer_bodies (monitor_stream *stream);

/* Sends a method call; its reply goes to callback, on the stream's
 * thread, in order with the other messages.  body may be floating or
 * nullptr. */
void monitor_stream_call (monitor_stream *stream, const char *destination, const char *path,
                          const char *interface, const char *member, GVariant *body,
                          wire_reply_callback callback, gpointer user_data);

/* Answers call, a method call that arrived on the stream (see
 * wire_reply_message). */
void monitor_stream_reply (monitor_stream *stream, const wire_message &call, const char *error_name,
                           const char *error_text, GVariant *body);

/* The changes of owner that the bus announces: whether message is the
 * bus's NameOwnerChanged signal, with a body of three strings; if so,
 * name, old_owner and new_owner point into that body ("" for none). */
bool read_name_owner_changed (const wire_message &message, const char *&name, const char *&old_owner,
                              const char *&new_owner);
