/* The walk over a peer's object tree: the output cursor and the prefetch
 * scheduler run together on the main context, and the way to the bus. */
#include "object-walk.h"

#include <algorithm>
#include <memory>
#include <string>

#include "gutil.h"
#include "standard-output.h"
#include "tool-assert.h"
#include "walk-cursor.h"
#include "walk-scheduler.h"

namespace {

/* How many calls a walk has outstanding at most: enough to hide the round
 * trip of each (GIO hands every call to its worker thread and back, about
 * half a millisecond here), and well below the 128 replies that the system
 * bus lets a connection wait for by default. */
constexpr unsigned CALLS_IN_FLIGHT_LIMIT = 16;

/* Waits for the next event: a reply, or the next time the walk must look
 * at its clock. */
void wait_for_events (const walk_scheduler &scheduler)
{
  gint64 deadline = scheduler.next_deadline ();
  bool woken = false;
  guint source = 0;
  if (deadline != G_MAXINT64)
    {
      gint64 wait_us = std::max<gint64> (0, deadline - scheduler.now ());
      source = g_timeout_add ((guint) std::min<gint64> ((wait_us + 999) / 1000, G_MAXUINT), [] (gpointer woken) -> gboolean {
        *static_cast<bool *> (woken) = true;
        return G_SOURCE_REMOVE;
      }, &woken);
    }
  g_main_context_iteration (nullptr, TRUE);
  if (source != 0 && !woken)
    g_source_remove (source);
}

struct gdbus_call
{
  walk_reply_function reply;
  void *call;
  std::string method;
  const GVariantType *reply_type;
};

/* The reply's body, or the error, as g_dbus_connection_call gives them;
 * and the bus's own NoReply told apart from one sent by the peer, which
 * only the reply's sender can do (the bus sets that field itself). */
GVariant *decode_reply (GDBusMessage *reply, const gdbus_call &call, GError **error)
{
  if (g_dbus_message_get_message_type (reply) == G_DBUS_MESSAGE_TYPE_ERROR)
    {
      g_unique<GError> received;
      g_dbus_message_to_gerror (reply, out_ptr (received));
      if (g_strcmp0 (g_dbus_message_get_error_name (reply), "org.freedesktop.DBus.Error.NoReply") == 0
          && g_strcmp0 (g_dbus_message_get_sender (reply), "org.freedesktop.DBus") == 0)
        g_set_error_literal (error, WALK_BUS_ERROR, WALK_BUS_ERROR_NO_REPLY, received->message);
      else
        g_propagate_error (error, received.release ());
      return nullptr;
    }
  GVariant *body = g_dbus_message_get_body (reply);
  g_ref<GVariant> result = body != nullptr ? share_ref (body) : adopt_ref (g_variant_new ("()"));
  const GVariantType *expected = call.reply_type != nullptr ? call.reply_type : G_VARIANT_TYPE_ANY;
  if (!g_variant_is_of_type (result.get (), expected))
    {
      g_text type (g_variant_type_dup_string (expected));
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                   g_dgettext ("glib20", "Method \u201c%s\u201d returned type \u201c%s\u201d, but expected \u201c%s\u201d"),
                   call.method.c_str (), g_variant_get_type_string (result.get ()), type.get ());
      return nullptr;
    }
  return result.release ();
}

void on_gdbus_reply (GObject *source, GAsyncResult *result, gpointer data)
{
  std::unique_ptr<gdbus_call> call (static_cast<gdbus_call *> (data));
  g_unique<GError> error;
  g_ref<GDBusMessage> message = adopt_ref (
      g_dbus_connection_send_message_with_reply_finish (G_DBUS_CONNECTION (source), result, out_ptr (error)));
  g_ref<GVariant> reply;
  if (message)
    reply = adopt_ref (decode_reply (message.get (), *call, out_ptr (error)));
  call->reply (call->call, reply.get (), error.get ());
}

/* As g_dbus_connection_call, with no time-out, but with the reply's
 * message at hand. */
void send_with_gdbus (const walk_transport &transport, const walk_call_request &request,
                      GCancellable *cancellable, walk_reply_function reply, void *call)
{
  const walk_settings &settings = *static_cast<const walk_settings *> (transport.data);
  g_ref<GDBusMessage> message = adopt_ref (
      g_dbus_message_new_method_call (settings.destination, request.object_path, request.interface, request.method));
  if (request.parameters != nullptr)
    g_dbus_message_set_body (message.get (), request.parameters);
  /* The call flags as g_dbus_connection_call sets them on its message. */
  int flags = G_DBUS_MESSAGE_FLAGS_NONE;
  if (settings.call_flags & G_DBUS_CALL_FLAGS_NO_AUTO_START)
    flags |= G_DBUS_MESSAGE_FLAGS_NO_AUTO_START;
  if (settings.call_flags & G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION)
    flags |= G_DBUS_MESSAGE_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION;
  g_dbus_message_set_flags (message.get (), (GDBusMessageFlags) flags);
  g_dbus_connection_send_message_with_reply (
      settings.connection, message.get (), G_DBUS_SEND_MESSAGE_FLAGS_NONE, G_MAXINT, nullptr,
      cancellable, on_gdbus_reply, new gdbus_call{ reply, call, request.method, request.reply_type });
}

gint64 monotonic_now (const walk_transport &)
{
  return g_get_monotonic_time ();
}

}  // namespace

G_DEFINE_QUARK (busquill-walk-bus-error-quark, walk_bus_error)

walk_outcome run_object_walk (const walk_settings &settings, const char *first_path)
{
  walk_transport transport;
  if (settings.transport != nullptr)
    transport = *settings.transport;
  else
    {
      transport = { send_with_gdbus, monotonic_now, const_cast<walk_settings *> (&settings),
                    CALLS_IN_FLIGHT_LIMIT };
      /* The walk waits on the main context, where a bus connection that
       * closes would otherwise end the process at once (GIO's default for
       * the shared bus connections): the walk reports it and ends with a
       * failure. */
      g_dbus_connection_set_exit_on_close (settings.connection, FALSE);
    }

  walk_outcome outcome;
  walk_cursor cursor (settings, outcome);
  walk_scheduler scheduler (settings, transport, cursor);
  cursor.start (scheduler, first_path);
  for (;;)
    {
      scheduler.expire_calls ();
      scheduler.out_of_time ();
      cursor.print_ready (scheduler);
      /* Before anything more goes out: a write of what was just printed
       * (or of what the last wait flushed) may have failed. */
      if (output_failed ())
        {
          scheduler.stop (walk_stop::output_failed);
          break;
        }
      if (cursor.done ())
        break;
      scheduler.forget_before (cursor.position ());
      scheduler.start_calls ();
      if (scheduler.stopped () != walk_stop::none || g_main_context_iteration (nullptr, FALSE))
        continue;
      /* The object the output waits for has a call out, or waits for one
       * of those outstanding to make room. */
      tool_assert (scheduler.outstanding () > 0);
      settings.output->flush ();
      wait_for_events (scheduler);
    }
  settings.output->flush ();
  scheduler.finish ();
  return outcome;
}

void walk_call (walk_scheduler &walk, walk_object &object, const char *interface, const char *method,
                GVariant *parameters, const GVariantType *reply_type, walk_reply_handler handler)
{
  walk.queue_call (static_cast<walk_node &> (object),
                   { interface, method, adopt_ref (parameters), reply_type, std::move (handler) });
}
