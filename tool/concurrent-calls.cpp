/* Bus calls made many at once.
 *
 * g_dbus_connection_call hands every reply from GDBus's worker thread to
 * the main context, one wake-up of the main thread each, and the next call
 * goes back the other way: two thread switches per call, which is most of
 * what a few hundred small calls cost.  Here a filter, on the worker
 * thread, takes the replies as they are read and sends the next call in
 * their place; the main thread sleeps until every call has its answer (or
 * the oldest one's time is up), then hands the answers over as
 * g_dbus_connection_call would.  One call goes out for each answer, so the
 * queue of calls not yet written stays short however large the window. */
#include "concurrent-calls.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "front-end.h"
#include "tool-call-timeout.h"
#include "wire-connection.h"

namespace {

/* What the filter and the main thread share, under lock; the filter may
 * outlive the batch (GIO runs it on another thread), so it holds its own
 * reference. */
struct shared_batch
{
  std::mutex lock;
  GMainContext *context = nullptr;
  /* The calls: the filter uses only what a request is made of (it hands
   * the parameters on to the message), and only while finished is
   * false. */
  std::vector<concurrent_call> *calls = nullptr;
  std::size_t window = 0;
  bool finished = false;
  /* The next call to send, and when each call sent runs out of time. */
  std::size_t next = 0;
  std::vector<gint64> deadlines;
  /* Calls sent and not answered, by serial: the index of the call. */
  std::unordered_map<guint32, std::size_t> in_flight;
  /* Answers taken, not yet handed to their calls: the reply's body (or
   * nullptr), or the error it carried. */
  struct answer
  {
    std::size_t index;
    GVariant *body;
    GError *error;
  };
  std::vector<answer> taken;

  ~shared_batch ()
  {
    for (answer &left : taken)
      {
        if (left.body != nullptr)
          g_variant_unref (left.body);
        if (left.error != nullptr)
          g_error_free (left.error);
      }
  }

  bool all_answered () const { return in_flight.empty () && next == calls->size (); }
};

using shared_batch_handle = std::shared_ptr<shared_batch>;

/* The serials of these calls: a range of their own, far above those
 * GDBus gives the connection's other messages (from 1 up).  Under the
 * batch's lock. */
guint32 next_call_serial = 0x60000000;

/* The message of the next call, if one is to go out now; the call is
 * counted in flight from here, since its reply may be read before the
 * send returns.  Called under the lock. */
GDBusMessage *next_message_locked (shared_batch &batch)
{
  if (batch.finished || batch.next == batch.calls->size () || batch.in_flight.size () >= batch.window)
    return nullptr;
  const std::size_t index = batch.next++;
  concurrent_call &call = (*batch.calls)[index];
  GDBusMessage *message
      = g_dbus_message_new_method_call (call.bus_name, call.object_path, call.interface_name, call.method_name);
  if (call.parameters)
    {
      /* The message holds them from here. */
      g_dbus_message_set_body (message, call.parameters.get ());
      call.parameters.reset ();
    }
  const guint32 serial = next_call_serial++;
  g_dbus_message_set_serial (message, serial);
  batch.deadlines[index] = g_get_monotonic_time () + (gint64) TOOL_CALL_TIMEOUT_MS * 1000;
  batch.in_flight.emplace (serial, index);
  return message;
}

/* Sends calls while the window has room.  A call that cannot be sent (the
 * connection has closed) is answered with the error. */
void send_calls (GDBusConnection *connection, shared_batch &batch)
{
  for (;;)
    {
      g_ref<GDBusMessage> message;
      {
        std::lock_guard<std::mutex> hold (batch.lock);
        message = adopt_ref (next_message_locked (batch));
      }
      if (!message)
        return;
      GError *error = nullptr;
      if (g_dbus_connection_send_message (connection, message.get (), G_DBUS_SEND_MESSAGE_FLAGS_PRESERVE_SERIAL,
                                          nullptr, &error))
        continue;
      std::lock_guard<std::mutex> hold (batch.lock);
      auto sent = batch.in_flight.find (g_dbus_message_get_serial (message.get ()));
      if (batch.finished || sent == batch.in_flight.end ())
        {
          g_error_free (error);
          return;
        }
      batch.taken.push_back ({ sent->second, nullptr, error });
      batch.in_flight.erase (sent);
      g_main_context_wakeup (batch.context);
      return;
    }
}

/* Takes the replies to the batch's calls.  Only what a call gives its
 * caller is kept (the body, or the error), and the message is freed here,
 * so that the replies of a large batch hold little until they are read. */
GDBusMessage *take_reply (GDBusConnection *connection, GDBusMessage *message, gboolean incoming, gpointer user_data)
{
  if (!incoming)
    return message;
  const GDBusMessageType type = g_dbus_message_get_message_type (message);
  if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR)
    return message;
  shared_batch &batch = **static_cast<shared_batch_handle *> (user_data);
  {
    std::lock_guard<std::mutex> hold (batch.lock);
    auto found = batch.in_flight.find (g_dbus_message_get_reply_serial (message));
    if (batch.finished || found == batch.in_flight.end ())
      return message;
    batch.taken.push_back ({ found->second, nullptr, nullptr });
    shared_batch::answer &answer = batch.taken.back ();
    if (type == G_DBUS_MESSAGE_TYPE_ERROR)
      g_dbus_message_to_gerror (message, &answer.error);
    else if (GVariant *body = g_dbus_message_get_body (message))
      answer.body = g_variant_ref (body);
    batch.in_flight.erase (found);
    if (batch.all_answered ())
      g_main_context_wakeup (batch.context);
  }
  g_object_unref (message);
  send_calls (connection, batch);
  return nullptr;
}

