/* bench-peer: the peers of the walk benchmarks, each a tree of objects
 * served at a given pace.
 *
 *   bench-peer --bus ADDRESS --name NAME --tree TREE [--children N]
 *              [--pace PACE] [--delay-ms MS]
 *
 * Trees:
 *   small    "/" and its N children /o0 … /o(N-1) (N is 16 by default),
 *            every one with the interface org.busquill.Bench.Slow and its
 *            one property Name, the object's path.
 *   endless  every object lists N new children c0 … c(N-1) (8,000 by
 *            default), without end, and has no interface.
 *   root     "/" lists N leaf children c0 … c(N-1) (1,000,000 by default);
 *            they have neither interfaces nor children.
 *   dicts    "/" lists N children c0 … c(N-1) (100 by default); c0 never
 *            answers, every other one has the interface
 *            org.busquill.Bench.Dict whose GetAll gives 20,000 properties.
 *   tiny     "/" lists N children c0 … c(N-1) (100 by default); c0 never
 *            answers, every other one lists 20,000 child nodes without a
 *            name (<node/>, the smallest element that parses).
 *
 * Paces:
 *   immediate  every call is answered as it is read (the default).
 *   serial     one call at a time, in the order of arrival, each taking MS
 *              milliseconds (200 by default): a service that handles its
 *              calls in turn on one thread.  A call the client has given
 *              up on is still worked through, as such a service does.
 *   parallel   every call is answered MS milliseconds after it was read,
 *              however many are waiting.
 *
 * Every object also answers org.busquill.Bench.Peer.Drain (no arguments,
 * empty reply) at the pace of the others: in the serial pace its reply
 * tells that the calls of an earlier client, which may have given up on
 * them, have all been worked through.
 *
 * Calls are read on GDBus's worker thread from a message filter; the
 * serial pace answers them on a thread of its own, the parallel pace from
 * time-outs on the main loop.  Prints "READY <unique name>" once NAME is
 * owned. */
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench-bus.h"

