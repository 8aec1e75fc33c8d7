/* Bus calls made many at once, for the commands that ask the same of many
 * names or properties: a run then waits about as long as the slowest
 * answer, not as long as all of them one after the other. */
#pragma once

#include <gio/gio.h>
#include <vector>

#include "gutil.h"

struct concurrent_call
{
  /* parameters: floating or not, or nullptr. */
  concurrent_call (const char *bus_name, const char *object_path, const char *interface_name,
                   const char *method_name, GVariant *parameters, const GVariantType *reply_type)
      : bus_name (bus_name), object_path (object_path), interface_name (interface_name),
        method_name (method_name), parameters (share_ref (parameters)), reply_type (reply_type)
  {
  }

  /* Borrowed: they must live until the calls are answered. */
  const char *bus_name;
  const char *object_path;
  const char *interface_name;
  const char *method_name;
  g_ref<GVariant> parameters;
  const GVariantType *reply_type;

  /* The answer: the reply, or the error. */
  g_ref<GVariant> reply;
  g_unique<GError> error;
};

/* How many calls are in flight at most: enough to keep the bus busy,
 * few enough that neither the bus's queue towards us nor ours grow with
 * the number of calls (the next call goes out as each answer comes in),
 * and well inside the replies a bus lets one connection await from its
 * peers (dbus-daemon's system bus: 128). */
constexpr std::size_t CONCURRENT_CALL_WINDOW = 32;

/* Sends the calls in their order, at most CONCURRENT_CALL_WINDOW in
 * flight, each with no call flags and the tool's fixed time-out from when
 * it is sent, and iterates the default main context until every call has
 * its answer: a reply, or the error g_dbus_connection_call would give (the
 * peer's, a reply of another type, a time-out, a closed connection). */
void make_concurrent_calls (GDBusConnection *connection, std::vector<concurrent_call> &calls);

struct wire_connection;

/* The same over a connection read off the wire (wire-connection.h): the
 * calls all sent at once, and each answered as above, the tool's fixed
 * time-out counted from when the first goes.  Each call's parameters are
 * nullptr or one string, "(s)". */
void make_wire_concurrent_calls (wire_connection *connection, std::vector<concurrent_call> &calls);