void delete_batch_handle (gpointer handle)
{
  delete static_cast<shared_batch_handle *> (handle);
}

/* A reply's body (a reference, or nullptr for none) as
 * g_dbus_connection_call gives it: of the type asked for, or an error. */
void hand_over_body (GVariant *body, concurrent_call &call)
{
  g_ref<GVariant> result = body != nullptr ? adopt_ref (body) : adopt_ref (g_variant_new ("()"));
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

/* The answer as g_dbus_connection_call gives it: the reply's body, of
 * the type asked for, or the error. */
void hand_over (shared_batch::answer &answer, concurrent_call &call)
{
  if (answer.error != nullptr)
    call.error.reset (std::exchange (answer.error, nullptr));
  else
    hand_over_body (std::exchange (answer.body, nullptr), call);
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
      : connection_ (connection), calls_ (calls), batch_ (std::make_shared<shared_batch> ())
  {
    batch_->context = g_main_context_default ();
    batch_->calls = &calls;
    batch_->window = window;
    batch_->deadlines.resize (calls.size ());
    filter_ = g_dbus_connection_add_filter (connection, take_reply, new shared_batch_handle (batch_),
                                            delete_batch_handle);
    g_source_attach (deadline_.get (), nullptr);
  }

  ~call_batch ()
  {
    g_source_destroy (deadline_.get ());
    {
      std::lock_guard<std::mutex> hold (batch_->lock);
      batch_->finished = true;
      batch_->in_flight.clear ();
    }
    g_dbus_connection_remove_filter (connection_, filter_);
  }

  void run ()
  {
    for (;;)
      {
        send_calls (connection_, *batch_);
        bool ended_some = false;
        if (hand_over_answers (ended_some))
          return;
        /* Calls that ran out of time leave room in the window, and no
         * answer will come to fill it: send before waiting again. */
        if (!ended_some)
          g_main_context_iteration (nullptr, TRUE);
      }
  }

private:
  /* Hands the answers taken to their calls and ends the calls whose time
   * is up, or all of them once the connection has closed, with the errors
   * GIO gives them (ended_some: any).  Returns whether every call has
   * its answer; if not, sets the wait's time-out to the oldest call's. */
  bool hand_over_answers (bool &ended_some)
  {
    std::vector<shared_batch::answer> taken;
    const bool closed = g_dbus_connection_is_closed (connection_);
    const gint64 now = g_get_monotonic_time ();
    gint64 oldest = -1;
    bool all_answered;
    {
      std::lock_guard<std::mutex> hold (batch_->lock);
      taken.swap (batch_->taken);
      if (closed)
        batch_->next = calls_.size ();
      for (auto entry = batch_->in_flight.begin (); entry != batch_->in_flight.end ();)
        {
          const gint64 deadline = batch_->deadlines[entry->second];
          if (closed || deadline <= now)
            {
              end_call (calls_[entry->second], closed);
              entry = batch_->in_flight.erase (entry);
              ended_some = true;
              continue;
            }
          oldest = oldest < 0 ? deadline : std::min (oldest, deadline);
          ++entry;
        }
      all_answered = batch_->all_answered ();
    }
    for (shared_batch::answer &answer : taken)
      hand_over (answer, calls_[answer.index]);
    if (closed)
      for (concurrent_call &call : calls_)
        if (!call.reply && !call.error)
          end_call (call, true);
    g_source_set_ready_time (deadline_.get (), oldest);
    return all_answered;
  }

  static void end_call (concurrent_call &call, bool closed)
  {
    if (closed)
      g_set_error_literal (out_ptr (call.error), G_IO_ERROR, G_IO_ERROR_CLOSED,
                           g_dgettext ("glib20", "The connection is closed"));
    else
      g_set_error_literal (out_ptr (call.error), G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                           g_dgettext ("glib20", "Timeout was reached"));
  }

  GDBusConnection *connection_;
  std::vector<concurrent_call> &calls_;
  shared_batch_handle batch_;
  guint filter_ = 0;
  g_ref<GSource> deadline_ = adopt_ref (g_source_new (&deadline_funcs, sizeof (GSource)));
};

}  // namespace

void make_concurrent_calls (GDBusConnection *connection, std::vector<concurrent_call> &calls)
{
  if (calls.empty ())
    return;
  call_batch batch (connection, calls, CONCURRENT_CALL_WINDOW);
  batch.run ();
}

namespace {

void take_wire_answer (std::size_t index, const wire_message *reply, const GError *error, gpointer user_data)
{
  concurrent_call &call = (*static_cast<std::vector<concurrent_call> *> (user_data))[index];
  if (reply == nullptr)
    call.error.reset (g_error_copy (error));
  else if (reply->type == wire_type::error)
    call.error.reset (wire_reply_error (*reply));
  else
    hand_over_body (reply->body != nullptr ? g_variant_ref (reply->body) : nullptr, call);
}

}  // namespace

void make_wire_concurrent_calls (wire_connection *connection, std::vector<concurrent_call> &calls)
{
  std::vector<wire_batch_call> batch;
  batch.reserve (calls.size ());
  for (const concurrent_call &call : calls)
    {
      const char *argument = nullptr;
      if (call.parameters)
        {
          tool_assert (g_variant_is_of_type (call.parameters.get (), G_VARIANT_TYPE ("(s)")));
          g_variant_get (call.parameters.get (), "(&s)", &argument);
        }
      batch.push_back ({ call.bus_name, call.object_path, call.interface_name, call.method_name, argument });
    }
  wire_connection_call_batch (connection, batch.data (), batch.size (), TOOL_CALL_TIMEOUT_MS, take_wire_answer,
                              &calls);
}
