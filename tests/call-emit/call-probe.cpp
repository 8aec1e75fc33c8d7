/* Preloaded into busquill: reports on standard error the member, time-out
 * and flags of every g_dbus_connection_call_sync before making the call. */
#include <dlfcn.h>
#include <gio/gio.h>

using call_sync_function = GVariant *(*) (GDBusConnection *, const gchar *, const gchar *,
                                          const gchar *, const gchar *, GVariant *,
                                          const GVariantType *, GDBusCallFlags, gint,
                                          GCancellable *, GError **);

// The unmangled C name and GIO's exact parameter list let the dynamic linker bind busquill's calls
// here instead of to GIO.
extern "C" GVariant *g_dbus_connection_call_sync (GDBusConnection *connection,
                                                  const gchar *bus_name, const gchar *object_path,
                                                  const gchar *interface_name,
                                                  const gchar *method_name, GVariant *parameters,
                                                  const GVariantType *reply_type,
                                                  GDBusCallFlags flags, gint timeout_msec,
                                                  GCancellable *cancellable, GError **error)
{
  // RTLD_NEXT searches only the objects loaded after this one; a default lookup could find this
  // function again and recurse without end. The static keeps the result of the first lookup.
  static call_sync_function real
      = (call_sync_function) dlsym (RTLD_NEXT, "g_dbus_connection_call_sync");
  // test-call.cpp picks out lines by the "probe: " prefix and compares them whole, so the format
  // must match there: --timeout 5 with --interactive gives "timeout=5000 flags=2".
  g_printerr ("probe: %s.%s timeout=%d flags=%d\n", interface_name, method_name, timeout_msec,
              (int) flags);
  // Everything passes through unchanged, so reply and error reach the caller as GIO gives them.
  return real (connection, bus_name, object_path, interface_name, method_name, parameters,
               reply_type, flags, timeout_msec, cancellable, error);
}
