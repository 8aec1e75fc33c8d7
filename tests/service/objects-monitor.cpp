/* Ownership changes for the monitor tests, made by the service itself so
 * that they follow each other as closely as the bus allows:
 *
 *   Flap(s name, u times)  releases and retakes the name, times over
 *   Queue(s name) -> u     asks for the name without DO_NOT_QUEUE, so that
 *                          it passes straight to us when its owner lets go
 */
#include "test-objects.h"

namespace {

guint32 request_name (GDBusConnection *connection, const char *name, guint32 flags)
{
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new ("(su)", name, flags), G_VARIANT_TYPE ("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  guint32 result = 0;
  if (reply)
    g_variant_get (reply.get (), "(u)", &result);
  return result;
}

void release_name (GDBusConnection *connection, const char *name)
{
  /* The reply is not looked at: the holder drops it at once. */
  adopt_ref (g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReleaseName", g_variant_new ("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr));
}

bool handle_owner_methods (const method_call &call)
{
  if (g_strcmp0 (call.member, "Flap") == 0 && g_variant_is_of_type (call.body, G_VARIANT_TYPE ("(su)")))
    {
      const char *name = nullptr;
      guint32 times = 0;
      g_variant_get (call.body, "(&su)", &name, &times);
      for (guint32 i = 0; i < times; i++)
        {
          release_name (call.connection, name);
          request_name (call.connection, name, 4 /* DO_NOT_QUEUE */);
        }
      call.reply (nullptr);
      return true;
    }
  if (g_strcmp0 (call.member, "Queue") == 0 && g_variant_is_of_type (call.body, G_VARIANT_TYPE ("(s)")))
    {
      const char *name = nullptr;
      g_variant_get (call.body, "(&s)", &name);
      call.reply (g_variant_new ("(u)", request_name (call.connection, name, 0)));
      return true;
    }
  return false;
}

object_registration monitor_objects ([] {
  test_object object;
  object.path = "/org/busquill/MonitorOwner";
  object.introspect = xml_file ("monitor-owner.xml");
  object.handle = handle_owner_methods;
  return std::vector<test_object>{ object };
});

}  // namespace