namespace {

const char slow_interface[] = "org.busquill.Bench.Slow";

const char slow_interface_xml[] =
    "  <interface name='org.busquill.Bench.Slow'>\n"
    "    <property type='s' name='Name' access='read'/>\n"
    "  </interface>\n";

enum class tree_kind
{
  small,
  endless,
  root,
  dicts,
  tiny,
};

enum class pace_kind
{
  immediate,
  serial,
  parallel,
};

tree_kind tree = tree_kind::small;
pace_kind pace = pace_kind::immediate;
long children = 0;
unsigned delay_ms = 200;

GDBusConnection *connection = nullptr;
/* Replies that are the same for every object of the tree, made once: a
 * reply of a million children is 25 MB of text. */
GVariant *children_reply = nullptr;
GVariant *leaf_reply = nullptr;
GVariant *dict_reply = nullptr;
GAsyncQueue *serial_queue = nullptr;

/* Reads a whole decimal number below limit, without leading zeros. */
bool read_index (const char *text, long limit, long *index)
{
  if (*text == '\0' || strlen (text) > 9 || (text[0] == '0' && text[1] != '\0'))
    return false;
  long value = 0;
  for (const char *p = text; *p; p++)
    {
      if (*p < '0' || *p > '9')
        return false;
      value = value * 10 + (*p - '0');
    }
  if (value >= limit)
    return false;
  *index = value;
  return true;
}

GVariant *xml_reply (const std::string &xml)
{
  return g_variant_ref_sink (g_variant_new ("(s)", xml.c_str ()));
}

std::string child_list_xml (const char *prefix)
{
  std::string xml;
  for (long i = 0; i < children; i++)
    {
      xml += "  <node name='";
      xml += prefix;
      xml += std::to_string (i);
      xml += "'/>\n";
    }
  return xml;
}

void make_fixed_replies ()
{
  switch (tree)
    {
    case tree_kind::small:
      children_reply = xml_reply ("<node>\n" + std::string (slow_interface_xml) + child_list_xml ("o") + "</node>\n");
      leaf_reply = xml_reply ("<node>\n" + std::string (slow_interface_xml) + "</node>\n");
      break;
    case tree_kind::endless:
      children_reply = xml_reply ("<node>\n" + child_list_xml ("c") + "</node>\n");
      break;
    case tree_kind::root:
      children_reply = xml_reply ("<node>\n" + child_list_xml ("c") + "</node>\n");
      leaf_reply = xml_reply ("<node/>\n");
      break;
    case tree_kind::dicts:
      {
        children_reply = xml_reply ("<node>\n" + child_list_xml ("c") + "</node>\n");
        leaf_reply = xml_reply ("<node><interface name='org.busquill.Bench.Dict'>"
                                "<property type='u' name='k00000' access='read'/></interface></node>\n");
        GVariantBuilder builder;
        g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
        for (int i = 0; i < 20000; i++)
          {
            char key[16];
            snprintf (key, sizeof key, "k%05d", i);
            g_variant_builder_add (&builder, "{sv}", key, g_variant_new_uint32 ((guint32) i));
          }
        dict_reply = g_variant_ref_sink (g_variant_new ("(a{sv})", &builder));
        break;
      }
    case tree_kind::tiny:
      {
        std::string xml = "<node>";
        for (int i = 0; i < 20000; i++)
          xml += "<node/>";
        children_reply = xml_reply ("<node>\n" + child_list_xml ("c") + "</node>\n");
        leaf_reply = xml_reply (xml + "</node>\n");
        break;
      }
    }
}

/* The Introspect reply for path, or nullptr when the tree has no such
 * object. */
GVariant *introspection_of (const char *path)
{
  if (tree == tree_kind::endless)
    return children_reply;
  if (strcmp (path, "/") == 0)
    return children_reply;
  long index = 0;
  const char *prefix = tree == tree_kind::small ? "/o" : "/c";
  if (strncmp (path, prefix, 2) == 0 && read_index (path + 2, children, &index))
    return leaf_reply;
  return nullptr;
}

/* The dicts and tiny trees: c0 never answers, and holds the output there
 * while the walk fetches what follows it. */
bool never_answers (const char *path)
{
  return (tree == tree_kind::dicts || tree == tree_kind::tiny) && g_strcmp0 (path, "/c0") == 0;
}

void answer (GDBusMessage *message)
{
  const char *path = g_dbus_message_get_path (message);
  const char *interface = g_dbus_message_get_interface (message);
  const char *member = g_dbus_message_get_member (message);
  GVariant *body = g_dbus_message_get_body (message);
  GVariant *introspection = path ? introspection_of (path) : nullptr;
  if (never_answers (path))
    return;
  if (introspection == nullptr || member == nullptr)
    return bench_send_error (connection, message, "org.freedesktop.DBus.Error.UnknownObject", "No such object");

  /* A barrier: answered in turn like any call, so that in the serial pace
   * its reply means that every call before it has been worked through. */
  if (strcmp (member, "Drain") == 0 && g_strcmp0 (interface, "org.busquill.Bench.Peer") == 0)
    return bench_send_reply (connection, message, nullptr);
  if (strcmp (member, "Introspect") == 0
      && (interface == nullptr || strcmp (interface, "org.freedesktop.DBus.Introspectable") == 0))
    return bench_send_reply (connection, message, introspection);

  if (tree == tree_kind::dicts && strcmp (path, "/") != 0 && strcmp (member, "GetAll") == 0
      && g_strcmp0 (interface, "org.freedesktop.DBus.Properties") == 0)
    return bench_send_reply (connection, message, dict_reply);

  bool has_slow = tree == tree_kind::small;
  if (has_slow && g_strcmp0 (interface, "org.freedesktop.DBus.Properties") == 0 && body)
    {
      const char *wanted = nullptr, *name = nullptr;
      if (strcmp (member, "GetAll") == 0 && g_variant_is_of_type (body, G_VARIANT_TYPE ("(s)")))
        {
          g_variant_get (body, "(&s)", &wanted);
          GVariantBuilder builder;
          g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
          if (strcmp (wanted, slow_interface) == 0)
            g_variant_builder_add (&builder, "{sv}", "Name", g_variant_new_string (path));
          return bench_send_reply (connection, message, g_variant_new ("(a{sv})", &builder));
        }
      if (strcmp (member, "Get") == 0 && g_variant_is_of_type (body, G_VARIANT_TYPE ("(ss)")))
        {
          g_variant_get (body, "(&s&s)", &wanted, &name);
          if (strcmp (wanted, slow_interface) == 0 && strcmp (name, "Name") == 0)
            return bench_send_reply (connection, message, g_variant_new ("(v)", g_variant_new_string (path)));
          return bench_send_error (connection, message, "org.freedesktop.DBus.Error.UnknownProperty", "No such property");
        }
    }
  bench_send_error (connection, message, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
}

/* The serial pace: one call after the other, each taking the delay. */
gpointer serial_worker (gpointer)
{
  for (;;)
    {
      auto *message = (GDBusMessage *) g_async_queue_pop (serial_queue);
      g_usleep ((gulong) delay_ms * 1000);
      answer (message);
      g_object_unref (message);
    }
  return nullptr;
}

gboolean answer_later (gpointer data)
{
  answer ((GDBusMessage *) data);
  return G_SOURCE_REMOVE;
}

GDBusMessage *filter (GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer)
{
  if (!incoming || g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  switch (pace)
    {
    case pace_kind::immediate:
      answer (message);
      g_object_unref (message);
      break;
    case pace_kind::serial:
      g_async_queue_push (serial_queue, message);
      break;
    case pace_kind::parallel:
      {
        GSource *source = g_timeout_source_new (delay_ms);
        g_source_set_callback (source, answer_later, message, g_object_unref);
        g_source_attach (source, nullptr);
        g_source_unref (source);
        break;
      }
    }
  return nullptr;
}

bool read_choice (const char *text, const char *const *words, int count, int *choice)
{
  for (int i = 0; i < count; i++)
    if (g_strcmp0 (text, words[i]) == 0)
      {
        *choice = i;
        return true;
      }
  return false;
}

}  // namespace

int main (int argc, char **argv)
{
  char *bus = nullptr, *name = nullptr, *tree_text = nullptr, *pace_text = nullptr;
  gint64 children_option = 0, delay_option = 200;
  const GOptionEntry entries[] = {
    { "bus", 'b', 0, G_OPTION_ARG_STRING, &bus, "Connect to this bus", "ADDRESS" },
    { "name", 'n', 0, G_OPTION_ARG_STRING, &name, "Own this name", "NAME" },
    { "tree", 't', 0, G_OPTION_ARG_STRING, &tree_text, "small, endless, root, dicts or tiny", "TREE" },
    { "children", 'c', 0, G_OPTION_ARG_INT64, &children_option, "Children of an object", "N" },
    { "pace", 'p', 0, G_OPTION_ARG_STRING, &pace_text, "immediate, serial or parallel", "PACE" },
    { "delay-ms", 'd', 0, G_OPTION_ARG_INT64, &delay_option, "What a call takes (serial, parallel)", "MS" },
    {}
  };
  GOptionContext *context = g_option_context_new (nullptr);
  g_option_context_add_main_entries (context, entries, nullptr);
  GError *error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error))
    {
      g_printerr ("bench-peer: %s\n", error->message);
      return 2;
    }
  g_option_context_free (context);

