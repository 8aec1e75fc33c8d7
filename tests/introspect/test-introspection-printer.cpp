/* The outline printer from canned introspection data, with g_print
 * captured: no bus.  Property values come from an in-process peer on a
 * socket pair, so that the printer's own GetAll call is exercised. */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "gutil.h"
#include "introspect.h"
#include "introspection-printer.h"
#include "example-outline.h"

namespace {

std::string captured;
std::string captured_errors;

void capture_printerr (const char *text)
{
  captured_errors += text;
}

void capture_print (const char *text)
{
  captured += text;
}

/* Runs body with g_print captured and returns what it printed. */
template <typename F> std::string printed (F body)
{
  captured.clear ();
  GPrintFunc previous = g_set_print_handler (capture_print);
  body ();
  g_set_print_handler (previous);
  return captured;
}

g_ref<GDBusNodeInfo> parse (const char *xml)
{
  g_unique<GError> error;
  g_ref<GDBusNodeInfo> node = adopt_ref (g_dbus_node_info_new_for_xml (xml, out_ptr (error)));
  EXPECT_TRUE (node) << (error ? error->message : "");
  return node;
}

const char example_xml[] =
    "<node>"
    "  <interface name='org.example.Sample'>"
    "    <method name='Frobate'>"
    "      <arg direction='in' type='i' name='count'/>"
    "      <arg direction='in' type='s' name='label'/>"
    "      <arg direction='out' type='s' name='result'/>"
    "    </method>"
    "    <method name='Ping'/>"
    "    <signal name='Changed'><arg type='s' name='what'/></signal>"
    "    <property name='Name' type='s' access='read'/>"
    "    <property name='Level' type='u' access='readwrite'/>"
    "  </interface>"
    "  <node name='sub'/>"
    "</node>";

/* A peer that answers GetAll for org.example.Sample with Name = 'abc' and
 * fails every other call, counting the requests. */
struct properties_peer
{
  g_ref<GDBusConnection> client;
  g_ref<GDBusConnection> server;
  std::vector<std::string> requests; /* written on the server's worker thread */
  GMutex lock;

  properties_peer ()
  {
    g_mutex_init (&lock);
    int fds[2];
    if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error ("socketpair");
    g_ref<GSocketConnection> ends[2];
    for (int i = 0; i < 2; i++)
      {
        g_ref<GSocket> socket = adopt_ref (g_socket_new_from_fd (fds[i], nullptr));
        ends[i] = adopt_ref (g_socket_connection_factory_create_connection (socket.get ()));
      }
    g_text guid (g_dbus_generate_guid ());
    g_dbus_connection_new (G_IO_STREAM (ends[0].get ()), guid.get (),
                           G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER, nullptr, nullptr,
                           on_server_ready, this);
    client = adopt_ref (g_dbus_connection_new_sync (G_IO_STREAM (ends[1].get ()), nullptr,
                                                    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                                    nullptr, nullptr));
    while (!server)
      g_main_context_iteration (nullptr, TRUE);
    if (!client)
      throw std::runtime_error ("peer connection");
  }

  ~properties_peer ()
  {
    g_dbus_connection_close_sync (client.get (), nullptr, nullptr);
    /* Gone before the lock their filter takes. */
    client.reset ();
    server.reset ();
    g_mutex_clear (&lock);
  }

  std::vector<std::string> received ()
  {
    g_mutex_lock (&lock);
    std::vector<std::string> copy = requests;
    g_mutex_unlock (&lock);
    return copy;
  }

  static void on_server_ready (GObject *, GAsyncResult *result, gpointer data)
  {
    auto *peer = static_cast<properties_peer *> (data);
    g_ref<GDBusConnection> server = adopt_ref (g_dbus_connection_new_finish (result, nullptr));
    if (!server)
      throw std::runtime_error ("peer server");
    g_dbus_connection_add_filter (server.get (), answer, peer, nullptr);
    peer->server = server;
  }

