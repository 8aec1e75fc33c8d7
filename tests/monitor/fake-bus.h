/* A peer that pretends to be a message bus, for what a real bus never
 * says: it answers the bus methods a monitor calls (Hello, AddMatch,
 * RemoveMatch, StartServiceByName, GetNameOwner) with scripted values and
 * sends scripted messages, all from its own thread.  For a listing it
 * lists FAKE_LISTED (ListNames) and FAKE_ACTIVATABLE
 * (ListActivatableNames), and gives every connection the credentials of
 * the process it runs in. */
#pragma once

#include <gio/gio.h>
#include <string>
#include <thread>
#include <vector>

#include "gutil.h"

/* The names the fake bus lists: the one unique name it gives every
 * connection, and a well-known one; and those it can activate. */
inline const std::vector<std::string> FAKE_LISTED = { ":1.1", "org.busquill.Fake" };
inline const std::vector<std::string> FAKE_ACTIVATABLE = { "org.busquill.Fake", "org.busquill.Sleeper" };

struct fake_signal
{
  std::string sender, path, interface, member;
  std::string body; /* GVariant text of a tuple, or "" for none */
};

class fake_bus
{
public:
  /* owner is what GetNameOwner answers for every name; after_match is sent,
   * in order, once a match rule on a sender has been answered; the methods
   * named in unanswered get no reply at all.  The bus listens on listen
   * (a server address). */
  fake_bus (std::string owner, std::vector<fake_signal> after_match, std::vector<std::string> unanswered = {},
            std::string listen = "unix:tmpdir=/tmp");
  ~fake_bus ();
  fake_bus (const fake_bus &) = delete;
  fake_bus &operator= (const fake_bus &) = delete;

  /* The address for --address. */
  const std::string &address () const { return address_; }

private:
  static gboolean on_new_connection (GDBusServer *, GDBusConnection *connection, gpointer self);
  static GDBusMessage *filter (GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                               gpointer self);
  void answer (GDBusConnection *connection, GDBusMessage *call);

  std::string owner_;
  std::vector<fake_signal> after_match_;
  std::vector<std::string> unanswered_;
  std::string address_;
  g_ref<GMainContext> context_;
  g_ref<GMainLoop> loop_;
  g_ref<GDBusServer> server_;
  std::vector<g_ref<GDBusConnection>> connections_; /* touched on the server's thread only */
  std::thread thread_;
};
