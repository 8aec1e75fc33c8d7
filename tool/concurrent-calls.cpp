/* Bus calls made many at once.
 *
 * g_dbus_connection_call hands every reply from GDBus's worker thread to
 * the main context, one wake-up of the main thread each, and the next call
 * goes back the other way: two thread switches per call, which is most of
 * what a few hundred small calls cost.  Here the replies are taken by a
 * filter, on the worker thread, as they are read; the main thread sleeps
 * until the window runs low or every call has its answer, then decodes
 * the replies as g_dbus_connection_call would. */
#include "concurrent-calls.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "front-end.h"
#include "tool-call-timeout.h"

namespace {

/* The serials of these calls: a range of their own, far above those
 * GDBus gives the connection's other messages (from 1 up). */
guint32 next_call_serial = 0x60000000;

/* What the filter and the main thread share; the filter may outlive the
 * batch (GIO runs it on another thread), so it holds its own reference. */
struct shared_answers
{
  std::mutex lock;
  GMainContext *context = nullptr;
  /* Calls sent and not answered, by serial: the index of the call. */
  std::unordered_map<guint32, std::size_t> in_flight;
  /* Replies taken, not yet decoded: the index of the call and the reply. */
  std::vector<std::pair<std::size_t, GDBusMessage *>> taken;
  /* Wake the main thread when in_flight is down to this many. */
  std::size_t wake_at = 0;

  ~shared_answers ()
  {
    for (auto &answer : taken)
      g_object_unref (answer.second);
  }
};

using shared_answers_handle = std::shared_ptr<shared_answers>;

GDBusMessage *take_reply (GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer user_data)
{
  if (!incoming)
    return message;
  const GDBusMessageType type = g_dbus_message_get_message_type (message);
  if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR)
    return message;
  shared_answers &answers = **static_cast<shared_answers_handle *> (user_data);
  std::lock_guard<std::mutex> hold (answers.lock);
  auto found = answers.in_flight.find (g_dbus_message_get_reply_serial (message));
  if (found == answers.in_flight.end ())
    return message;
  answers.taken.emplace_back (found->second, message);
  answers.in_flight.erase (found);
  if (answers.in_flight.size () <= answers.wake_at)
    g_main_context_wakeup (answers.context);
  return nullptr;
}

void delete_answers_handle (gpointer handle)
{
  delete static_cast<shared_answers_handle *> (handle);
}

/* The reply's body, or its error, as g_dbus_connection_call gives them. */
void decode_reply (GDBusMessage *reply, concurrent_call &call)
{
  if (g_dbus_message_get_message_type (reply) == G_DBUS_MESSAGE_TYPE_ERROR)
    {
      g_dbus_message_to_gerror (reply, out_ptr (call.error));
      return;
    }
  GVariant *body = g_dbus_message_get_body (reply);
  g_ref<GVariant> result = body != nullptr ? share_ref (body) : adopt_ref (g_variant_new ("()"));
  if (call.reply_type != nullptr && !g_variant_is_of_type (result.get (), call.reply_type))
    {
      g_text type (g_variant_type_dup_string (call.reply_type));
      g_set_error (out_ptr (call.error), G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                   g_dgettext ("glib20", "Method \u201c%s\u201d returned type \u201c%s\u201d, but expected \u201c%s\u201d"),
                   call.method_name, g_variant_get_type_string (result.get ()), type.get ());
      return;
    }
  call.reply = std::move (result);
}

/* A source that is ready at a time set on it, to wake the wait for the
 * oldest call's time-out. */
