/* The monitor's stream read off the wire, on the real buses and against a
 * peer that breaks the protocol. */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "wire-connection.h"

namespace {

/* What the reader thread handed on, copied, for the test's thread. */
struct seen_message
{
  wire_type type;
  std::string sender, destination, member, body;
  guint32 serial, reply_serial, unix_fds;
};

// Building a std::string from a null pointer is undefined, so header fields a message may lack
// come through here.
std::string or_empty (const char *text)
{
  return text != nullptr ? text : "";
}

seen_message copy_of (const wire_message &message)
{
  // TRUE prints type annotations, which is why the tests expect text such as (uint32 0,). A
  // message without a body reads as (), like an empty tuple.
  g_text body (message.body != nullptr ? g_variant_print (message.body, TRUE) : g_strdup ("()"));
  return { message.type, or_empty (message.sender), or_empty (message.destination), or_empty (message.member),
           body.get (), message.serial, message.reply_serial, message.unix_fds };
}

// The callbacks take the collector as user data, copy the message under the lock and notify. The
// test's thread sleeps in wait until its condition holds.
struct collector
{
  std::mutex lock;
  std::condition_variable changed;
  std::vector<seen_message> messages;
  std::vector<seen_message> replies;
  bool ended = false;
  std::string end_error; /* "" when the end had no error */
  int end_code = 0;

  static bool on_message (const wire_message &message, gpointer self)
  {
    auto &c = *static_cast<collector *> (self);
    std::lock_guard<std::mutex> held (c.lock);
    c.messages.push_back (copy_of (message));
    c.changed.notify_all ();
    return true;
  }
  static void on_reply (const wire_message &reply, gpointer self)
  {
    auto &c = *static_cast<collector *> (self);
    std::lock_guard<std::mutex> held (c.lock);
    c.replies.push_back (copy_of (reply));
    c.changed.notify_all ();
  }
  static void on_end (const GError *error, gpointer self)
  {
    auto &c = *static_cast<collector *> (self);
    std::lock_guard<std::mutex> held (c.lock);
    // A flag of its own, because a clean end leaves end_error and end_code just as they were at
    // the start.
    c.ended = true;
    c.end_error = error != nullptr ? error->message : "";
    c.end_code = error != nullptr ? error->code : 0;
    c.changed.notify_all ();
  }

