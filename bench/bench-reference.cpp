/* bench-reference: the least a GIO client can do for each benchmark case,
 * the floor against which busquill's overhead is measured.  It makes the
 * same D-Bus calls as busquill, in the same order, on a session-bus
 * connection, and prints what it received with GLib's own printers.
 *
 *   bench-reference call DEST PATH INTERFACE METHOD INT32 STRING
 *       Introspect PATH, then INTERFACE.METHOD (INT32, STRING); prints the
 *       reply with type annotations.
 *   bench-reference bare-call DEST PATH INTERFACE METHOD
 *       INTERFACE.METHOD with no arguments and no Introspect first, as
 *       busquill calls a method without parameter words; prints the reply
 *       with type annotations.
 *   bench-reference introspect DEST PATH
 *       Introspect PATH, GetAll for each of its interfaces that declares a
 *       property list, then the same for each child, depth-first; prints
 *       each object's path, interface names and property values.
 *   bench-reference names
 *       ListNames and ListActivatableNames; prints the well-known names,
 *       sorted, once each.
 *   bench-reference paths DEST
 *       Introspect walk from "/", depth-first; prints every path that has
 *       interfaces.
 *   bench-reference list
 *       ListNames and ListActivatableNames, then for each name, sorted, one
 *       after the other, GetNameOwner (well-known names) or
 *       GetConnectionCredentials (unique names); prints a row per name.
 *   bench-reference get DEST PATH INTERFACE PROPERTY
 *       Properties.Get; prints the value with type annotations.
 *   bench-reference set DEST PATH INTERFACE PROPERTY VALUE
 *       Introspect PATH, then Properties.Set with VALUE parsed as the type
 *       the data declares for the property.
 *   bench-reference monitor DEST
 *       Watches DEST and prints every signal of its owner, as busquill's
 *       monitor does, until it is stopped; lines are written when the main
 *       loop is idle or 64 KiB have gathered.
 *
 * With --localised first, it also sets the locale from the environment and
 * binds GLib's message catalogue, as busquill does before anything else:
 * the price of a program that can speak the user's language.
 *
 * Fixed calls use a time-out of 3000 ms, as busquill's do.  The output is
 * collected and written once at the end: the floor for printing too. */
#include <gio/gio.h>
#include <libintl.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int CALL_TIMEOUT_MS = 3000;

GDBusConnection *connection = nullptr;
GString *output = nullptr;

void fail (GError *error)
{
  g_printerr ("Error: %s\n", error->message);
  g_error_free (error);
}