  const char *const tree_words[] = { "small", "endless", "root", "dicts", "tiny" };
  const char *const pace_words[] = { "immediate", "serial", "parallel" };
  const long default_children[] = { 16, 8000, 1000000, 100, 100 };
  int tree_choice = 0, pace_choice = 0;
  if (bus == nullptr || name == nullptr || !g_dbus_is_name (name) || !read_choice (tree_text, tree_words, 5, &tree_choice)
      || (pace_text && !read_choice (pace_text, pace_words, 3, &pace_choice)) || children_option < 0
      || children_option > 10000000 || delay_option < 0 || delay_option > 60000)
    {
      g_printerr ("bench-peer: give --bus ADDRESS, --name NAME and --tree small|endless|root|dicts|tiny;\n"
                  "--children from 0 to 10000000, --pace immediate|serial|parallel, --delay-ms up to 60000\n");
      return 2;
    }
  tree = (tree_kind) tree_choice;
  pace = (pace_kind) pace_choice;
  children = children_option > 0 ? (long) children_option : default_children[tree_choice];
  delay_ms = (unsigned) delay_option;
  make_fixed_replies ();

  connection = bench_connect (bus);
  if (connection == nullptr)
    return 2;
  if (pace == pace_kind::serial)
    {
      serial_queue = g_async_queue_new ();
      g_thread_unref (g_thread_new ("serial", serial_worker, nullptr));
    }
  g_dbus_connection_add_filter (connection, filter, nullptr, nullptr);
  if (!bench_own_name (connection, name))
    return 2;
  bench_serve (connection);
  return 0;
}