GSourceFuncs deadline_funcs = {
  nullptr, nullptr,
  [] (GSource *, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
  nullptr, nullptr, nullptr,
};

class call_batch
{
public:
  call_batch (GDBusConnection *connection, std::vector<concurrent_call> &calls, std::size_t window)
      : connection_ (connection), calls_ (calls), window_ (window), deadlines_ (calls.size ()),
        answers_ (std::make_shared<shared_answers> ())
  {
    answers_->context = g_main_context_default ();
    answers_->wake_at = window / 2;
    filter_ = g_dbus_connection_add_filter (connection, take_reply, new shared_answers_handle (answers_),
                                            delete_answers_handle);
    g_source_attach (deadline_.get (), nullptr);
  }

  ~call_batch ()
  {
    g_source_destroy (deadline_.get ());
    {
      std::lock_guard<std::mutex> hold (answers_->lock);
      answers_->in_flight.clear ();
    }
    g_dbus_connection_remove_filter (connection_, filter_);
  }

  void run ()
  {
    while (oldest_ < calls_.size ())
      {
        send_calls ();
        decode_taken ();
        end_overdue_calls ();
        skip_answered ();
        if (oldest_ == calls_.size ())
          break;
        g_source_set_ready_time (deadline_.get (), oldest_ < next_ ? deadlines_[oldest_] : -1);
        g_main_context_iteration (nullptr, TRUE);
      }
  }

private:
  /* Sends calls in their order while fewer than the window are in
   * flight. */
  void send_calls ()
  {
    if (next_ == calls_.size ())
      return;
    while (next_ < calls_.size () && next_ - answered_ < window_)
      send (next_++);
    if (next_ == calls_.size ())
      {
        /* Nothing more to send: wake only for the last answer. */
        std::lock_guard<std::mutex> hold (answers_->lock);
        answers_->wake_at = 0;
      }
  }

  void send (std::size_t index)
  {
    concurrent_call &call = calls_[index];
    g_ref<GDBusMessage> message = adopt_ref (
        g_dbus_message_new_method_call (call.bus_name, call.object_path, call.interface_name, call.method_name));
    if (call.parameters)
      g_dbus_message_set_body (message.get (), call.parameters.get ());
    /* The serial is ours, and known to the filter before the call goes
     * out, since its reply may be read before the send returns. */
    const guint32 serial = next_call_serial++;
    g_dbus_message_set_serial (message.get (), serial);
    deadlines_[index] = g_get_monotonic_time () + (gint64) TOOL_CALL_TIMEOUT_MS * 1000;
    {
      std::lock_guard<std::mutex> hold (answers_->lock);
      answers_->in_flight.emplace (serial, index);
    }
    if (!g_dbus_connection_send_message (connection_, message.get (), G_DBUS_SEND_MESSAGE_FLAGS_PRESERVE_SERIAL,
                                         nullptr, out_ptr (call.error)))
      {
        std::lock_guard<std::mutex> hold (answers_->lock);
        answers_->in_flight.erase (serial);
        answered_++;
      }
  }

  void decode_taken ()
  {
    std::vector<std::pair<std::size_t, GDBusMessage *>> taken;
    {
      std::lock_guard<std::mutex> hold (answers_->lock);
      taken.swap (answers_->taken);
    }
    for (auto &[index, message] : taken)
      {
        g_ref<GDBusMessage> reply = adopt_ref (message);
        decode_reply (reply.get (), calls_[index]);
        answered_++;
      }
  }

  /* Ends the calls whose time is up, and every call in flight when the
   * connection has closed, with the errors GIO gives them. */
  void end_overdue_calls ()
  {
    const bool closed = g_dbus_connection_is_closed (connection_);
    if (!closed && (oldest_ >= next_ || deadlines_[oldest_] > g_get_monotonic_time ()))
      return;
    const gint64 now = g_get_monotonic_time ();
    std::lock_guard<std::mutex> hold (answers_->lock);
    for (auto entry = answers_->in_flight.begin (); entry != answers_->in_flight.end ();)
      {
        const std::size_t index = entry->second;
        if (!closed && deadlines_[index] > now)
          {
            ++entry;
            continue;
          }
        concurrent_call &call = calls_[index];
        if (closed)
          g_set_error_literal (out_ptr (call.error), G_IO_ERROR, G_IO_ERROR_CLOSED,
                               g_dgettext ("glib20", "The connection is closed"));
        else
          g_set_error_literal (out_ptr (call.error), G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                               g_dgettext ("glib20", "Timeout was reached"));
        answered_++;
        entry = answers_->in_flight.erase (entry);
      }
    if (closed)
      while (next_ < calls_.size ())
        {
          g_set_error_literal (out_ptr (calls_[next_++].error), G_IO_ERROR, G_IO_ERROR_CLOSED,
                               g_dgettext ("glib20", "The connection is closed"));
          answered_++;
        }
  }

  void skip_answered ()
  {
    while (oldest_ < next_ && (calls_[oldest_].reply || calls_[oldest_].error))
      oldest_++;
  }

  GDBusConnection *connection_;
  std::vector<concurrent_call> &calls_;
  const std::size_t window_;
  std::vector<gint64> deadlines_; /* by call: when its time is up */
  shared_answers_handle answers_;
  guint filter_ = 0;
  g_ref<GSource> deadline_ = adopt_ref (g_source_new (&deadline_funcs, sizeof (GSource)));
  std::size_t next_ = 0;   /* the next call to send */
  std::size_t oldest_ = 0; /* the first call without its answer */
  std::size_t answered_ = 0; /* calls sent that have their answer */
};

}  // namespace

void make_concurrent_calls (GDBusConnection *connection, std::vector<concurrent_call> &calls, std::size_t window)
{
  call_batch batch (connection, calls, std::max<std::size_t> (window, 1));
  batch.run ();
}