GDBusNodeInfo *introspect (const char *dest, const char *path)
{
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (connection, dest, path, "org.freedesktop.DBus.Introspectable",
                                                 "Introspect", nullptr, G_VARIANT_TYPE ("(s)"),
                                                 G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
  if (reply == nullptr)
    {
      fail (error);
      return nullptr;
    }
  const char *xml = nullptr;
  g_variant_get (reply, "(&s)", &xml);
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml (xml, &error);
  g_variant_unref (reply);
  if (node == nullptr)
    fail (error);
  return node;
}

char *child_path (const char *parent, const char *name)
{
  return strcmp (parent, "/") == 0 ? g_strconcat ("/", name, nullptr) : g_strconcat (parent, "/", name, nullptr);
}

int call_and_print (char **argv, GVariant *body)
{
  const char *dest = argv[0], *path = argv[1], *interface = argv[2], *method = argv[3];
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (connection, dest, path, interface, method, body,
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr)
    {
      fail (error);
      return 1;
    }
  char *text = g_variant_print (reply, TRUE);
  g_string_append_printf (output, "%s\n", text);
  g_free (text);
  g_variant_unref (reply);
  return 0;
}

int run_call (char **argv)
{
  GDBusNodeInfo *node = introspect (argv[0], argv[1]);
  if (node)
    g_dbus_node_info_unref (node);
  return call_and_print (argv, g_variant_new ("(is)", (gint32) atoi (argv[4]), argv[5]));
}

void walk_introspect (const char *dest, const char *path)
{
  GDBusNodeInfo *node = introspect (dest, path);
  if (node == nullptr)
    return;
  g_string_append_printf (output, "node %s\n", path);
  for (GDBusInterfaceInfo **iface = node->interfaces; iface && *iface; iface++)
    {
      g_string_append_printf (output, "interface %s\n", (*iface)->name);
      if ((*iface)->properties == nullptr)
        continue;
      GVariant *reply = g_dbus_connection_call_sync (connection, dest, path, "org.freedesktop.DBus.Properties",
                                                     "GetAll", g_variant_new ("(s)", (*iface)->name), nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
      if (reply == nullptr)
        continue;
      char *text = g_variant_print (reply, FALSE);
      g_string_append_printf (output, "%s\n", text);
      g_free (text);
      g_variant_unref (reply);
    }
  for (GDBusNodeInfo **child = node->nodes; child && *child; child++)
    {
      char *sub = child_path (path, (*child)->path);
      walk_introspect (dest, sub);
      g_free (sub);
    }
  g_dbus_node_info_unref (node);
}

bool add_names (const char *method, GHashTable *names)
{
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", method, nullptr, G_VARIANT_TYPE ("(as)"),
                                                 G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
  if (reply == nullptr)
    {
      fail (error);
      return false;
    }
  GVariantIter *iter = nullptr;
  char *name = nullptr;
  g_variant_get (reply, "(as)", &iter);
  while (g_variant_iter_next (iter, "s", &name))
    g_hash_table_add (names, name);
  g_variant_iter_free (iter);
  g_variant_unref (reply);
  return true;
}

int compare_names (gconstpointer a, gconstpointer b)
{
  return strcmp (*(const char *const *) a, *(const char *const *) b);
}

/* Calls print_name for every name of ListNames and ListActivatableNames,
 * once each, in byte order. */
int for_each_name (void (*print_name) (const char *name))
{
  GHashTable *names = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, nullptr);
  if (!add_names ("ListNames", names) || !add_names ("ListActivatableNames", names))
    return 1;
  guint count = 0;
  gpointer *sorted = g_hash_table_get_keys_as_array (names, &count);
  qsort (sorted, count, sizeof (gpointer), compare_names);
  for (guint i = 0; i < count; i++)
    print_name ((const char *) sorted[i]);
  g_free (sorted);
  g_hash_table_unref (names);
  return 0;
}

/* names: the well-known names as completion candidates. */
void print_name_candidate (const char *name)
{
  if (name[0] != ':')
    g_string_append_printf (output, "%s \n", name);
}

GVariant *bus_call (const char *method, GVariant *parameters, const char *reply_type)
{
  return g_dbus_connection_call_sync (connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE (reply_type),
                                      G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
}

/* list: each name with what the bus says of it, asked one after the
 * other. */
void print_name_row (const char *name)
{
  GVariant *reply = name[0] == ':' ? bus_call ("GetConnectionCredentials", g_variant_new ("(s)", name), "(a{sv})")
                                   : bus_call ("GetNameOwner", g_variant_new ("(s)", name), "(s)");
  char *text = reply != nullptr ? g_variant_print (reply, FALSE) : g_strdup ("-");
  g_string_append_printf (output, "%s %s\n", name, text);
  g_free (text);
  if (reply != nullptr)
    g_variant_unref (reply);
}

int run_get (char **argv)
{
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (connection, argv[0], argv[1], "org.freedesktop.DBus.Properties",
                                                 "Get", g_variant_new ("(ss)", argv[2], argv[3]),
                                                 G_VARIANT_TYPE ("(v)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS,
                                                 nullptr, &error);
  if (reply == nullptr)
    {
      fail (error);
      return 1;
    }
  GVariant *boxed = g_variant_get_child_value (reply, 0);
  GVariant *value = g_variant_get_variant (boxed);
  char *text = g_variant_print (value, TRUE);
  g_string_append_printf (output, "%s\n", text);
  g_free (text);
  g_variant_unref (value);
  g_variant_unref (boxed);
  g_variant_unref (reply);
  return 0;
}

int run_set (char **argv)
{
  const char *dest = argv[0], *path = argv[1], *interface = argv[2], *property = argv[3];
  const GVariantType *type = nullptr;
  GDBusNodeInfo *node = introspect (dest, path);
  GDBusInterfaceInfo *info = node != nullptr ? g_dbus_node_info_lookup_interface (node, interface) : nullptr;
  GDBusPropertyInfo *declared = info != nullptr ? g_dbus_interface_info_lookup_property (info, property) : nullptr;
  if (declared != nullptr)
    type = G_VARIANT_TYPE (declared->signature);
  GError *error = nullptr;
  GVariant *value = g_variant_parse (type, argv[4], nullptr, nullptr, &error);
  if (node != nullptr)
    g_dbus_node_info_unref (node);
  if (value == nullptr)
    {
      fail (error);
      return 1;
    }
  GVariant *reply = g_dbus_connection_call_sync (connection, dest, path, "org.freedesktop.DBus.Properties", "Set",
                                                 g_variant_new ("(ssv)", interface, property, value),
                                                 G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr)
    {
      fail (error);
      return 1;
    }
  g_variant_unref (reply);
  return 0;
}

void walk_paths (const char *dest, const char *path)
{
  GDBusNodeInfo *node = introspect (dest, path);
  if (node == nullptr)
    return;
  if (node->interfaces)
    g_string_append_printf (output, "%s \n", path);
  for (GDBusNodeInfo **child = node->nodes; child && *child; child++)
    {
      char *sub = child_path (path, (*child)->path);
      walk_paths (dest, sub);
      g_free (sub);
    }
  g_dbus_node_info_unref (node);
}

guint flush_source = 0;

gboolean flush_output (gpointer)
{
  flush_source = 0;
  fwrite (output->str, 1, output->len, stdout);
  fflush (stdout);
  g_string_truncate (output, 0);
  return G_SOURCE_REMOVE;
}

void output_added ()
{
  if (output->len >= 64 * 1024)
    {
      if (flush_source)
        g_source_remove (flush_source);
      flush_output (nullptr);
    }
  else if (flush_source == 0)
    flush_source = g_idle_add (flush_output, nullptr);
}

void on_signal (GDBusConnection *, const char *, const char *path, const char *interface, const char *member,
                GVariant *parameters, gpointer)
{
  g_string_append_printf (output, "%s: %s.%s ", path, interface, member);
  g_variant_print_string (parameters, output, TRUE);
  g_string_append_c (output, '\n');
  output_added ();
}

void on_appeared (GDBusConnection *, const char *name, const char *owner, gpointer)
{
  g_string_append_printf (output, "The name %s is owned by %s\n", name, owner);
  output_added ();
  g_dbus_connection_signal_subscribe (connection, owner, nullptr, nullptr, nullptr, nullptr,
                                      G_DBUS_SIGNAL_FLAGS_NONE, on_signal, nullptr, nullptr);
}

void run_monitor (const char *dest)
{
  g_bus_watch_name_on_connection (connection, dest, G_BUS_NAME_WATCHER_FLAGS_AUTO_START, on_appeared, nullptr,
                                  nullptr, nullptr);
  GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
  g_main_loop_run (loop);
}

}  // namespace

int main (int argc, char **argv)
{
  if (argc > 1 && strcmp (argv[1], "--localised") == 0)
    {
      setlocale (LC_ALL, "");
      textdomain ("glib20");
      bindtextdomain ("glib20", GLIB_LOCALE_DIR);
      bind_textdomain_codeset ("glib20", "UTF-8");
      argv++;
      argc--;
    }
  const char *mode = argc > 1 ? argv[1] : "";
  int operands = argc - 2;
  bool usable = (strcmp (mode, "call") == 0 && operands == 6) || (strcmp (mode, "bare-call") == 0 && operands == 4)
                || (strcmp (mode, "introspect") == 0 && operands == 2)
                || (strcmp (mode, "names") == 0 && operands == 0) || (strcmp (mode, "paths") == 0 && operands == 1)
                || (strcmp (mode, "monitor") == 0 && operands == 1) || (strcmp (mode, "list") == 0 && operands == 0)
                || (strcmp (mode, "get") == 0 && operands == 4) || (strcmp (mode, "set") == 0 && operands == 5);
  if (!usable)
    {
      g_printerr ("usage: bench-reference [--localised] call DEST PATH INTERFACE METHOD INT32 STRING\n"
                  "       bench-reference bare-call DEST PATH INTERFACE METHOD\n"
                  "       bench-reference introspect DEST PATH\n"
                  "       bench-reference names\n"
                  "       bench-reference paths DEST\n"
                  "       bench-reference list\n"
                  "       bench-reference get DEST PATH INTERFACE PROPERTY\n"
                  "       bench-reference set DEST PATH INTERFACE PROPERTY VALUE\n"
                  "       bench-reference monitor DEST\n");
      return 2;
    }
  GError *error = nullptr;
  connection = g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr)
    {
      g_printerr ("Error connecting: %s\n", error->message);
      g_error_free (error);
      return 1;
    }
  output = g_string_new (nullptr);
  int status = 0;
  if (strcmp (mode, "call") == 0)
    status = run_call (argv + 2);
  else if (strcmp (mode, "bare-call") == 0)
    status = call_and_print (argv + 2, nullptr);
  else if (strcmp (mode, "introspect") == 0)
    walk_introspect (argv[2], argv[3]);
  else if (strcmp (mode, "names") == 0)
    status = for_each_name (print_name_candidate);
  else if (strcmp (mode, "paths") == 0)
    walk_paths (argv[2], "/");
  else if (strcmp (mode, "list") == 0)
    status = for_each_name (print_name_row);
  else if (strcmp (mode, "get") == 0)
    status = run_get (argv + 2);
  else if (strcmp (mode, "set") == 0)
    status = run_set (argv + 2);
  else
    run_monitor (argv[2]);
  fwrite (output->str, 1, output->len, stdout);
  g_string_free (output, TRUE);
  g_object_unref (connection);
  return status;
}