  static GDBusMessage *answer (GDBusConnection *connection, GDBusMessage *message,
                               gboolean incoming, gpointer data)
  {
    if (!incoming || g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    /* The filter owns the message from here on. */
    g_ref<GDBusMessage> call = adopt_ref (message);
    auto *peer = static_cast<properties_peer *> (data);
    GVariant *body = g_dbus_message_get_body (message);
    const char *member = g_dbus_message_get_member (message);
    g_text body_text (body ? g_variant_print (body, FALSE) : g_strdup ("()"));
    g_mutex_lock (&peer->lock);
    peer->requests.push_back (std::string (member) + " " + body_text.get ());
    g_mutex_unlock (&peer->lock);

    const char *interface = nullptr;
    if (body != nullptr && g_variant_is_of_type (body, G_VARIANT_TYPE ("(s)")))
      g_variant_get (body, "(&s)", &interface);
    g_ref<GDBusMessage> reply;
    if (g_strcmp0 (member, "GetAll") == 0 && g_strcmp0 (interface, "org.example.Sample") == 0)
      {
        reply = adopt_ref (g_dbus_message_new_method_reply (message));
        g_dbus_message_set_body (reply.get (), g_variant_new_parsed ("({'Name': <'abc'>},)"));
      }
    else
      reply = adopt_ref (g_dbus_message_new_method_error_literal (
          message, "org.freedesktop.DBus.Error.UnknownMethod", "not here"));
    g_dbus_connection_send_message (connection, reply.get (), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                    nullptr);
    return nullptr;
  }
};

/* The colour sequences, as the outline writes them. */
const std::string R = "\x1b[0m", Y = "\x1b[33m", U = "\x1b[4m", B = "\x1b[34m", G = "\x1b[32m",
                  M = "\x1b[35m";

TEST (Printer, ExampleOutlineWithValueFromGetAll)
{
  properties_peer peer;
  g_ref<GDBusNodeInfo> node = parse (example_xml);
  std::string out = printed ([&] {
    print_node (peer.client.get (), "org.example.Peer", node.get (), 0, false, "/org/example/Obj", false);
  });
  EXPECT_EQ (out, example_outline);
  EXPECT_EQ (peer.received (), std::vector<std::string>{ "GetAll ('org.example.Sample',)" });
}

TEST (Printer, ExampleOutlineInColour)
{
  /* From the data alone: no values, so the property lines carry no
   * sequence at all. */
  g_ref<GDBusNodeInfo> node = parse (example_xml);
  const std::string expected =
      R + "node /org/example/Obj" + R + " {\n"
      "  " + Y + "interface org.example.Sample" + R + " {\n"
      "    " + U + "methods" + R + ":\n"
      "      " + B + "Frobate" + R + "(" + R + "in  " + R + G + "i" + R + " count,\n"
      "              " + R + "in  " + R + G + "s" + R + " label,\n"
      "              " + R + "out " + R + G + "s" + R + " result);\n"
      "      " + B + "Ping" + R + "();\n"
      "    " + U + "signals" + R + ":\n"
      "      " + B + "Changed" + R + "(" + R + R + G + "s" + R + " what);\n"
      "    " + U + "properties" + R + ":\n"
      "      readonly s Name;\n"
      "      readwrite u Level;\n"
      "  };\n"
      "  " + R + "node sub" + R + " {\n"
      "  };\n"
      "};\n";
  EXPECT_EQ (printed ([&] {
               print_node (nullptr, nullptr, node.get (), 0, true, "/org/example/Obj", false);
             }),
             expected);

  /* A line with a value shows signature and name in colour. */
  GDBusPropertyInfo *name = node->interfaces[0]->properties[0];
  g_ref<GVariant> abc = adopt_ref (g_variant_ref_sink (g_variant_new_string ("abc")));
  EXPECT_EQ (printed ([&] { dump_property (name, abc.get (), 4, true); }),
             "    readonly " + G + "s" + R + " " + M + "Name" + R + " = 'abc';\n");
}

struct outline_case
{
  const char *label;
  const char *xml;
  bool only_properties;
  const char *object_path;
  std::string expected;
};

TEST (Printer, Outlines)
{
  const outline_case cases[] = {
    { "empty interface: the three headers", "<node><interface name='org.busquill.Empty'/></node>",
      false, "/p",
      "node /p {\n"
      "  interface org.busquill.Empty {\n"
      "    methods:\n"
      "    signals:\n"
      "    properties:\n"
      "  };\n"
      "};\n" },
    { "node's own name wins; children shown from the parent's data",
      "<node name='/own'>"
      "<node/>"
      "<node name='kid'><interface name='org.busquill.Kid'><method name='M'/></interface>"
      "<node name='grandchild'/></node>"
      "</node>",
      false, "/asked",
      "node /own {\n"
      "  node (not set) {\n"
      "  };\n"
      "  node kid {\n"
      "    interface org.busquill.Kid {\n"
      "      methods:\n"
      "        M();\n"
      "      signals:\n"
      "      properties:\n"
      "    };\n"
      "    node grandchild {\n"
      "    };\n"
      "  };\n"
      "};\n" },
    { "annotations, nested and on arguments; methods with only out-arguments",
      "<node>"
      "<annotation name='org.busquill.NodeNote' value='on the node'/>"
      "<interface name='org.busquill.Annotated'>"
      "<annotation name='org.freedesktop.DBus.Deprecated' value='true'/>"
      "<method name='Take'>"
      "<annotation name='org.busquill.Outer' value='outer'>"
      "<annotation name='org.busquill.Inner' value='inner'>"
      "<annotation name='org.busquill.Innermost' value='innermost'/>"
      "</annotation></annotation>"
      "<arg direction='in' type='s' name='first'>"
      "<annotation name='org.busquill.First' value='1'/></arg>"
      "<arg direction='in' type='ay' name='second'>"
      "<annotation name='org.busquill.Second' value='2a'/>"
      "<annotation name='org.busquill.Second' value='2b'/></arg>"
      "<arg direction='out' type='b' name='done'/>"
      "</method>"
      "<method name='Results'>"
      "<arg direction='out' type='a{sv}' name='results'/>"
      "<arg direction='out' type='u' name='count'/>"
      "</method>"
      "<method name='One'><arg direction='out' type='s' name='only'/></method>"
      "<signal name='Moved'>"
      "<arg type='(ii)' name='where'><annotation name='org.busquill.Unit' value='px'/></arg>"
      "<arg type='o' name='by'/>"
      "</signal>"
      "<property name='Mode' type='s' access='readwrite'>"
      "<annotation name='org.freedesktop.DBus.Property.EmitsChangedSignal' value='false'/>"
      "</property>"
      "</interface></node>",
      false, "/a",
      "@org.busquill.NodeNote(\"on the node\")\n"
      "node /a {\n"
      "  @org.freedesktop.DBus.Deprecated(\"true\")\n"
      "  interface org.busquill.Annotated {\n"
      "    methods:\n"
      "      @org.busquill.Outer(\"outer\")\n"
      "        @org.busquill.Inner(\"inner\")\n"
      "          @org.busquill.Innermost(\"innermost\")\n"
      "      Take(@org.busquill.First(\"1\")\n"
      "           in  s first,\n"
      "           @org.busquill.Second(\"2a\")\n"
      "           @org.busquill.Second(\"2b\")\n"
      "           in  ay second,\n"
      "           out b done);\n"
      "      Results(out a{sv} results,\n"
      "              out u count);\n"
      "      One(out s only);\n"
      "    signals:\n"
      "      Moved(@org.busquill.Unit(\"px\")\n"
      "            (ii) where,\n"
      "            o by);\n"
      "    properties:\n"
      "      @org.freedesktop.DBus.Property.EmitsChangedSignal(\"false\")\n"
      "      readwrite s Mode;\n"
      "  };\n"
      "};\n" },
    { "only properties: interfaces without any left out, children kept",
      "<node>"
      "<interface name='org.busquill.Empty'/>"
      "<interface name='org.busquill.Settings'>"
      "<method name='Reset'/><signal name='Reset'/>"
      "<property name='Secret' type='s' access='write'/>"
      "<property name='Volume' type='d' access='readwrite'/>"
      "</interface>"
      "<interface name='org.busquill.Quiet'><signal name='Never'/></interface>"
      "<node name='child'/>"
      "</node>",
      true, "/p",
      "node /p {\n"
      "  interface org.busquill.Settings {\n"
      "    properties:\n"
      "      writeonly s Secret;\n"
      "      readwrite d Volume;\n"
      "  };\n"
      "  node child {\n"
      "  };\n"
      "};\n" },
    { "peer text with control characters is shown escaped",
      "<node name='/a&#27;]0;owned&#7;'>"
      "<interface name='org.x&#27;[2J'>"
      "<annotation name='k&#27;' value='v&#155;'/>"
      "<method name='M&#27;'>"
      "<arg direction='in' type='s&#27;' name='n&#27;'/>"
      "<arg direction='in' type='i' name='m'/>"
      "</method>"
      "<property name='P&#27;' type='s&#27;' access='read'/>"
      "</interface>"
      "<node name='c&#27;'/>"
      "</node>",
      false, "/p",
      "node /a\\x1b]0;owned\\x07 {\n"
      "  @k\\x1b(\"v\\u009b\")\n"
      "  interface org.x\\x1b[2J {\n"
      "    methods:\n"
      "      M\\x1b(in  s\\x1b n\\x1b,\n"
      "            in  i m);\n"
      "    signals:\n"
      "    properties:\n"
      "      readonly s\\x1b P\\x1b;\n"
      "  };\n"
      "  node c\\x1b {\n"
      "  };\n"
      "};\n" },
  };
  for (const outline_case &c : cases)
    {
      g_ref<GDBusNodeInfo> node = parse (c.xml);
      if (!node)
        continue;
      introspect_only_properties = c.only_properties;
      std::string out = printed ([&] {
        print_node (nullptr, nullptr, node.get (), 0, false, c.object_path, false);
      });
      introspect_only_properties = FALSE;
      EXPECT_EQ (out, c.expected) << c.label;
    }
}

TEST (Printer, RecordsWithoutLists)
{
  /* Records built by hand may lack both lists: the node line then ends the
   * node, with no braces; with no name and no path it is "(not set)". */
  GDBusNodeInfo named = { -1, (gchar *) "/bare", nullptr, nullptr, nullptr };
  GDBusNodeInfo unnamed = { -1, nullptr, nullptr, nullptr, nullptr };
  EXPECT_EQ (printed ([&] { print_node (nullptr, nullptr, &named, 2, false, "/other", false); }),
             "  node /bare\n");
  EXPECT_EQ (printed ([&] { print_node (nullptr, nullptr, &unnamed, 0, false, "/asked", false); }),
             "node /asked\n");
  EXPECT_EQ (printed ([&] { print_node (nullptr, nullptr, &unnamed, 0, false, nullptr, false); }),
             "node (not set)\n");

  /* An interface record without lists prints its two lines only. */
  GDBusInterfaceInfo bare_interface = { -1, (gchar *) "org.busquill.Bare", nullptr, nullptr, nullptr,
                                        nullptr };
  EXPECT_EQ (printed ([&] {
               print_interface (nullptr, nullptr, &bare_interface, 2, false, nullptr);
             }),
             "  interface org.busquill.Bare {\n  };\n");
}

TEST (Printer, DataNestedDeeplyIsPrintedWhole)
{
  /* Children nested inside children in one object's data, deeper than the
   * walks go: the parser's nesting guard bounds them, not the depth limit
   * of a walk over objects. */
  std::string xml;
  for (int i = 0; i < 100; i++)
    xml += "<node name='n'>";
  for (int i = 0; i < 100; i++)
    xml += "</node>";
  g_ref<GDBusNodeInfo> node = parse (xml.c_str ());
  captured_errors.clear ();
  GPrintFunc previous = g_set_printerr_handler (capture_printerr);
  std::string out = printed ([&] { print_node (nullptr, nullptr, node.get (), 0, false, "/", false); });
  g_set_printerr_handler (previous);

  std::size_t node_lines = 0;
  for (std::size_t at = out.find ("node n"); at != std::string::npos; at = out.find ("node n", at + 1))
    node_lines++;
  EXPECT_EQ (node_lines, 100u);
  EXPECT_NE (out.find (std::string (2 * 99, ' ') + "node n {\n" + std::string (2 * 99, ' ') + "};\n"),
             std::string::npos);
  EXPECT_EQ (out.substr (out.size () - 4), "\n};\n");
  EXPECT_EQ (captured_errors, "");
}

TEST (PrinterDeathTest, PropertyWithoutAccessIsABrokenInvariant)
{
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  GDBusPropertyInfo property = { -1, (gchar *) "P", (gchar *) "s", G_DBUS_PROPERTY_INFO_FLAGS_NONE,
                                 nullptr };
  EXPECT_DEATH (dump_property (&property, nullptr, 0, false),
                "GLib-GIO:ERROR:.*introspection-printer.cpp:[0-9]+:.*dump_property.*"
                "assertion failed: \\(access != nullptr\\)");
}

}  // namespace
