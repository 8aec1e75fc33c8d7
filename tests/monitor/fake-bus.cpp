/*
 * Runs a GDBus server on a thread of its own and answers bus method calls with scripted values.
 * The constructor starts that thread and waits until it has an address or has failed. A new
 * connection gets a filter, which hands each incoming method call to answer() and keeps it from
 * GDBus's own dispatch. Replies and scripted signals leave through send(), which stamps the
 * sender. The destructor quits the main loop and joins the thread, which stops the server and
 * closes the connections on its way out.
 */
#include "fake-bus.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <stdexcept>
#include <unistd.h>

namespace {

const char bus_name[] = "org.freedesktop.DBus";

/* The bus says who sent what it passes on, and that it sent the rest. */
void send (GDBusConnection *connection, GDBusMessage *message, const char *sender = bus_name)
{
  // The sender goes in before the message is sent, because sending locks the message against
  // changes.
  g_dbus_message_set_header (message, G_DBUS_MESSAGE_HEADER_FIELD_SENDER, g_variant_new_string (sender));
  g_dbus_connection_send_message (connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
}

/* A signal with any names at all: GDBus's setters would refuse the names
 * that a real bus never passes on. */
g_ref<GDBusMessage> make_signal (const fake_signal &s)
{
  g_ref<GDBusMessage> signal = adopt_ref (g_dbus_message_new ());
  g_dbus_message_set_message_type (signal.get (), G_DBUS_MESSAGE_TYPE_SIGNAL);
  g_dbus_message_set_header (signal.get (), G_DBUS_MESSAGE_HEADER_FIELD_PATH,
                             g_variant_new_object_path (s.path.c_str ()));
  g_dbus_message_set_header (signal.get (), G_DBUS_MESSAGE_HEADER_FIELD_INTERFACE,
                             g_variant_new_string (s.interface.c_str ()));
  g_dbus_message_set_header (signal.get (), G_DBUS_MESSAGE_HEADER_FIELD_MEMBER,
                             g_variant_new_string (s.member.c_str ()));
  // The text has to parse to a tuple, such as "(uint64 7, <'v'>)", since a message body is a
  // tuple. An empty text leaves the signal without a body.
  if (!s.body.empty ())
    {
      g_ref<GVariant> body = adopt_ref (
          g_variant_parse (nullptr, s.body.c_str (), nullptr, nullptr, nullptr));
      g_dbus_message_set_body (signal.get (), body.get ());
    }
  return signal;
}

// A floating body is taken over by the message; nullptr makes a reply without values.
void reply (GDBusConnection *connection, GDBusMessage *call, GVariant *body)
{
  g_ref<GDBusMessage> message = adopt_ref (g_dbus_message_new_method_reply (call));
  if (body != nullptr)
    g_dbus_message_set_body (message.get (), body);
  send (connection, message.get ());
}

}  // namespace

fake_bus::fake_bus (std::string owner, std::vector<fake_signal> after_match, std::vector<std::string> unanswered,
                    std::string listen)
    : owner_ (std::move (owner)), after_match_ (std::move (after_match)), unanswered_ (std::move (unanswered))
{
  context_ = adopt_ref (g_main_context_new ());
  loop_ = adopt_ref (g_main_loop_new (context_.get (), FALSE));
  // Carries the address out of the thread. The thread borrows started and listen from this frame,
  // so the constructor waits for the value before it returns.
  std::promise<std::string> started;
  std::future<std::string> address = started.get_future ();
  thread_ = std::thread ([this, &started, &listen] {
    // GDBus delivers "new-connection" in the context that is the thread's default when the server
    // is made, so the push has to come first.
    g_main_context_push_thread_default (context_.get ());
    g_text guid (g_dbus_generate_guid ());
    g_unique<GError> error;
    server_ = adopt_ref (g_dbus_server_new_sync (listen.c_str (), G_DBUS_SERVER_FLAGS_AUTHENTICATION_ALLOW_ANONYMOUS,
                                                 guid.get (), nullptr, nullptr, out_ptr (error)));
    if (!server_)
      {
        started.set_value ("");
        g_main_context_pop_thread_default (context_.get ());
        return;
      }
    g_signal_connect (server_.get (), "new-connection", G_CALLBACK (on_new_connection), this);
    g_dbus_server_start (server_.get ());
    started.set_value (g_dbus_server_get_client_address (server_.get ()));
    g_main_loop_run (loop_.get ());
    g_dbus_server_stop (server_.get ());
    for (g_ref<GDBusConnection> &connection : connections_)
      g_dbus_connection_close_sync (connection.get (), nullptr, nullptr);
    g_main_context_pop_thread_default (context_.get ());
  });
  address_ = address.get ();
  if (address_.empty ())
    {
      // The destructor does not run when a constructor throws, and destroying a thread that is
      // still joinable ends the process, hence the join first.
      thread_.join ();
      throw std::runtime_error ("the fake bus cannot listen");
    }
}

fake_bus::~fake_bus ()
{
  g_main_loop_quit (loop_.get ());
  thread_.join ();
}

gboolean fake_bus::on_new_connection (GDBusServer *, GDBusConnection *connection, gpointer self)
{
  auto *bus = static_cast<fake_bus *> (self);
  bus->connections_.push_back (share_ref (connection));
  // Incoming messages wait until this handler has returned, so the filter sees even a client's
  // first call, Hello.
  g_dbus_connection_add_filter (connection, filter, bus, nullptr);
  return TRUE;
}

/* On GDBus's worker thread: every call is the bus's to answer. */
GDBusMessage *fake_bus::filter (GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                                gpointer self)
{
  if (!incoming || g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  static_cast<fake_bus *> (self)->answer (connection, message);
  /* Answered here: GDBus is not to dispatch it. */
  g_ref<GDBusMessage> dropped = adopt_ref (message);
  return nullptr;
}

void fake_bus::answer (GDBusConnection *connection, GDBusMessage *call)
{
  std::string member = g_dbus_message_get_member (call);
  GVariant *body = g_dbus_message_get_body (call);
  // Looked up before anything else, so that any method can be silenced, Hello included.
  if (std::find (unanswered_.begin (), unanswered_.end (), member) != unanswered_.end ())
    return;
  if (member == "Hello")
    reply (connection, call, g_variant_new ("(s)", ":1.1"));
  else if (member == "GetNameOwner")
    reply (connection, call, g_variant_new ("(s)", owner_.c_str ()));
  else if (member == "ListNames" || member == "ListActivatableNames")
    {
      const std::vector<std::string> &names = member == "ListNames" ? FAKE_LISTED : FAKE_ACTIVATABLE;
      GVariantBuilder listed;
      g_variant_builder_init (&listed, G_VARIANT_TYPE ("as"));
      for (const std::string &name : names)
        g_variant_builder_add (&listed, "s", name.c_str ());
      reply (connection, call, g_variant_new ("(as)", &listed));
    }
  else if (member == "GetConnectionCredentials")
    {
      GVariantBuilder credentials;
      g_variant_builder_init (&credentials, G_VARIANT_TYPE ("a{sv}"));
      g_variant_builder_add (&credentials, "{sv}", "ProcessID", g_variant_new_uint32 ((guint32) getpid ()));
      g_variant_builder_add (&credentials, "{sv}", "UnixUserID", g_variant_new_uint32 ((guint32) getuid ()));
      reply (connection, call, g_variant_new ("(a{sv})", &credentials));
    }
  else if (member == "StartServiceByName")
    reply (connection, call, g_variant_new ("(u)", 2u /* already running */));
  else if (member == "AddMatch" || member == "RemoveMatch" || member == "Ping")
    {
      reply (connection, call, nullptr);
      const char *rule = nullptr;
      if (member == "AddMatch" && body != nullptr && g_variant_is_of_type (body, G_VARIANT_TYPE ("(s)")))
        g_variant_get (body, "(&s)", &rule);
      // The scripted signals follow the reply, and go out just for a rule on a unique name:
      // sender=':1.9' sets them off, sender='org.freedesktop.DBus' does not. RemoveMatch and Ping
      // leave rule null and end here.
      if (rule == nullptr || strstr (rule, "sender=':") == nullptr)
        return;
      for (const fake_signal &s : after_match_)
        send (connection, make_signal (s).get (), s.sender.c_str ());
    }
  else
    {
      // BecomeMonitor ends up here too, unless it is named in unanswered_.
      g_ref<GDBusMessage> error = adopt_ref (g_dbus_message_new_method_error_literal (
          call, "org.freedesktop.DBus.Error.UnknownMethod", "The fake bus does not know that"));
      send (connection, error.get ());
    }
}
