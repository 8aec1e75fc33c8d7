/* The walk over a peer's object tree: the output cursor and the prefetch
 * scheduler run together on the main context, and the way to the bus. */
#include "object-walk.h"

#include <algorithm>
#include <memory>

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
};

void on_gdbus_reply (GObject *source, GAsyncResult *result, gpointer data)
{
  std::unique_ptr<gdbus_call> call (static_cast<gdbus_call *> (data));
  g_unique<GError> error;
  g_ref<GVariant> reply = adopt_ref (
      g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, out_ptr (error)));
  call->reply (call->call, reply.get (), error.get ());
}

void send_with_gdbus (const walk_transport &transport, const walk_call_request &request,
                      GCancellable *cancellable, walk_reply_function reply, void *call)
{
  const walk_settings &settings = *static_cast<const walk_settings *> (transport.data);
  g_dbus_connection_call (settings.connection, settings.destination, request.object_path,
                          request.interface, request.method, request.parameters, request.reply_type,
                          settings.call_flags, G_MAXINT, cancellable, on_gdbus_reply,
                          new gdbus_call{ reply, call });
}

gint64 monotonic_now (const walk_transport &)
{
  return g_get_monotonic_time ();
}

}  // namespace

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
