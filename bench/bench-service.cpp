/* bench-service: the D-Bus service that the benchmarks talk to.
 *
 *   bench-service --bus ADDRESS [--names N]
 *
 * Owns org.busquill.Bench and N - 1 further names (N is 200 by default)
 * and serves a tree of 1,000 objects, every one with the interface
 * org.busquill.Bench.Item: two methods, one signal, three properties.
 *
 *   /org/busquill/Bench              Item, children g0 … g8
 *   /org/busquill/Bench/gK           Item, children o0 … o109
 *   /org/busquill/Bench/gK/oJ        Item
 *
 * "/", "/org" and "/org/busquill" carry no interface and lead to the tree.
 * Every object also answers org.busquill.Bench.Text.Repeat (su) -> s, the
 * string repeated that many times (at most 16 MiB), for the cases of long
 * replies; it is left out of the introspection data, so that the walks'
 * figures do not move.
 * (The burst of signals of the monitor benchmark comes from bench-monitor
 * itself, which writes it faster than a GDBus connection could.)
 *
 * Every call is answered on GDBus's worker thread from a message filter,
 * so that the service adds as little as it can to what is measured.
 * Prints "READY <unique name>" once all names are owned. */
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench-bus.h"

namespace {

constexpr int GROUPS = 9;
constexpr int LEAVES_PER_GROUP = 110;

const char root_path[] = "/org/busquill/Bench";
const char item_interface[] = "org.busquill.Bench.Item";

const char item_interface_xml[] =
    "  <interface name='org.busquill.Bench.Item'>\n"
    "    <method name='Frob'>\n"
    "      <arg direction='in' type='i' name='count'/>\n"
    "      <arg direction='in' type='s' name='label'/>\n"
    "      <arg direction='out' type='s' name='result'/>\n"
    "    </method>\n"
    "    <method name='Reset'/>\n"
    "    <signal name='Tick'>\n"
    "      <arg type='u' name='count'/>\n"
    "    </signal>\n"
    "    <property type='s' name='Name' access='read'/>\n"
    "    <property type='u' name='Level' access='readwrite'/>\n"
    "    <property type='b' name='Enabled' access='read'/>\n"
    "  </interface>\n";

/* Where a path stands in the tree. */
enum class place
{
  none,
  lead,   /* "/", "/org", "/org/busquill": no interface */
  root,
  group,
  leaf,
};

/* Reads a decimal number of at most four digits that ends the text. */
bool read_index (const char *text, int limit, int *index)
{
  if (*text == '\0' || strlen (text) > 4)
    return false;
  int value = 0;
  for (const char *p = text; *p; p++)
    {
      if (*p < '0' || *p > '9')
        return false;
      value = value * 10 + (*p - '0');
    }
  if (value >= limit || (text[0] == '0' && text[1] != '\0'))
    return false;
  *index = value;
  return true;
}

place find_place (const char *path, int *group, int *leaf)
{
  if (strcmp (path, "/") == 0 || strcmp (path, "/org") == 0 || strcmp (path, "/org/busquill") == 0)
    return place::lead;
  size_t root_length = strlen (root_path);
  if (strncmp (path, root_path, root_length) != 0)
    return place::none;
  const char *rest = path + root_length;
  if (*rest == '\0')
    return place::root;
  if (rest[0] != '/' || rest[1] != 'g')
    return place::none;
  const char *slash = strchr (rest + 2, '/');
  std::string group_text = slash ? std::string (rest + 2, slash) : std::string (rest + 2);
  if (!read_index (group_text.c_str (), GROUPS, group))
    return place::none;
  if (slash == nullptr)
    return place::group;
  if (slash[1] != 'o' || !read_index (slash + 2, LEAVES_PER_GROUP, leaf))
    return place::none;
  return place::leaf;
}

std::string introspection_xml (const char *path, place where)
{
  std::string xml = "<node>\n";
  if (where == place::lead)
    {
      const char *child = strcmp (path, "/") == 0 ? "org" : strcmp (path, "/org") == 0 ? "busquill" : "Bench";
      xml += "  <node name='";
      xml += child;
      xml += "'/>\n";
    }
  else
    {
      xml += item_interface_xml;
      int children = where == place::root ? GROUPS : where == place::group ? LEAVES_PER_GROUP : 0;
      const char *prefix = where == place::root ? "g" : "o";
      for (int i = 0; i < children; i++)
        xml += std::string ("  <node name='") + prefix + std::to_string (i) + "'/>\n";
    }
  xml += "</node>\n";
  return xml;
}

/* The properties of one object: its path names it, its position sets the
 * level. */
GVariant *property_value (const char *path, int serial, const char *name)
{
  if (strcmp (name, "Name") == 0)
    return g_variant_new_string (path);
  if (strcmp (name, "Level") == 0)
    return g_variant_new_uint32 ((guint32) serial);
  if (strcmp (name, "Enabled") == 0)
    return g_variant_new_boolean (serial % 2 == 0);
  return nullptr;
}

void answer (GDBusConnection *connection, GDBusMessage *message)
{
  const char *path = g_dbus_message_get_path (message);
  const char *interface = g_dbus_message_get_interface (message);
  const char *member = g_dbus_message_get_member (message);
  GVariant *body = g_dbus_message_get_body (message);
  if (path == nullptr || member == nullptr)
    return bench_send_error (connection, message, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");

  int group = 0, leaf = 0;
  place where = find_place (path, &group, &leaf);
  if (where == place::none)
    return bench_send_error (connection, message, "org.freedesktop.DBus.Error.UnknownObject", "No such object");

  if (strcmp (member, "Introspect") == 0
      && (interface == nullptr || strcmp (interface, "org.freedesktop.DBus.Introspectable") == 0))
    return bench_send_reply (connection, message, g_variant_new ("(s)", introspection_xml (path, where).c_str ()));
  if (where == place::lead)
    return bench_send_error (connection, message, "org.freedesktop.DBus.Error.UnknownInterface", "No interface here");

  int serial = where == place::root ? 0 : where == place::group ? 1 + group : 1 + GROUPS + group * LEAVES_PER_GROUP + leaf;
  if (g_strcmp0 (interface, "org.freedesktop.DBus.Properties") == 0)
    {
      if (strcmp (member, "GetAll") == 0 && body && g_variant_is_of_type (body, G_VARIANT_TYPE ("(s)")))
        {
          const char *wanted = nullptr;
          g_variant_get (body, "(&s)", &wanted);
          GVariantBuilder builder;
          g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
          if (strcmp (wanted, item_interface) == 0)
            for (const char *name : { "Name", "Level", "Enabled" })
              g_variant_builder_add (&builder, "{sv}", name, property_value (path, serial, name));
          return bench_send_reply (connection, message, g_variant_new ("(a{sv})", &builder));
        }
      if (strcmp (member, "Get") == 0 && body && g_variant_is_of_type (body, G_VARIANT_TYPE ("(ss)")))
        {
          const char *wanted = nullptr, *name = nullptr;
          g_variant_get (body, "(&s&s)", &wanted, &name);
          GVariant *value = strcmp (wanted, item_interface) == 0 ? property_value (path, serial, name) : nullptr;
          if (value == nullptr)
            return bench_send_error (connection, message, "org.freedesktop.DBus.Error.UnknownProperty", "No such property");
          return bench_send_reply (connection, message, g_variant_new ("(v)", value));
        }
      /* Level is writable; the value is checked and dropped, so that
       * every run sets the same tree. */
      if (strcmp (member, "Set") == 0 && body && g_variant_is_of_type (body, G_VARIANT_TYPE ("(ssv)")))
        {
          const char *wanted = nullptr, *name = nullptr;
          GVariant *value = nullptr;
          g_variant_get (body, "(&s&sv)", &wanted, &name, &value);
          const bool level = strcmp (wanted, item_interface) == 0 && strcmp (name, "Level") == 0;
          const bool typed = g_variant_is_of_type (value, G_VARIANT_TYPE_UINT32);
          g_variant_unref (value);
          if (!level)
            return bench_send_error (connection, message, "org.freedesktop.DBus.Error.PropertyReadOnly", "Read-only");
          if (!typed)
            return bench_send_error (connection, message, "org.freedesktop.DBus.Error.InvalidArgs", "Level is u");
          return bench_send_reply (connection, message, g_variant_new ("()"));
        }
      return bench_send_error (connection, message, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
    }

  if (g_strcmp0 (interface, "org.busquill.Bench.Text") == 0 && strcmp (member, "Repeat") == 0)
    {
      const char *unit = nullptr;
      guint32 count = 0;
      if (body == nullptr || !g_variant_is_of_type (body, G_VARIANT_TYPE ("(su)")))
        return bench_send_error (connection, message, "org.freedesktop.DBus.Error.InvalidArgs", "Repeat takes (su)");
      g_variant_get (body, "(&su)", &unit, &count);
      if ((guint64) strlen (unit) * count > 16 * 1024 * 1024)
        return bench_send_error (connection, message, "org.freedesktop.DBus.Error.InvalidArgs", "Too long");
      std::string text;
      text.reserve (strlen (unit) * count);
      for (guint32 i = 0; i < count; i++)
        text += unit;
      return bench_send_reply (connection, message, g_variant_new ("(s)", text.c_str ()));
    }

  if (g_strcmp0 (interface, item_interface) == 0 || interface == nullptr)
    {
      if (strcmp (member, "Frob") == 0)
        {
          if (body == nullptr || !g_variant_is_of_type (body, G_VARIANT_TYPE ("(is)")))
            return bench_send_error (connection, message, "org.freedesktop.DBus.Error.InvalidArgs", "Frob takes (is)");
          gint32 count = 0;
          const char *label = nullptr;
          g_variant_get (body, "(i&s)", &count, &label);
          char *result = g_strdup_printf ("%s frobbed %d times", label, count);
          bench_send_reply (connection, message, g_variant_new ("(s)", result));
          g_free (result);
          return;
        }
      if (strcmp (member, "Reset") == 0)
        return bench_send_reply (connection, message, nullptr);
    }
  bench_send_error (connection, message, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
}

GDBusMessage *filter (GDBusConnection *connection, GDBusMessage *message, gboolean incoming, gpointer)
{
  if (!incoming || g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  answer (connection, message);
  g_object_unref (message);
  return nullptr;
}

}  // namespace

int main (int argc, char **argv)
{
  char *bus = nullptr;
  int names = 200;
  const GOptionEntry entries[] = {
    { "bus", 'b', 0, G_OPTION_ARG_STRING, &bus, "Connect to this bus", "ADDRESS" },
    { "names", 'n', 0, G_OPTION_ARG_INT, &names, "How many names to own (at least 1)", "N" },
    {}
  };
  GOptionContext *context = g_option_context_new (nullptr);
  g_option_context_add_main_entries (context, entries, nullptr);
  GError *error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error))
    {
      g_printerr ("bench-service: %s\n", error->message);
      return 2;
    }
  g_option_context_free (context);
  if (bus == nullptr || names < 1 || names > 10000)
    {
      g_printerr ("bench-service: give --bus ADDRESS and a --names count from 1 to 10000\n");
      return 2;
    }

  GDBusConnection *connection = bench_connect (bus);
  if (connection == nullptr)
    return 2;
  g_free (bus);
  g_dbus_connection_add_filter (connection, filter, nullptr, nullptr);

  bool owned = bench_own_name (connection, "org.busquill.Bench");
  for (int i = 1; i < names && owned; i++)
    {
      char *name = g_strdup_printf ("org.busquill.Bench.Name%03d", i);
      owned = bench_own_name (connection, name);
      g_free (name);
    }
  if (!owned)
    return 2;

  bench_serve (connection);
  g_object_unref (connection);
  return 0;
}
