/* Bus calls made many at once, answered on the default main context. */
#include "concurrent-calls.h"

#include "front-end.h"

namespace {

struct call_batch;

/* What the answer of one call needs to find its place. */
struct call_slot
{
  call_batch *batch;
  std::size_t index;
};

struct call_batch
{
  GDBusConnection *connection;
  std::vector<concurrent_call> &calls;
  std::vector<call_slot> slots;
  std::size_t next = 0;
  std::size_t unanswered = 0;
};

void on_call_answered (GObject *source, GAsyncResult *result, gpointer user_data);

void send_next_call (call_batch &batch)
{
  const std::size_t index = batch.next++;
  concurrent_call &call = batch.calls[index];
  g_dbus_connection_call (batch.connection, call.bus_name, call.object_path, call.interface_name,
                          call.method_name, call.parameters.get (), call.reply_type,
                          G_DBUS_CALL_FLAGS_NONE, TOOL_CALL_TIMEOUT_MS, nullptr, on_call_answered,
                          &batch.slots[index]);
}

void on_call_answered (GObject *source, GAsyncResult *result, gpointer user_data)
{
  call_slot *slot = static_cast<call_slot *> (user_data);
  call_batch &batch = *slot->batch;
  concurrent_call &call = batch.calls[slot->index];
  call.reply = adopt_ref (g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result,
                                                         out_ptr (call.error)));
  batch.unanswered--;
  if (batch.next < batch.calls.size ())
    send_next_call (batch);
}

}  // namespace

void make_concurrent_calls (GDBusConnection *connection, std::vector<concurrent_call> &calls)
{
  call_batch batch{ connection, calls, {} };
  batch.slots.reserve (calls.size ());
  for (std::size_t i = 0; i < calls.size (); i++)
    batch.slots.push_back ({ &batch, i });
  batch.unanswered = calls.size ();
  while (batch.next < calls.size () && batch.next < CONCURRENT_CALL_WINDOW)
    send_next_call (batch);
  /* Every call ends, answered or timed out, and GIO reports each once. */
  while (batch.unanswered > 0)
    g_main_context_iteration (nullptr, TRUE);
}
