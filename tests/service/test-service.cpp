/* busquill-test-service: a scriptable D-Bus service for the end-to-end
 * tests.
 *
 *   busquill-test-service [--name NAME]... [--listen ADDRESS] [--record-signals]
 *                         [--serve NAME]...
 *
 * On a bus (the starter bus when activated, else the session bus, or the
 * bus given with --bus ADDRESS) it owns the names and prints "READY <unique
 * name>" on standard output.  With --listen it serves peers at ADDRESS
 * instead and prints "READY <client address>".  It exits when its bus
 * connection closes or when told to quit.  --serve adds the optional
 * objects of that name that an object file offers (serves_optional).
 *
 * The control object /org/busquill/Control (interface org.busquill.Control)
 * lets tests script it: EmitSignal, EmitBurst, EmitPaddedBurst (each
 * signal also carries a string of so many bytes), Restart (drop the bus
 * connection and come back under a new unique name), ReleaseNames,
 * RequestNames, ReceivedSignals, PropertyRequests (the Get, GetAll and
 * Set calls: "Set PATH INTERFACE NAME TYPE VALUE"), IntrospectRequests,
 * Quit. */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test-objects.h"

namespace {

// The vector is a function-local static, built on the first call, so an object_registration
// constructed during another file's static initialization finds it ready whatever the order of
// initialization. The makers stay unrun until main has parsed the options, so a maker may consult
// serves_optional.
std::vector<std::function<std::vector<test_object> ()>> &registry ()
{
  static std::vector<std::function<std::vector<test_object> ()>> makers;
  return makers;
}

// Filled by main before the server or the bus connection exists, and not resized afterwards.
// find_object hands out pointers into it and the filter searches it on the worker thread without a
// lock, so adding or removing an object later would need both reconsidered.
std::vector<test_object> objects;
// Kept for the whole run, also while the names are released, so that RequestNames and Restart can
// claim the same ones again.
std::vector<std::string> owned_names;
std::string bus_address;
// Set before any connection is made and left alone from then on: the filter reads it on the worker
// thread without a lock.
bool record_signals = false;
/* The optional objects asked for with --serve. */
std::vector<std::string> optional_objects;

// record_signal appends on GDBus's worker thread while ReceivedSignals reads on the main thread.
std::mutex received_lock;
std::vector<std::string> received_signals; /* guarded by received_lock */
/* "GetAll <path> <interface>" and "Get <path> <interface> <name>", in the
 * order the calls arrived. */
std::vector<std::string> property_requests;
/* The path of every Introspect call and when it arrived (monotonic
 * microseconds), in the order the calls arrived. */
std::mutex introspect_lock;
// Both threads append here: the filter for objects with introspect_on_worker, dispatch for the
// rest.
std::vector<std::pair<std::string, gint64>> introspect_requests; /* guarded by introspect_lock */
/* How many of them would have let the bus start the service (their call
 * lacked NO_AUTO_START). */
guint32 introspect_auto_starts = 0; /* guarded by introspect_lock */

// An Introspect call passes through here once, either from the filter or from the first pass of
// dispatch. For an object with a delay, the time is therefore taken before the delay begins and
// not when the answer leaves.
void record_introspect (const char *path, GDBusMessage *message)
{
  std::lock_guard<std::mutex> guard (introspect_lock);
  introspect_requests.emplace_back (path, g_get_monotonic_time ());
  if (!(g_dbus_message_get_flags (message) & G_DBUS_MESSAGE_FLAGS_NO_AUTO_START))
    introspect_auto_starts++;
}

/* Declared after what the filter on GDBus's worker thread touches, so that
 * at exit the connection goes first. */
g_ref<GDBusConnection> bus_connection;
/* Peers at the --listen address: kept for as long as the service runs. */
std::vector<g_ref<GDBusConnection>> peer_connections;
// Created before the server or the bus connection, because Quit and on_closed both use it.
g_ref<GMainLoop> loop;

const char control_path[] = "/org/busquill/Control";
const char control_interface[] = "org.busquill.Control";

// Sent as it stands when the control object is introspected. GDBus does not match calls against
// it, since the filter takes them first, so a method added to handle_control has to be added here
// by hand, with the argument types that its g_variant_get format expects.
const char control_xml[] =
    "<node>\n"
    "  <interface name='org.busquill.Control'>\n"
    "    <method name='EmitSignal'>\n"
    "      <arg direction='in' type='s' name='path'/>\n"
    "      <arg direction='in' type='s' name='interface'/>\n"
    "      <arg direction='in' type='s' name='member'/>\n"
    "      <arg direction='in' type='s' name='body'/>\n"
    "      <arg direction='in' type='s' name='destination'/>\n"
    "    </method>\n"
    "    <method name='EmitBurst'>\n"
    "      <arg direction='in' type='s' name='path'/>\n"
    "      <arg direction='in' type='s' name='interface'/>\n"
    "      <arg direction='in' type='s' name='member'/>\n"
    "      <arg direction='in' type='u' name='count'/>\n"
    "    </method>\n"
    "    <method name='EmitPaddedBurst'>\n"
    "      <arg direction='in' type='s' name='path'/>\n"
    "      <arg direction='in' type='s' name='interface'/>\n"
    "      <arg direction='in' type='s' name='member'/>\n"
    "      <arg direction='in' type='u' name='count'/>\n"
    "      <arg direction='in' type='u' name='padding'/>\n"
    "    </method>\n"
    "    <method name='Restart'/>\n"
    "    <method name='ReleaseNames'/>\n"
    "    <method name='RequestNames'/>\n"
    "    <method name='ReceivedSignals'>\n"
    "      <arg direction='out' type='as' name='signals'/>\n"
    "    </method>\n"
    "    <method name='PropertyRequests'>\n"
    "      <arg direction='out' type='as' name='requests'/>\n"
    "    </method>\n"
    "    <method name='IntrospectRequests'>\n"
    "      <arg direction='out' type='a(sx)' name='requests'/>\n"
    "    </method>\n"
    "    <method name='IntrospectAutoStarts'>\n"
    "      <arg direction='out' type='u' name='count'/>\n"
    "    </method>\n"
    "    <method name='Quit'/>\n"
    "  </interface>\n"
    "</node>\n";

// The first match in registration order wins, so an object registered ahead of a subtree object
// keeps its own path even when the subtree covers it. Called from the main thread and from the
// worker thread.
test_object *find_object (const char *path)
{
  for (test_object &object : objects)
    {
      if (object.path == path)
        return &object;
      // The character after the prefix has to be a slash: a subtree at /a takes /a/b but not /ab,
      // where path[2] is 'b'. The index stays within the string because the prefix has matched, so
      // it reaches the terminating NUL at most. The root needs its own test, since for /a the
      // character after "/" is 'a'.
      if (object.subtree && g_str_has_prefix (path, object.path.c_str ())
          && (object.path == "/" || path[object.path.size ()] == '/'))
        return &object;
    }
  return nullptr;
}

// The message is queued for the worker thread and the call returns at once, so code that closes
// the connection or ends the process next has to flush first. No error is asked for: a reply that
// can no longer be sent is dropped without notice.
void send_reply (GDBusConnection *connection, const g_ref<GDBusMessage> &reply)
{
  g_dbus_connection_send_message (connection, reply.get (), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
}

// Property values are kept as GVariant text and parsed anew at each lookup. The type comes from
// the text alone: "5" gives an int32, "uint32 5" a uint32. Null stands for an unknown interface,
// an unknown name and a text that does not parse alike.
g_ref<GVariant> property_value (const test_object &object, const char *interface, const char *name)
{
  auto iface = object.properties.find (interface);
  if (iface == object.properties.end ())
    return nullptr;
  auto property = iface->second.find (name);
  if (property == iface->second.end ())
    return nullptr;
  return adopt_ref (g_variant_parse (nullptr, property->second.c_str (), nullptr, nullptr, nullptr));
}

// Returns true when the call has been dealt with, which includes leaving it unanswered on purpose.
// False makes dispatch answer UnknownMethod, as for a Get whose body is not (ss). Runs on the main
// thread, like the other user of property_requests, which is why that list has no lock.
bool handle_properties (test_object &object, const method_call &call)
{
  if (g_strcmp0 (call.member, "GetAll") == 0 && g_variant_is_of_type (call.body, G_VARIANT_TYPE ("(s)")))
    {
      const char *requested = nullptr;
      g_variant_get (call.body, "(&s)", &requested);
      // Noted before the failure modes are looked at, so a GetAll that is refused shows up in
      // PropertyRequests too.
      property_requests.push_back (std::string ("GetAll ") + call.path + " " + requested);
      // getall_fails leaves Get working, all_fail refuses both, and getall_fails_for refuses
      // GetAll for single interfaces of an object that otherwise answers it.
      if (object.properties_behaviour == properties_mode::getall_fails
          || object.properties_behaviour == properties_mode::all_fail
          || object.getall_fails_for.count (requested) > 0)
        {
          call.reply_error ("org.freedesktop.DBus.Error.NotSupported", "GetAll is not supported here");
          return true;
        }
      // A successful reply with body (s) where the caller expects (a{sv}), to see how a client
      // copes with it.
      if (object.properties_behaviour == properties_mode::getall_wrong_type)
        {
          call.reply (g_variant_new ("(s)", "not a dictionary"));
          return true;
        }
      const char *interface = nullptr;
      g_variant_get (call.body, "(&s)", &interface);
      GVariantBuilder builder;
      g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
      auto iface = object.properties.find (interface);
      // An unknown interface gives an empty dictionary and not an error. A property whose text
      // does not parse is left out, as property_value returns null for it.
      if (iface != object.properties.end ())
        for (const auto &[name, text] : iface->second)
          if (g_ref<GVariant> value = property_value (object, interface, name.c_str ()))
            g_variant_builder_add (&builder, "{sv}", name.c_str (), value.get ());
      // Putting the builder into g_variant_new ends it and frees what it holds, so it needs no
      // clearing afterwards.
      call.reply (g_variant_new ("(a{sv})", &builder));
      return true;
    }
  if (g_strcmp0 (call.member, "Get") == 0 && g_variant_is_of_type (call.body, G_VARIANT_TYPE ("(ss)")))
    {
      const char *interface = nullptr, *name = nullptr;
      g_variant_get (call.body, "(&s&s)", &interface, &name);
      property_requests.push_back (std::string ("Get ") + call.path + " " + interface + " " + name);
      // all_fail skips the lookup, so that even a property that exists ends in the UnknownProperty
      // error below.
      g_ref<GVariant> value = object.properties_behaviour == properties_mode::all_fail
                                  ? nullptr
                                  : property_value (object, interface, name);
      // Returning true without a reply keeps dispatch from sending its own error; the caller is
      // left to its time-out.
      if (!value && object.properties_behaviour == properties_mode::unknown_unanswered)
        return true;
      if (!value)
        {
          call.reply_error ("org.freedesktop.DBus.Error.UnknownProperty", "No such property");
          return true;
        }
      // The Properties interface returns the value boxed in a variant, whatever its own type: an
      // int32 5 goes out as (<5>,).
      call.reply (g_variant_new ("(v)", value.get ()));
      return true;
    }
  // The body's type is not part of this test, unlike for Get and GetAll: a Set with another
  // signature gets the PropertyReadOnly error and not UnknownMethod.
  if (g_strcmp0 (call.member, "Set") == 0)
    {
      if (!object.properties_writable || !g_variant_is_of_type (call.body, G_VARIANT_TYPE ("(ssv)")))
        {
          call.reply_error ("org.freedesktop.DBus.Error.PropertyReadOnly", "Properties are read-only here");
          return true;
        }
      const char *interface = nullptr, *name = nullptr;
      GVariant *given = nullptr;
      // The strings are borrowed from the body, but "v" without an ampersand hands over a
      // reference of its own, which has to be adopted.
      g_variant_get (call.body, "(&s&sv)", &interface, &name, &given);
      g_ref<GVariant> value = adopt_ref (given);
      // Printed with type annotations, because this text may become the stored property: a uint32
      // 5 prints as "uint32 5", while a plain "5" would come back from the parser as an int32.
      g_text printed (g_variant_print (value.get (), TRUE));
      /* The type as sent, which the text does not always show. */
      std::string type = g_variant_get_type_string (value.get ());
      // The outer variant that every Set carries is gone by now, so this is a client that wrapped
      // the value once more. An int32 is noted as "i", an int32 inside a second variant as "v/i".
      if (g_variant_is_of_type (value.get (), G_VARIANT_TYPE_VARIANT))
        {
          g_ref<GVariant> inner = adopt_ref (g_variant_get_variant (value.get ()));
          type = type + "/" + g_variant_get_type_string (inner.get ());
        }
      // Noted ahead of the checks below, so a Set of an unknown property or with the wrong type is
      // listed although it fails. One refused as read-only has returned already and is not listed.
      property_requests.push_back (std::string ("Set ") + call.path + " " + interface + " " + name + " " + type
                                   + " " + printed.get ());
      // The present value decides what may be written: the property has to exist and the new value
      // must have exactly its type, so an int32 is refused for a uint32 property.
      g_ref<GVariant> old_value = property_value (object, interface, name);
      if (!old_value)
        call.reply_error ("org.freedesktop.DBus.Error.UnknownProperty", "No such property");
      else if (!g_variant_type_equal (g_variant_get_type (old_value.get ()), g_variant_get_type (value.get ())))
        call.reply_error ("org.freedesktop.DBus.Error.InvalidArgs", "Wrong type for the property");
      else
        {
          // The lookup above found both keys, so the subscripts add no entry. The next Get parses
          // this text again and returns the new value. No PropertiesChanged signal goes out from
          // here; a test that wants one uses EmitSignal.
          object.properties[interface][name] = printed.get ();
          call.reply (nullptr);
        }
      return true;
    }
  return false;
}

// A null destination makes the signal a broadcast and a null body gives it no arguments. A
// floating body is taken over by the message.
void emit (GDBusConnection *connection, const char *destination, const char *path,
           const char *interface, const char *member, GVariant *body)
{
  g_dbus_connection_emit_signal (connection, destination, path, interface, member, body, nullptr);
}

void connect_to_bus ();
void request_names ();
void release_names ();

// Methods are told apart by the member name alone; the interface is not compared. Signals leave
// through the connection the call came in on, so with --listen they go to the peer that asked.
// False means that nothing has been answered yet.
bool handle_control (const method_call &call)
{
  if (g_strcmp0 (call.member, "EmitSignal") == 0)
    {
      // These strings point into the call's body and live as long as it does. Empty text stands
      // for absence: an empty body sends a signal without arguments, an empty destination a
      // broadcast.
      const char *path, *interface, *member, *body_text, *destination;
      g_variant_get (call.body, "(&s&s&s&s&s)", &path, &interface, &member, &body_text, &destination);
      g_unique<GError> error;
      g_ref<GVariant> body;
      if (*body_text != '\0')
        {
          // The body is written as GVariant text and has to be a tuple, since a signal carries a
          // list of arguments: ('x', 5) for two, ('x',) with the comma for one. A parse error goes
          // back to the caller with the parser's own words.
          body = adopt_ref (g_variant_parse (nullptr, body_text, nullptr, nullptr, out_ptr (error)));
          if (!body)
            {
              call.reply_error ("org.busquill.Error.Failed", error->message);
              return true;
            }
        }
      // Queued ahead of the reply on the same connection, so a caller that gets both sees the
      // signal first.
      emit (call.connection, *destination ? destination : nullptr, path, interface, member, body.get ());
      call.reply (nullptr);
      return true;
    }
  if (g_strcmp0 (call.member, "EmitBurst") == 0 || g_strcmp0 (call.member, "EmitPaddedBurst") == 0)
    {
      const char *path, *interface, *member;
      guint32 count, padding = 0;
      if (g_strcmp0 (call.member, "EmitBurst") == 0)
        g_variant_get (call.body, "(&s&s&su)", &path, &interface, &member, &count);
      else
        g_variant_get (call.body, "(&s&s&suu)", &path, &interface, &member, &count, &padding);
      // Built once for the whole burst. EmitBurst leaves padding at 0 and its signals carry just
      // the number; a padding of 4 adds "xxxx" to each.
      std::string pad (padding, 'x');
      // The signals are numbered from 0 to count - 1, so a receiver can tell a lost signal from a
      // reordered one.
      for (guint32 i = 0; i < count; i++)
        emit (call.connection, nullptr, path, interface, member,
              padding == 0 ? g_variant_new ("(u)", i) : g_variant_new ("(us)", i, pad.c_str ()));
      // Blocks the main thread until the queued burst has been written to the socket; the reply
      // then tells the caller that it is all out.
      g_dbus_connection_flush_sync (call.connection, nullptr, nullptr);
      call.reply (nullptr);
      return true;
    }
  if (g_strcmp0 (call.member, "Restart") == 0)
    {
      // The reply has to be written out before the reconnect, which closes this very connection;
      // sending alone would just queue it. The pending_call still holds a reference, so
      // call.connection stays valid to the end.
      call.reply (nullptr);
      g_dbus_connection_flush_sync (call.connection, nullptr, nullptr);
      connect_to_bus ();
      return true;
    }
  if (g_strcmp0 (call.member, "ReleaseNames") == 0)
    {
      // Answered after the bus has handled each release, so the caller can rely on the names being
      // given up once the reply is there. RequestNames keeps the same order.
      release_names ();
      call.reply (nullptr);
      return true;
    }
  if (g_strcmp0 (call.member, "RequestNames") == 0)
    {
      request_names ();
      call.reply (nullptr);
      return true;
    }
  if (g_strcmp0 (call.member, "ReceivedSignals") == 0)
    {
      GVariantBuilder builder;
      g_variant_builder_init (&builder, G_VARIANT_TYPE ("as"));
      {
        // Held just while the lines are copied into the builder; meanwhile the worker thread waits
        // if a signal comes in.
        std::lock_guard<std::mutex> guard (received_lock);
        for (const std::string &line : received_signals)
          g_variant_builder_add (&builder, "s", line.c_str ());
      }
      call.reply (g_variant_new ("(as)", &builder));
      return true;
    }
  if (g_strcmp0 (call.member, "PropertyRequests") == 0)
    {
      GVariantBuilder builder;
      g_variant_builder_init (&builder, G_VARIANT_TYPE ("as"));
      for (const std::string &line : property_requests)
        g_variant_builder_add (&builder, "s", line.c_str ());
      call.reply (g_variant_new ("(as)", &builder));
      return true;
    }
  if (g_strcmp0 (call.member, "IntrospectRequests") == 0)
    {
      GVariantBuilder builder;
      g_variant_builder_init (&builder, G_VARIANT_TYPE ("a(sx)"));
      {
        std::lock_guard<std::mutex> guard (introspect_lock);
        // Each entry is the path and a g_get_monotonic_time value in microseconds, so the
        // difference of two entries is the time between two calls.
        for (const auto &[path, when] : introspect_requests)
          g_variant_builder_add (&builder, "(sx)", path.c_str (), when);
      }
      call.reply (g_variant_new ("(a(sx))", &builder));
      return true;
    }
  if (g_strcmp0 (call.member, "IntrospectAutoStarts") == 0)
    {
      std::lock_guard<std::mutex> guard (introspect_lock);
      call.reply (g_variant_new ("(u)", introspect_auto_starts));
      return true;
    }
  if (g_strcmp0 (call.member, "Quit") == 0)
    {
      // Once the loop ends the process exits, so the reply is flushed first or it might still be
      // in the queue then.
      call.reply (nullptr);
      g_dbus_connection_flush_sync (call.connection, nullptr, nullptr);
      g_main_loop_quit (loop.get ());
      return true;
    }
  return false;
}

// Declared ahead because dispatch and dispatch_pending refer to each other: a delayed call comes
// back through the second into the first.
void dispatch (GDBusConnection *connection, GDBusMessage *message, bool delayed);

// Carries a call from the worker thread to the main thread, or across a delay. It holds its own
// references, since the filter has returned by the time the call is handled.
struct pending_call
{
  g_ref<GDBusConnection> connection;
  g_ref<GDBusMessage> message;
  /* Whether the object's delay has passed already. */
  bool delayed = false;
};

gboolean dispatch_pending (gpointer data)
{
  // Frees the pending call on return. The source removes itself as well, so it cannot fire again
  // with the freed pointer.
  std::unique_ptr<pending_call> pending (static_cast<pending_call *> (data));
  dispatch (pending->connection.get (), pending->message.get (), pending->delayed);
  return G_SOURCE_REMOVE;
}

/* Answers one method call on the main thread, or holds it for the delay
 * the object asks for. */
void dispatch (GDBusConnection *connection, GDBusMessage *message, bool delayed)
{
  GVariant *body = g_dbus_message_get_body (message);
  g_ref<GVariant> empty;
  // A message without arguments has a null body. An empty tuple takes its place, so that the
  // handlers can test types, print or echo without a case of their own. Its owner lives to the end
  // of the function, as call borrows the pointer.
  if (body == nullptr)
    {
      empty = adopt_ref (g_variant_new_tuple (nullptr, 0));
      body = empty.get ();
    }
  // Everything in here is borrowed from the message. A handler that answers later has to take
  // references, as Sleep does with keep.
  method_call call{ connection, message, g_dbus_message_get_path (message),
                    g_dbus_message_get_interface (message), g_dbus_message_get_member (message), body };

  if (!delayed && g_strcmp0 (call.member, "Introspect") == 0)
    record_introspect (call.path, message);
  // The delayed flag keeps the second pass from asking for the delay again, which would put the
  // call off without end.
  if (const test_object *object = find_object (call.path); !delayed && object && object->answer_delay_ms)
    {
      int delay = object->answer_delay_ms (call);
      if (delay < 0)
        return; /* the call is dropped: no answer ever comes */
      if (delay > 0)
        {
          // A timer and not a sleep, so other calls are answered in the meantime. With a delay of
          // 50 the call comes back here after at least 50 milliseconds, now marked as delayed, and
          // goes on to its handler.
          g_timeout_add (delay, dispatch_pending,
                         new pending_call{ share_ref (connection), share_ref (message), true });
          return;
        }
    }

  bool handled = false;
  // Tested ahead of the objects, so a registered subtree that covers this path does not swallow
  // the control calls.
  if (g_strcmp0 (call.path, control_path) == 0)
    {
      if (g_strcmp0 (call.member, "Introspect") == 0)
        call.reply (g_variant_new ("(s)", control_xml)), handled = true;
      else
        handled = handle_control (call);
    }
  else if (test_object *object = find_object (call.path))
    {
      // The interface has to match here and for Properties below. A call that names no interface
      // goes on to the object's own handler.
      if (g_strcmp0 (call.member, "Introspect") == 0
          && g_strcmp0 (call.interface, "org.freedesktop.DBus.Introspectable") == 0)
        {
          // The path is passed in so that one subtree object can describe each path below it
          // differently. An object without the function answers with an error, as a service that
          // offers no introspection does.
          if (object->introspect)
            call.reply (g_variant_new ("(s)", object->introspect (call.path).c_str ()));
          else
            call.reply_error ("org.freedesktop.DBus.Error.UnknownMethod", "No introspection data here");
          handled = true;
        }
      else if (g_strcmp0 (call.interface, "org.freedesktop.DBus.Properties") == 0)
        handled = handle_properties (*object, call);
      else if (object->handle)
        handled = object->handle (call);
    }
  else if (g_strcmp0 (call.path, "/") == 0 && g_strcmp0 (call.member, "Introspect") == 0)
    {
      // Reached when no registered object covers the root: an empty node that mentions no
      // children.
      call.reply (g_variant_new ("(s)", "<node/>"));
      handled = true;
    }

  // The one fallback for unknown paths, unknown methods and handlers that declined. A handler that
  // has replied must return true, or its caller would be sent a second answer.
  if (!handled)
    call.reply_error ("org.freedesktop.DBus.Error.UnknownMethod", "No such method here");
}

void record_signal (GDBusMessage *message)
{
  const char *interface = g_dbus_message_get_interface (message);
  // Signals of the bus itself, such as NameAcquired, are left out, so that the list holds what the
  // tests and their clients sent.
  if (g_strcmp0 (interface, "org.freedesktop.DBus") == 0)
    return;
  GVariant *body = g_dbus_message_get_body (message);
  g_text printed (body ? g_variant_print (body, TRUE) : g_strdup ("()"));
  // One line for each signal, such as: broadcast /a org.x.Changed ('hi',). Without arguments the
  // last part is "()".
  g_text line (g_strdup_printf ("%s %s %s.%s %s",
                                g_dbus_message_get_destination (message) ? "unicast" : "broadcast",
                                g_dbus_message_get_path (message), interface,
                                g_dbus_message_get_member (message), printed.get ()));
  std::lock_guard<std::mutex> guard (received_lock);
  received_signals.push_back (line.get ());
}

/* Runs on GDBus's worker thread: take every method call for ourselves, so
 * that the replies are exactly what the objects say. */
GDBusMessage *filter (GDBusConnection *connection, GDBusMessage *message, gboolean incoming, gpointer)
{
  // Our own replies and signals pass through the filter too and have to be returned, or they would
  // not be sent.
  if (!incoming)
    return message;
  GDBusMessageType type = g_dbus_message_get_message_type (message);
  if (type == G_DBUS_MESSAGE_TYPE_SIGNAL)
    {
      if (record_signals)
        record_signal (message);
      return message;
    }
  // Replies go on to GDBus, where the synchronous calls of bus_call_u are waiting for them.
  if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  /* The filter owns the message it was given. */
  if (g_strcmp0 (g_dbus_message_get_member (message), "Introspect") == 0)
    if (const test_object *object = find_object (g_dbus_message_get_path (message));
        object != nullptr && object->introspect_on_worker)
      {
        // Answered at once on the worker thread, even while the main thread is blocked. The
        // object's introspect function therefore has to cope with running there, and its
        // answer_delay_ms is not consulted. The reference just adopted keeps message valid until
        // the return.
        g_ref<GDBusMessage> call = adopt_ref (message);
        const char *path = g_dbus_message_get_path (message);
        record_introspect (path, message);
        g_ref<GDBusMessage> reply = adopt_ref (g_dbus_message_new_method_reply (message));
        g_dbus_message_set_body (reply.get (), g_variant_new ("(s)", object->introspect (path).c_str ()));
        send_reply (connection, reply);
        // Null says that the message has been taken. Otherwise GDBus would go on with it and send
        // an UnknownMethod error of its own.
        return nullptr;
      }
  /* Peers ask this of a connection that claims to be a bus.  The pending
   * call takes the message over. */
  auto *pending = new pending_call{ share_ref (connection), adopt_ref (message) };
  // Hands the call to the main loop. Calls that come in before main runs the loop wait as idle
  // sources and are answered once it starts.
  g_idle_add (dispatch_pending, pending);
  return nullptr;
}

// On a Restart the old connection is no longer bus_connection when its signal arrives, so the
// service goes on. Losing the current connection ends it.
void on_closed (GDBusConnection *connection, gboolean, GError *, gpointer)
{
  if (connection == bus_connection.get ())
    g_main_loop_quit (loop.get ());
}

// Calls the bus driver and waits. The result is the number in the reply, or 0 when the call fails
// or the reply holds no single uint32, as for AddMatch. RequestName does not use 0 as a result, so
// its caller can tell a failure.
guint32 bus_call_u (const char *method, GVariant *parameters)
{
  g_unique<GError> error;
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_sync (
      bus_connection.get (), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out_ptr (error)));
  if (!reply)
    {
      g_printerr ("test service: %s: %s\n", method, error->message);
      return 0;
    }
  guint32 result = 0;
  if (g_variant_is_of_type (reply.get (), G_VARIANT_TYPE ("(u)")))
    g_variant_get (reply.get (), "(u)", &result);
  return result;
}

void request_names ()
{
  for (const std::string &name : owned_names)
    if (bus_call_u ("RequestName", g_variant_new ("(su)", name.c_str (), 4u)) != 1)
      g_printerr ("test service: could not own %s\n", name.c_str ());
}

// The results are not looked at: a name that is not ours just stays as it is.
void release_names ()
{
  for (const std::string &name : owned_names)
    bus_call_u ("ReleaseName", g_variant_new ("(s)", name.c_str ()));
}

// Serves the first start and each Restart. Whoever reads the READY line may rely on all that
// precedes it: the filter is in place, the match rule is set and the names have been asked for.
void connect_to_bus ()
{
  /* Taken out of bus_connection first, so that its "closed" signal does
   * not end the service. */
  if (g_ref<GDBusConnection> old = std::move (bus_connection))
    g_dbus_connection_close_sync (old.get (), nullptr, nullptr);
  g_unique<GError> error;
  // A private connection and not the shared one of g_bus_get, so that each Restart gets a new
  // unique name. The message-bus flag makes GDBus say Hello first, and the unique name is known
  // when this returns.
  bus_connection = adopt_ref (g_dbus_connection_new_for_address_sync (
      bus_address.c_str (),
      (GDBusConnectionFlags) (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                              | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, out_ptr (error)));
  if (!bus_connection)
    {
      g_printerr ("test service: cannot connect to %s: %s\n", bus_address.c_str (), error->message);
      exit (2);
    }
  // Installed before the names are requested, so a call that reaches us by name meets the filter.
  g_dbus_connection_add_filter (bus_connection.get (), filter, nullptr, nullptr);
  g_signal_connect (bus_connection.get (), "closed", G_CALLBACK (on_closed), nullptr);
  // A bus passes on broadcasts just to connections with a matching rule. The rule belongs to the
  // connection and is lost with it, so it is added again each time.
  if (record_signals)
    bus_call_u ("AddMatch", g_variant_new ("(s)", "type='signal'"));
  request_names ();
  printf ("READY %s\n", g_dbus_connection_get_unique_name (bus_connection.get ()));
  // Standard output is usually a pipe here and then fully buffered; without the flush the reader
  // would wait for a line that is still in memory.
  fflush (stdout);
}

// No "closed" handler is connected to a peer, so the service outlives the peers that leave and
// runs until Quit or a signal from outside.
gboolean on_new_peer (GDBusServer *, GDBusConnection *connection, gpointer)
{
  /* Accepting a peer means keeping a reference to its connection. */
  peer_connections.push_back (share_ref (connection));
  g_dbus_connection_add_filter (connection, filter, nullptr, nullptr);
  return TRUE;
}

}  // namespace

// The value is the whole body, hence a tuple, and a null value sends an empty one for methods that
// return nothing.
void method_call::reply (GVariant *value) const
{
  g_ref<GDBusMessage> reply = adopt_ref (g_dbus_message_new_method_reply (message));
  g_dbus_message_set_body (reply.get (), value ? value : g_variant_new_tuple (nullptr, 0));
  send_reply (connection, reply);
}

void method_call::reply_error (const char *error_name, const char *text) const
{
  send_reply (connection, adopt_ref (g_dbus_message_new_method_error_literal (message, error_name, text)));
}

// Useful once main has filled the list, which it does before it runs the makers; during static
// initialization the answer would not reflect the options.
bool serves_optional (const char *name)
{
  return std::find (optional_objects.begin (), optional_objects.end (), name) != optional_objects.end ();
}

// Stores the maker and not its objects: at this point main has not yet read the command line.
object_registration::object_registration (std::function<std::vector<test_object> ()> make)
{
  registry ().push_back (std::move (make));
}

// Exits with status 2 when the file cannot be read. This happens before the READY line when a
// maker calls it, so the test sees a service that did not start.
std::string object_xml (const char *file_name)
{
  g_text path (g_build_filename (TEST_OBJECTS_DIR, file_name, nullptr));
  g_text contents;
  gsize length = 0;
  if (!g_file_get_contents (path.get (), out_ptr (contents), &length, nullptr))
    {
      g_printerr ("test service: cannot read %s\n", path.get ());
      exit (2);
    }
  return std::string (contents.get (), length);
}

// Reads the file once, now; the function returned holds its own copy and gives the same text for
// each path it is asked about.
std::function<std::string (const std::string &)> xml_file (const char *file_name)
{
  std::string text = object_xml (file_name);
  return [text] (const std::string &) { return text; };
}

// Sets the path and the introspection data and leaves the rest at its defaults, for the caller to
// fill in.
test_object xml_file_object (const char *path, const char *file_name)
{
  test_object object;
  object.path = path;
  object.introspect = xml_file (file_name);
  return object;
}

test_object inline_xml_object (const char *path, std::string xml)
{
  test_object object;
  object.path = path;
  object.introspect = [xml] (const std::string &) { return xml; };
  return object;
}

struct delayed_reply
{
  g_ref<GDBusConnection> connection;
  g_ref<GDBusMessage> message;
};

static gboolean send_delayed_reply (gpointer data)
{
  std::unique_ptr<delayed_reply> delayed (static_cast<delayed_reply *> (data));
  g_ref<GDBusMessage> reply = adopt_ref (g_dbus_message_new_method_reply (delayed->message.get ()));
  g_dbus_message_set_body (reply.get (), g_variant_new_tuple (nullptr, 0));
  send_reply (delayed->connection.get (), reply);
  return G_SOURCE_REMOVE;
}

// Methods that an object's handler can share. True means that the call is taken care of, also when
// the answer comes later or not at all. False leaves it to the caller, as for an unknown member or
// a FailWith whose body is not (ss).
bool handle_common_methods (const method_call &call)
{
  const char *member = call.member;
  // The body is already the tuple of arguments, so it goes back whole, with its types unchanged.
  if (g_strcmp0 (member, "Echo") == 0)
    call.reply (call.body);
  else if (g_strcmp0 (member, "Describe") == 0)
    {
      // The text carries type annotations: a single uint32 argument 5 comes back as the string
      // "(uint32 5,)".
      g_text printed (g_variant_print (call.body, TRUE));
      call.reply (g_variant_new ("(s)", printed.get ()));
    }
  else if (g_strcmp0 (member, "Void") == 0)
    call.reply (nullptr);
  else if (g_strcmp0 (member, "InvalidArgs") == 0)
    call.reply_error ("org.freedesktop.DBus.Error.InvalidArgs", "Invalid arguments for this method");
  else if (g_strcmp0 (member, "Fail") == 0)
    call.reply_error ("org.busquill.Error.Failed", "The method failed on purpose");
  else if (g_strcmp0 (member, "FailWith") == 0 && g_variant_is_of_type (call.body, G_VARIANT_TYPE ("(ss)")))
    {
      const char *error_name = nullptr, *text = nullptr;
      g_variant_get (call.body, "(&s&s)", &error_name, &text);
      call.reply_error (error_name, text);
    }
  else if (g_strcmp0 (member, "NeverReply") == 0)
    ; /* the call is dropped unanswered: no answer ever comes */
  else if (g_strcmp0 (member, "Sleep") == 0)
    {
      guint milliseconds = 0;
      // The first argument is the time, as an int32 or a uint32. A negative one, such as -5,
      // counts as 0, and so does a missing one or one of another type.
      if (g_variant_n_children (call.body) > 0)
        {
          g_ref<GVariant> first = adopt_ref (g_variant_get_child_value (call.body, 0));
          if (g_variant_is_of_type (first.get (), G_VARIANT_TYPE_INT32))
            milliseconds = (guint) MAX (0, g_variant_get_int32 (first.get ()));
          else if (g_variant_is_of_type (first.get (), G_VARIANT_TYPE_UINT32))
            milliseconds = g_variant_get_uint32 (first.get ());
        }
      // Takes references of its own, because the call's pointers are good just until dispatch lets
      // go of the message.
      auto *delayed = new delayed_reply{ share_ref (call.connection), call.keep () };
      // Sleeps overlap, as each has its own timer: a Sleep of 300 followed at once by one of 100
      // gets the second answer first.
      g_timeout_add (milliseconds, send_delayed_reply, delayed);
    }
  else
    return false;
  return true;
}

int main (int argc, char **argv)
{
  char **names = nullptr;
  char **optional = nullptr;
  char *listen = nullptr;
  char *bus = nullptr;
  gboolean record = FALSE;
  const GOptionEntry entries[] = {
    { "name", 'n', 0, G_OPTION_ARG_STRING_ARRAY, &names, "Own this name", "NAME" },
    { "listen", 'l', 0, G_OPTION_ARG_STRING, &listen, "Serve peers at this address", "ADDRESS" },
    { "bus", 'b', 0, G_OPTION_ARG_STRING, &bus, "Connect to this bus", "ADDRESS" },
    { "record-signals", 'r', 0, G_OPTION_ARG_NONE, &record, "Record the signals received", nullptr },
    { "serve", 's', 0, G_OPTION_ARG_STRING_ARRAY, &optional, "Serve these optional objects too", "NAME" },
    {}
  };
  g_unique<GOptionContext> context (g_option_context_new (nullptr));
  g_option_context_add_main_entries (context.get (), entries, nullptr);
  g_unique<GError> error;
  bool parsed = g_option_context_parse (context.get (), &argc, &argv, out_ptr (error));
  /* The parser filled these in place; from here on they are owned. */
  g_unique<char *> names_owned (names), optional_owned (optional);
  g_text listen_owned (listen), bus_owned (bus);
  if (!parsed)
    {
      g_printerr ("test service: %s\n", error->message);
      return 2;
    }
  record_signals = record;
  // The array is null when the option was not given, and ends with a null pointer otherwise.
  for (char **name = names; name && *name; name++)
    owned_names.push_back (*name);
  for (char **name = optional; name && *name; name++)
    optional_objects.push_back (*name);

  // Runs after the optional names are in place and before anything can call us. From here on the
  // vector keeps its size, so pointers into it stay good.
  for (auto &make : registry ())
    for (test_object &object : make ())
      objects.push_back (std::move (object));

  loop = adopt_ref (g_main_loop_new (nullptr, FALSE));
  /* Serves peers for as long as the service runs. */
  g_ref<GDBusServer> server;
  if (listen != nullptr)
    {
      g_text guid (g_dbus_generate_guid ());
      server = adopt_ref (g_dbus_server_new_sync (listen, G_DBUS_SERVER_FLAGS_NONE, guid.get (), nullptr,
                                                  nullptr, out_ptr (error)));
      if (!server)
        {
          g_printerr ("test service: cannot listen at %s: %s\n", listen, error->message);
          return 2;
        }
      g_signal_connect (server.get (), "new-connection", G_CALLBACK (on_new_peer), nullptr);
      g_dbus_server_start (server.get ());
      // The address printed is the one to connect to, which differs from the one given when that
      // names a directory: unix:dir=/tmp/x turns into the address of a socket made there.
      printf ("READY %s\n", g_dbus_server_get_client_address (server.get ()));
      fflush (stdout);
    }
  else
    {
      // The order of preference: --bus, then the address that a bus sets for a service it
      // activates, then the session bus.
      const char *address = bus;
      if (address == nullptr)
        address = g_getenv ("DBUS_STARTER_ADDRESS");
      if (address == nullptr)
        address = g_getenv ("DBUS_SESSION_BUS_ADDRESS");
      if (address == nullptr)
        {
          g_printerr ("test service: no bus address\n");
          return 2;
        }
      // Copied to a global because Restart connects to the same address again.
      bus_address = address;
      connect_to_bus ();
    }

  g_main_loop_run (loop.get ());
  return 0;
}
