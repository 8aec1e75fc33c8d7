#include "monitor-stream.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "bus-names.h"
#include "gutil.h"

namespace {

/* Our own calls get serials from here up, far above what GDBus numbers
 * its own (only Hello) from 1, so that the two never meet. */
constexpr guint32 FIRST_CALL_SERIAL = 0x40000000;

/* The state of a stream read through GDBus.  The filter runs on GDBus's
 * worker thread and may still be running when the filter is removed, so
 * this lives until both the stream and the filter are done with it. */
struct gdbus_stream
{
  g_ref<GDBusConnection> connection;

  /* Held while a handler runs, so that freeing the stream waits for it. */
  std::mutex run_mutex;
  wire_message_handler on_message = nullptr;
  wire_end_handler on_end = nullptr;
  gpointer user_data = nullptr;
  /* Between start and the end of the reading; set and cleared on any
   * thread (the end of a connection is told on the main context). */
  std::atomic<bool> reading{ false };

  struct reply_handler
  {
    wire_reply_callback callback;
    gpointer user_data;
  };
  std::mutex calls_mutex;
  std::map<guint32, reply_handler> calls;
  guint32 next_serial = FIRST_CALL_SERIAL;
};

using gdbus_stream_handle = std::shared_ptr<gdbus_stream>;

/* Fills message with views into gmessage and its blob. */
void view_message (GDBusMessage *gmessage, const guint8 *blob, gsize size, wire_message &message)
{
  message.type = (wire_type) g_dbus_message_get_message_type (gmessage);
  message.flags = (guint8) g_dbus_message_get_flags (gmessage);
  message.serial = g_dbus_message_get_serial (gmessage);
  message.reply_serial = g_dbus_message_get_reply_serial (gmessage);
  message.path = g_dbus_message_get_path (gmessage);
  message.interface = g_dbus_message_get_interface (gmessage);
  message.member = g_dbus_message_get_member (gmessage);
  message.error_name = g_dbus_message_get_error_name (gmessage);
  message.destination = g_dbus_message_get_destination (gmessage);
  message.sender = g_dbus_message_get_sender (gmessage);
  message.signature = g_dbus_message_get_signature (gmessage);
  message.unix_fds = g_dbus_message_get_num_unix_fds (gmessage);
  message.body = g_dbus_message_get_body (gmessage);
  message.bytes = blob;
  message.size = size;
  message.wall_time_us = g_get_real_time ();
  message.monotonic_time_us = g_get_monotonic_time ();
}

/* Ends the reading once, from the thread that found its end. */
void end_reading (gdbus_stream &stream, const GError *error)
{
  if (stream.reading.exchange (false))
    stream.on_end (error, stream.user_data);
}

/* Every incoming message stops here: replies to our calls go to their
 * callbacks, everything else to the handler, and none goes on to GDBus,
 * which would answer a method call meant for someone else. */
GDBusMessage *stream_filter (GDBusConnection *, GDBusMessage *gmessage, gboolean incoming,
                             gpointer user_data)
{
  if (!incoming)
    return gmessage;
  g_ref<GDBusMessage> dropped = adopt_ref (gmessage);
  gdbus_stream &stream = **static_cast<gdbus_stream_handle *> (user_data);
  std::lock_guard<std::mutex> running (stream.run_mutex);
  if (!stream.reading)
    return nullptr;

  gsize size = 0;
  g_text blob (reinterpret_cast<char *> (
      g_dbus_message_to_blob (gmessage, &size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, nullptr)));
  if (!blob)
    return nullptr;
  wire_message message;
  view_message (gmessage, reinterpret_cast<const guint8 *> (blob.get ()), size, message);

  if (message.type == wire_type::method_return || message.type == wire_type::error)
    {
      gdbus_stream::reply_handler handler{ nullptr, nullptr };
      {
        std::lock_guard<std::mutex> calls (stream.calls_mutex);
        auto found = stream.calls.find (message.reply_serial);
        /* As the socket's own reader: addressed to us, or from the peer
         * itself, which names no destination. */
        if (found != stream.calls.end ()
            && (message.destination != nullptr
                    ? g_strcmp0 (message.destination, g_dbus_connection_get_unique_name (stream.connection.get ())) == 0
                    : message.sender == nullptr || strcmp (message.sender, "org.freedesktop.DBus") == 0))
          {
            handler = found->second;
            stream.calls.erase (found);
          }
      }
      if (handler.callback != nullptr)
        {
          handler.callback (message, handler.user_data);
          return nullptr;
        }
    }
  if (!stream.on_message (message, stream.user_data))
    end_reading (stream, nullptr);
  return nullptr;
}

void delete_stream_handle (gpointer handle)
{
  delete static_cast<gdbus_stream_handle *> (handle);
}

void on_connection_closed (GDBusConnection *, gboolean, GError *error, gpointer user_data)
{
  /* Not under run_mutex: a handler may be waiting for room in the
   * output, and this runs on the main context, which must stay free. */
  gdbus_stream &stream = *static_cast<gdbus_stream *> (user_data);
  if (error != nullptr)
    end_reading (stream, error);
  else
    {
      g_unique<GError> closed (g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed"));
      end_reading (stream, closed.get ());
    }
}

}  // namespace

struct monitor_stream
{
  /* The socket read by hand, or else a GDBus connection. */
  wire_connection *wire = nullptr;
  gdbus_stream_handle gdbus;
  guint filter_id = 0;
  gulong closed_id = 0;
};

monitor_stream *monitor_stream_open (const char *address, GError **error, stream_fallback fallback)
{
  g_unique<GError> wire_error;
  if (wire_connection *wire = wire_connection_open (address, out_ptr (wire_error)))
    {
      auto *stream = new monitor_stream;
      stream->wire = wire;
      return stream;
    }
  /* A bus that did not answer in time is not asked again. */
  if ((fallback != stream_fallback::any_failure
       && !g_error_matches (wire_error.get (), G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED))
      || g_error_matches (wire_error.get (), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    {
      g_propagate_error (error, wire_error.release ());
      return nullptr;
    }
  GDBusConnectionFlags flags = (GDBusConnectionFlags) (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                                       | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  g_ref<GDBusConnection> connection = adopt_ref (
      g_dbus_connection_new_for_address_sync (address, flags, nullptr, nullptr, error));
  if (!connection)
    return nullptr;
  auto *stream = new monitor_stream;
  stream->gdbus = std::make_shared<gdbus_stream> ();
  stream->gdbus->connection = std::move (connection);
  return stream;
}

void monitor_stream_free (monitor_stream *stream)
{
  if (stream == nullptr)
    return;
  if (stream->wire != nullptr)
    {
      wire_connection_free (stream->wire);
      delete stream;
      return;
    }
  gdbus_stream &gdbus = *stream->gdbus;
  gdbus.reading = false;
  {
    /* Waits for a handler that is running. */
    std::lock_guard<std::mutex> running (gdbus.run_mutex);
  }
  if (stream->closed_id != 0)
    g_signal_handler_disconnect (gdbus.connection.get (), stream->closed_id);
  if (stream->filter_id != 0)
    g_dbus_connection_remove_filter (gdbus.connection.get (), stream->filter_id);
  g_dbus_connection_close_sync (gdbus.connection.get (), nullptr, nullptr);
  delete stream;
}

void monitor_stream_set_names (monitor_stream *stream, wire_names names)
{
  if (stream->wire != nullptr)
    wire_connection_set_names (stream->wire, names);
}

const char *monitor_stream_unique_name (monitor_stream *stream)
{
  if (stream->wire != nullptr)
    return wire_connection_unique_name (stream->wire);
  return g_dbus_connection_get_unique_name (stream->gdbus->connection.get ());
}

void monitor_stream_start (monitor_stream *stream, wire_message_handler on_message,
                           wire_end_handler on_end, gpointer user_data)
{
  if (stream->wire != nullptr)
    {
      wire_connection_start (stream->wire, on_message, on_end, user_data);
      return;
    }
  gdbus_stream &gdbus = *stream->gdbus;
  {
    std::lock_guard<std::mutex> running (gdbus.run_mutex);
    gdbus.on_message = on_message;
    gdbus.on_end = on_end;
    gdbus.user_data = user_data;
    gdbus.reading = true;
  }
  GDBusConnection *connection = gdbus.connection.get ();
  g_dbus_connection_set_exit_on_close (connection, FALSE);
  stream->closed_id = g_signal_connect (connection, "closed", G_CALLBACK (on_connection_closed), &gdbus);
  stream->filter_id = g_dbus_connection_add_filter (connection, stream_filter,
                                                    new gdbus_stream_handle (stream->gdbus),
                                                    delete_stream_handle);
  if (g_dbus_connection_is_closed (connection))
    on_connection_closed (connection, TRUE, nullptr, &gdbus);
}

void monitor_stream_defer_bodies (monitor_stream *stream)
{
  /* A GDBus message comes with its body made. */
  if (stream->wire != nullptr)
    wire_connection_defer_bodies (stream->wire);
}

void monitor_stream_call (monitor_stream *stream, const char *destination, const char *path,
                          const char *interface, const char *member, GVariant *body,
                          wire_reply_callback callback, gpointer user_data)
{
  if (stream->wire != nullptr)
    {
      wire_connection_call (stream->wire, destination, path, interface, member, body, callback, user_data);
      return;
    }
  gdbus_stream &gdbus = *stream->gdbus;
  g_ref<GDBusMessage> message = adopt_ref (g_dbus_message_new_method_call (destination, path, interface, member));
  if (body != nullptr)
    g_dbus_message_set_body (message.get (), body);
  guint32 serial;
  {
    std::lock_guard<std::mutex> calls (gdbus.calls_mutex);
    serial = gdbus.next_serial++;
    if (callback != nullptr)
      gdbus.calls[serial] = { callback, user_data };
  }
  if (callback == nullptr)
    g_dbus_message_set_flags (message.get (), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  g_dbus_message_set_serial (message.get (), serial);
  /* A failed send means a closed connection, which ends the stream. */
  g_dbus_connection_send_message (gdbus.connection.get (), message.get (),
                                  G_DBUS_SEND_MESSAGE_FLAGS_PRESERVE_SERIAL, nullptr, nullptr);
}

void monitor_stream_reply (monitor_stream *stream, const wire_message &call, const char *error_name,
                           const char *error_text, GVariant *body)
{
  if (stream->wire != nullptr)
    {
      wire_connection_reply (stream->wire, call, error_name, error_text, body);
      return;
    }
  g_ref<GVariant> held_body = body != nullptr ? share_ref (body) : g_ref<GVariant> ();
  g_ref<GDBusMessage> reply = adopt_ref (wire_reply_message (call, error_name, error_text, held_body.get ()));
  g_dbus_connection_send_message (stream->gdbus->connection.get (), reply.get (), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                  nullptr, nullptr);
}

bool read_name_owner_changed (const wire_message &message, const char *&name, const char *&old_owner,
                              const char *&new_owner)
{
  if (message.type != wire_type::signal || g_strcmp0 (message.member, "NameOwnerChanged") != 0
      || g_strcmp0 (message.sender, BUS_NAME) != 0 || g_strcmp0 (message.path, BUS_PATH) != 0
      || g_strcmp0 (message.interface, BUS_NAME) != 0 || g_strcmp0 (message.signature, "sss") != 0)
    return false;
  GVariant *body = wire_message_body (message);
  if (body == nullptr || !g_variant_is_of_type (body, G_VARIANT_TYPE ("(sss)")))
    return false;
  g_variant_get (body, "(&s&s&s)", &name, &old_owner, &new_owner);
  return true;
}