  /* Waits up to 10 s for condition, with the lock held. */
  template <typename Condition> bool wait (Condition condition)
  {
    // The lock is released again on return, so a test that goes on to walk the messages takes it
    // anew.
    std::unique_lock<std::mutex> held (lock);
    return changed.wait_for (held, std::chrono::seconds (10), condition);
  }
  // Takes no lock itself: it is meant for a condition given to wait, which already holds the
  // mutex, and a std::mutex cannot be locked twice by one thread.
  bool saw_member (const std::string &member)
  {
    return std::any_of (messages.begin (), messages.end (),
                        [&] (const seen_message &m) { return m.member == member; });
  }
};

// Frees the connection on every way out of a test, a failed ASSERT included. Declare it after the
// collector, so that it is destroyed first and no callback reaches a collector that is gone.
struct connection_holder
{
  wire_connection *connection = nullptr;
  ~connection_holder () { wire_connection_free (connection); }
};

/* How many of the process's descriptors are open on the file at path. */
int descriptors_on (const std::string &path)
{
  int count = 0;
  DIR *dir = opendir ("/proc/self/fd");
  while (dirent *entry = dir != nullptr ? readdir (dir) : nullptr)
    {
      std::string link = std::string ("/proc/self/fd/") + entry->d_name;
      char target[4096];
      ssize_t n = readlink (link.c_str (), target, sizeof target - 1);
      // readlink writes no terminator, hence the explicit length. It fails for the entries "." and
      // "..", which are not links, and they are skipped. The comparison is with the kernel's
      // absolute path.
      if (n > 0 && std::string (target, (size_t) n) == path)
        count++;
    }
  if (dir != nullptr)
    closedir (dir);
  return count;
}

// Sends one signal and flushes it. The message takes over the floating reference of body, so
// callers can pass a fresh g_variant_new. A failed ASSERT here returns from this function only,
// not from the calling test.
void emit (GDBusConnection *client, const char *member, GVariant *body, GUnixFDList *descriptors = nullptr)
{
  g_ref<GDBusMessage> signal = adopt_ref (g_dbus_message_new_signal ("/org/example/Wire", "org.example.Wire", member));
  if (body != nullptr)
    g_dbus_message_set_body (signal.get (), body);
  if (descriptors != nullptr)
    g_dbus_message_set_unix_fd_list (signal.get (), descriptors);
  g_unique<GError> error;
  ASSERT_TRUE (g_dbus_connection_send_message (client, signal.get (), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                               out_ptr (error)))
      << error->message;
  // Sending only queues the message; the flush waits until it has been written out.
  g_dbus_connection_flush_sync (client, nullptr, nullptr);
}

/* A monitor of the whole bus sees signals, calls and replies in order,
 * with the descriptors of a message closed as they came; its own call's
 * reply goes to its callback. */
TEST (wire_connection, monitors_the_bus_in_order)
{
  g_unique<GError> error;
  /* Before the connection: its reader may hand on messages until it is
   * freed, the bus's word of a client gone among them. */
  collector seen;
  connection_holder holder;
  holder.connection = wire_connection_open (bus_environment::session ().address ().c_str (), out_ptr (error));
  ASSERT_NE (holder.connection, nullptr) << error->message;
  EXPECT_TRUE (g_dbus_is_unique_name (wire_connection_unique_name (holder.connection)));

  // An empty rule list asks BecomeMonitor for all the bus's traffic. The ^as format takes a
  // null-terminated array.
  const char *no_rules[] = { nullptr };
  wire_connection_call (holder.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                        g_variant_new ("(^asu)", no_rules, 0u), collector::on_reply, &seen);
  wire_connection_start (holder.connection, collector::on_message, collector::on_end, &seen);
  // The client connects only after this reply, so the monitor is already in force when the first
  // signal goes out.
  ASSERT_TRUE (seen.wait ([&] { return !seen.replies.empty (); }));
  EXPECT_EQ (seen.replies[0].type, wire_type::method_return);

  g_ref<GDBusConnection> client = connect_test_client (bus_environment::session ().address ());
  ASSERT_TRUE (client);
  /* A descriptor on a file of the test's own, held only by the list
   * that sends it: any other open on it afterwards is one kept. */
  scratch_directory directory ("busquill-wire-fd");
  const std::string passed_path = directory.path () + "/passed";
  int passed_fd = open (passed_path.c_str (), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE (passed_fd, 0);
  g_ref<GUnixFDList> passed = adopt_ref (g_unix_fd_list_new ());
  // The list appends a duplicate, so closing passed_fd afterwards leaves exactly one descriptor on
  // the file, the list's own.
  ASSERT_GE (g_unix_fd_list_append (passed.get (), passed_fd, nullptr), 0);
  close (passed_fd);
  for (guint32 i = 0; i < 3; i++)
    emit (client.get (), "Counted", g_variant_new ("(u)", i));
  // The handle 0 in the body is an index into the descriptor list, not a descriptor number.
  emit (client.get (), "WithDescriptor", g_variant_new ("(h)", 0), passed.get ());
  g_ref<GVariant> id = call_or_fail (client.get (), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetId", nullptr);
  // The client's messages keep their order, so once "Last" is seen all that it sent before has
  // been collected too.
  emit (client.get (), "Last", nullptr);
  ASSERT_TRUE (seen.wait ([&] { return seen.saw_member ("Last"); }));

  std::string unique = g_dbus_connection_get_unique_name (client.get ());
  std::vector<std::string> from_client;
  guint32 get_id_serial = 0;
  bool get_id_answered = false;
  {
    std::lock_guard<std::mutex> held (seen.lock);
    for (const seen_message &m : seen.messages)
      {
        if (m.sender == unique && m.type == wire_type::signal)
          from_client.push_back (m.member + " " + m.body);
        if (m.sender == unique && m.member == "GetId")
          get_id_serial = m.serial;
        // The serial is set when the call itself comes by, so a reply seen ahead of its call would
        // not match. The test for zero keeps an unset serial from counting as a match.
        if (m.type == wire_type::method_return && m.destination == unique && m.reply_serial == get_id_serial)
          get_id_answered = get_id_serial != 0;
        if (m.member == "WithDescriptor")
          {
            EXPECT_EQ (m.unix_fds, 1u);
          }
      }
  }
  EXPECT_EQ (from_client, (std::vector<std::string>{ "Counted (uint32 0,)", "Counted (uint32 1,)",
                                                       "Counted (uint32 2,)", "WithDescriptor (handle 0,)",
                                                       "Last ()" }));
  EXPECT_TRUE (get_id_answered);
  // The one left is the list's, as passed is still alive. A descriptor kept by the monitor would
  // make it 2.
  EXPECT_EQ (descriptors_on (passed_path), 1);
  EXPECT_EQ (wire_connection_refused_count (holder.connection), 0u);
}

/* A call to the stream's own name gets no answer from it (GDBus would
 * answer an unknown method), and freeing the connection ends the reading
 * without an error. */
TEST (wire_connection, answers_nothing)
{
  g_unique<GError> error;
  collector seen;
  connection_holder holder;
  holder.connection = wire_connection_open (bus_environment::session ().address ().c_str (), out_ptr (error));
  ASSERT_NE (holder.connection, nullptr) << error->message;
  wire_connection_start (holder.connection, collector::on_message, collector::on_end, &seen);

  g_ref<GDBusConnection> client = connect_test_client (bus_environment::session ().address ());
  ASSERT_TRUE (client);
  // The call waits 500 ms for a reply. An error reply from the other side would end it sooner and
  // with a different error than the time-out checked below.
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_sync (
      client.get (), wire_connection_unique_name (holder.connection), "/", "org.example.Wire", "Hello", nullptr,
      nullptr, G_DBUS_CALL_FLAGS_NONE, 500, nullptr, out_ptr (error)));
  EXPECT_FALSE (reply);
  EXPECT_TRUE (g_error_matches (error.get (), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << error->message;
  // The call did arrive, so the time-out comes from the stream's silence and not from a lost
  // message.
  EXPECT_TRUE (seen.wait ([&] { return seen.saw_member ("Hello"); }));

  // Freed before the lock is taken, since on_end needs that lock. The checks below do not wait, so
  // on_end must have run by the time the free returns.
  wire_connection_free (holder.connection);
  // Keeps the holder from freeing the same connection again.
  holder.connection = nullptr;
  std::lock_guard<std::mutex> held (seen.lock);
  EXPECT_TRUE (seen.ended);
  EXPECT_EQ (seen.end_error, "");
}

struct batch_answer
{
  bool answered = false;
  std::string body, error_name, error;
  int code = 0;
};

// The index is the call's place in the batch and picks the slot to fill, so the vector must be
// full size beforehand. An error reply from the bus still comes as a reply with its error_name;
// without a reply, error says why.
void take_batch_answer (std::size_t index, const wire_message *reply, const GError *error, gpointer user_data)
{
  batch_answer &answer = (*static_cast<std::vector<batch_answer> *> (user_data))[index];
  // Catches a call that is answered twice, for instance by a late reply after its time-out.
  EXPECT_FALSE (answer.answered) << index;
  answer.answered = true;
  if (reply != nullptr)
    {
      answer.body = copy_of (*reply).body;
      answer.error_name = or_empty (reply->error_name);
    }
  else
    {
      answer.error = error->message;
      answer.code = error->code;
    }
}

/* A batch's calls all go at once and each gets its own answer: the
 * bus's replies and errors, a peer's silence as the time-out in GIO's
 * words, and an argument the bus would drop us for as an error of its
 * own; the connection goes on serving batches after them. */
TEST (wire_connection, batch_calls_each_get_their_answer)
{
  const std::string address = bus_environment::session ().address ();
  g_unique<GError> error;
  connection_holder holder, silent;
  holder.connection = wire_connection_open (address.c_str (), out_ptr (error));
  ASSERT_NE (holder.connection, nullptr) << error->message;
  // This connection is never started and nothing here replies on it, so it serves as the peer that
  // stays silent.
  silent.connection = wire_connection_open (address.c_str (), out_ptr (error));
  ASSERT_NE (silent.connection, nullptr) << error->message;
  const char *bus = "org.freedesktop.DBus", *bus_path = "/org/freedesktop/DBus";
  // A copy that outlives the batch, since the calls hold only plain pointers to their strings.
  const std::string own = wire_connection_unique_name (holder.connection);
  const wire_batch_call calls[] = {
    { bus, bus_path, bus, "GetNameOwner", bus },
    { bus, bus_path, bus, "GetNameOwner", "org.example.Nobody" },
    { wire_connection_unique_name (silent.connection), "/", "org.example.Wire", "Silent", nullptr },
    { bus, bus_path, bus, "GetNameOwner", "\xff" },
    { bus, bus_path, bus, "GetConnectionCredentials", own.c_str () },
    { bus, bus_path, bus, "ListNames", nullptr },
  };
  std::vector<batch_answer> answers (std::size (calls));
  const gint64 began = g_get_monotonic_time ();
  wire_connection_call_batch (holder.connection, calls, std::size (calls), 300, take_batch_answer, &answers);
  const gint64 took_ms = (g_get_monotonic_time () - began) / 1000;
  // The silent peer holds the batch up for its 300 ms time-out; 290 leaves room for rounding. A
  // shorter time would mean the call returned without waiting.
  EXPECT_GE (took_ms, 290);
  // Nothing is waited for here: the batch call must return only after all callbacks have run.
  for (const batch_answer &answer : answers)
    EXPECT_TRUE (answer.answered);
  EXPECT_EQ (answers[0].body, "('org.freedesktop.DBus',)");
  EXPECT_EQ (answers[1].error_name, "org.freedesktop.DBus.Error.NameHasNoOwner");
  EXPECT_EQ (answers[2].error, "Timeout was reached");
  EXPECT_EQ (answers[2].code, G_IO_ERROR_TIMED_OUT);
  // The byte 0xff cannot occur in UTF-8, so this argument is refused with a local error while the
  // calls around it still get their replies.
  EXPECT_EQ (answers[3].code, G_IO_ERROR_INVALID_ARGUMENT);
  // The credentials asked for are those of the holder's own name, whose process is this test.
  EXPECT_NE (answers[4].body.find ("'ProcessID': <uint32 " + std::to_string (getpid ()) + ">"), std::string::npos)
      << answers[4].body;
  EXPECT_NE (answers[5].body.find ("'" + own + "'"), std::string::npos) << answers[5].body;

  // A fresh vector, because the callback expects an unanswered slot. Only the first of the calls
  // is repeated, to show that the connection still works after the time-out and the refused
  // argument.
  std::vector<batch_answer> again (1);
  wire_connection_call_batch (holder.connection, calls, 1, 3000, take_batch_answer, &again);
  EXPECT_EQ (again[0].body, "('org.freedesktop.DBus',)");
}

/* The PID of the bus socket's other end, as GIO reads it for a
 * connection of its own to the same bus. */
TEST (wire_connection, peer_pid_is_the_sockets)
{
  const std::string address = bus_environment::session ().address ();
  g_unique<GError> error;
  connection_holder holder;
  holder.connection = wire_connection_open (address.c_str (), out_ptr (error));
  ASSERT_NE (holder.connection, nullptr) << error->message;
  g_ref<GDBusConnection> client = connect_test_client (address);
  ASSERT_TRUE (client);
  // The socket is borrowed from the stream and must not be unreferenced, unlike the credentials,
  // which the caller owns.
  GSocket *socket = g_socket_connection_get_socket (G_SOCKET_CONNECTION (g_dbus_connection_get_stream (client.get ())));
  GCredentials *peer = g_socket_get_credentials (socket, out_ptr (error));
  ASSERT_NE (peer, nullptr) << error->message;
  const gint64 expected = g_credentials_get_unix_pid (peer, nullptr);
  g_object_unref (peer);
  const gint64 pid = wire_connection_peer_pid (holder.connection);
  // GIO gives -1 when it cannot tell the PID. Without this check two failures would compare equal
  // and pass.
  EXPECT_GT (pid, 0);
  EXPECT_EQ (pid, expected);
}

/* A Unix address is connected to as GIO reads it: escaped values undone,
 * the GUID checked; what is not plainly a path or an abstract name is
 * left to GIO, which tells what is wrong with it (and takes unknown
 * keys). */
TEST (wire_connection, reads_unix_addresses_as_gio_does)
{
  const std::string address = bus_environment::session ().address ();
  g_unique<GError> error;
  connection_holder plain;
  plain.connection = wire_connection_open (address.c_str (), out_ptr (error));
  ASSERT_NE (plain.connection, nullptr) << error->message;

  /* Every character of the path's value escaped. */
  const std::string key = address.find ("unix:path=") == 0 ? "path=" : "abstract=";
  const gsize value_start = address.find ('=') + 1;
  // Without a comma find gives npos, which min cuts down to the address's size. For
  // unix:path=/tmp/a,guid=... the value runs from 10 to 16.
  const gsize value_end = std::min (address.find (',', value_start), address.size ());
  std::string escaped = "unix:" + key;
  for (char c : address.substr (value_start, value_end - value_start))
    {
      char hex[4];
      // The cast keeps bytes above 0x7f from being sign-extended into more digits. A slash becomes
      // %2f, three characters and the terminator, which just fills hex.
      snprintf (hex, sizeof hex, "%%%02x", (unsigned char) c);
      escaped += hex;
    }
  connection_holder unescaped;
  // What follows the value, such as a GUID, is appended unescaped, so only the reading of the
  // value differs from the plain address.
  unescaped.connection = wire_connection_open ((escaped + address.substr (value_end)).c_str (), out_ptr (error));
  ASSERT_NE (unescaped.connection, nullptr) << escaped << ": " << error->message;
  EXPECT_TRUE (g_dbus_is_unique_name (wire_connection_unique_name (unescaped.connection)));

  // The first address names a GUID that the bus must not match; the second ends in a percent sign
  // without hex digits after it.
  for (const std::string &refused : { escaped + ",guid=00000000000000000000000000000000", escaped + "%zz" })
    {
      // A new error for each address, since GLib wants the error location empty when a call
      // reports into it.
      g_unique<GError> failure;
      EXPECT_EQ (wire_connection_open (refused.c_str (), out_ptr (failure)), nullptr) << refused;
      EXPECT_NE (failure, nullptr) << refused;
    }
}

// The error code tells a caller when to turn to GDBus. A list counts as unsupported even when its
// first entry is a Unix path, whereas a lone Unix path that cannot be reached must fail with some
// other error.
TEST (wire_connection, leaves_other_transports_to_gdbus)
{
  for (const char *address : { "tcp:host=127.0.0.1,port=9", "nonce-tcp:host=127.0.0.1,port=9,noncefile=/x",
                               "unix:path=/nonexistent;tcp:host=127.0.0.1,port=9" })
    {
      g_unique<GError> error;
      EXPECT_EQ (wire_connection_open (address, out_ptr (error)), nullptr) << address;
      EXPECT_TRUE (g_error_matches (error.get (), G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) << address;
    }
  g_unique<GError> error;
  EXPECT_EQ (wire_connection_open ("unix:path=/nonexistent/socket", out_ptr (error)), nullptr);
  EXPECT_FALSE (g_error_matches (error.get (), G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED));
}

/* A peer of our own that plays a bus badly: it listens on a socket,
 * answers the authentication lines as scripted, answers Hello, then writes
 * the scripted bytes and keeps the connection open until it goes. */
class scripted_peer
{
public:
  // The socket is listening before the thread starts and before the constructor returns, so a
  // client may connect at once and wait in the queue until serve accepts it.
  scripted_peer (std::vector<std::pair<std::string, std::string>> auth, std::string after_hello)
      : auth_ (std::move (auth)), after_hello_ (std::move (after_hello))
  {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = directory_.path () + "/socket";
    snprintf (address.sun_path, sizeof address.sun_path, "%s", path.c_str ());
    listener_ = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ (bind (listener_, (sockaddr *) &address, sizeof address), 0);
    EXPECT_EQ (listen (listener_, 1), 0);
    address_ = "unix:path=" + path;
    thread_ = std::thread ([this] { serve (); });
  }
  ~scripted_peer ()
  {
    // Wakes a thread still blocked in accept because no client came; serve then returns and can be
    // joined.
    shutdown (listener_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> held (lock_);
      done_ = true;
      done_changed_.notify_all ();
    }
    // The listener is closed only after the join, so its number cannot be reused while the thread
    // may still be accepting on it.
    thread_.join ();
    close (listener_);
  }
  const std::string &address () const { return address_; }

private:
  // Serves a single client on the peer's thread. Bytes read beyond one line stay in input for the
  // next step, since the client may send several lines, or BEGIN and Hello, in one write.
  void serve ()
  {
    int fd = accept (listener_, nullptr, nullptr);
    if (fd < 0)
      return;
    std::string input;
    auto read_more = [&] {
      char buffer[4096];
      ssize_t n = read (fd, buffer, sizeof buffer);
      if (n <= 0)
        return false;
      input.append (buffer, (size_t) n);
      return true;
    };
    bool open = true;
    // Each pair is a line expected from the client and the answer to it. The answer "close" hangs
    // up, and an empty one sends nothing, as after BEGIN.
    for (const auto &[expected, answer] : auth_)
      {
        while (open && input.find ("\r\n") == std::string::npos)
          open = read_more ();
        if (!open)
          break;
        std::string line = input.substr (0, input.find ("\r\n"));
        input.erase (0, line.size () + 2);
        // A D-Bus client sends one NUL byte before its first authentication line; it is dropped so
        // that the script can compare plain text.
        if (!line.empty () && line[0] == '\0')
          line.erase (0, 1);
        EXPECT_EQ (line, expected);
        if (answer == "close")
          open = false;
        else if (!answer.empty ())
          (void) !write (fd, answer.data (), answer.size ());
      }
    if (open)
      {
        /* Hello: answered with a hand-made reply. */
        while (open && input.size () < 16)
          open = read_more ();
        // GLib needs the first 16 bytes to work out a message's full length and gives -1 when they
        // make no valid header. Hello is read to its end but its content is not checked.
        gssize needed = open ? g_dbus_message_bytes_needed ((guchar *) input.data (), 16, nullptr) : -1;
        while (open && needed > 0 && input.size () < (size_t) needed)
          open = read_more ();
        if (open)
          {
            std::string reply = hello_reply ();
            (void) !write (fd, reply.data (), reply.size ());
            (void) !write (fd, after_hello_.data (), after_hello_.size ());
            std::unique_lock<std::mutex> held (lock_);
            // Holding the socket open means that the client's stream is ended by the scripted
            // bytes or by the client, not by a hang-up. The condition also covers a done_ that was
            // set before the wait began.
            done_changed_.wait (held, [this] { return done_; });
          }
      }
    close (fd);
  }

  static std::string hello_reply ()
  {
    g_ref<GDBusMessage> reply = adopt_ref (g_dbus_message_new ());
    g_dbus_message_set_message_type (reply.get (), G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
    // Answers serial 1, which assumes that Hello is the first message the client sends.
    g_dbus_message_set_reply_serial (reply.get (), 1);
    g_dbus_message_set_serial (reply.get (), 1);
    g_dbus_message_set_sender (reply.get (), "org.freedesktop.DBus");
    g_dbus_message_set_destination (reply.get (), ":1.1");
    g_dbus_message_set_body (reply.get (), g_variant_new ("(s)", ":1.1"));
    return blob_of (reply.get ());
  }

public:
  static std::string blob_of (GDBusMessage *message)
  {
    gsize size = 0;
    g_text bytes ((char *) g_dbus_message_to_blob (message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr));
    // The size is given because a message holds NUL bytes, at which a plain C string would stop.
    return std::string (bytes.get (), size);
  }

private:
  // Declared first, so the directory exists before the socket is bound in it and is destroyed
  // after the other members.
  scratch_directory directory_{ "busquill-wire" };
  std::vector<std::pair<std::string, std::string>> auth_;
  std::string after_hello_;
  std::string address_;
  int listener_ = -1;
  std::mutex lock_;
  std::condition_variable done_changed_;
  // Guarded by lock_; set once by the destructor to let serve finish.
  bool done_ = false;
  std::thread thread_;
};

const std::string guid = "0123456789abcdef0123456789abcdef";
const std::vector<std::pair<std::string, std::string>> good_auth = {
  { "AUTH EXTERNAL", "DATA\r\n" },
  { "DATA", "OK " + guid + "\r\n" },
  { "NEGOTIATE_UNIX_FD", "AGREE_UNIX_FD\r\n" },
  { "BEGIN", "" },
};

// Serial and sender are set by hand, as no bus connection fills them in for a message that is only
// turned into bytes.
std::string signal_blob (guint32 serial, const char *member, const char *text)
{
  g_ref<GDBusMessage> signal = adopt_ref (g_dbus_message_new_signal ("/p", "org.example.Wire", member));
  g_dbus_message_set_body (signal.get (), g_variant_new ("(s)", text));
  g_dbus_message_set_serial (signal.get (), serial);
  g_dbus_message_set_sender (signal.get (), ":1.2");
  return scripted_peer::blob_of (signal.get ());
}

/* A message that fails the checks is dropped and the next one still
 * comes; bytes that cannot be framed end the stream with an error. */
TEST (wire_connection, refuses_what_a_peer_breaks)
{
  std::string broken = signal_blob (2, "Broken", "xx");
  // The blob ends in x, x and NUL, so size - 2 is the second x. No length changes, so the message
  // can still be framed and the next one found after it.
  broken[broken.size () - 2] = '\xff'; /* the string's text, now not UTF-8 */
  // The last part is 21 bytes, more than the 16 of a fixed header, and starts with X where a
  // message has l or B for its byte order.
  std::string script = broken + signal_blob (3, "Fine", "ok") + std::string ("Xnot a message at all");
  scripted_peer peer (good_auth, script);
  g_unique<GError> error;
  collector seen;
  connection_holder holder;
  holder.connection = wire_connection_open (peer.address ().c_str (), out_ptr (error));
  ASSERT_NE (holder.connection, nullptr) << error->message;
  EXPECT_STREQ (wire_connection_unique_name (holder.connection), ":1.1");
  wire_connection_start (holder.connection, collector::on_message, collector::on_end, &seen);
  // The end comes after all messages have been handed on, so the counts below are final.
  ASSERT_TRUE (seen.wait ([&] { return seen.ended; }));
  std::lock_guard<std::mutex> held (seen.lock);
  ASSERT_EQ (seen.messages.size (), 1u);
  EXPECT_EQ (seen.messages[0].member, "Fine");
  EXPECT_EQ (seen.end_code, G_IO_ERROR_INVALID_DATA) << seen.end_error;
  EXPECT_EQ (wire_connection_refused_count (holder.connection), 1u);
}

/* Authentication: a bus that refuses EXTERNAL is left to GDBus (which
 * knows other ways); one that hangs up or names another GUID than its
 * address fails the opening. */
TEST (wire_connection, authentication_failures)
{
  struct
  {
    const char *name;
    std::vector<std::pair<std::string, std::string>> auth;
    std::string address_suffix;
    GIOErrorEnum code;
  } cases[] = {
    { "EXTERNAL refused", { { "AUTH EXTERNAL", "REJECTED DBUS_COOKIE_SHA1\r\n" } }, "", G_IO_ERROR_NOT_SUPPORTED },
    { "hung up", { { "AUTH EXTERNAL", "close" } }, "", G_IO_ERROR_CONNECTION_CLOSED },
    { "another GUID", good_auth, ",guid=ffffffffffffffffffffffffffffffff", G_IO_ERROR_INVALID_DATA },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      // A new peer for each case, as one serves a single client and then its script is used up.
      scripted_peer peer (c.auth, "");
      g_unique<GError> error;
      wire_connection *connection = wire_connection_open ((peer.address () + c.address_suffix).c_str (), out_ptr (error));
      EXPECT_EQ (connection, nullptr);
      // Null is expected here; the free matters only if an opening succeeds against expectation,
      // so that the peer's thread is not left waiting on a live client.
      wire_connection_free (connection);
      EXPECT_TRUE (g_error_matches (error.get (), G_IO_ERROR, c.code)) << (error ? error->message : "no error");
    }
}

}  // namespace
