/* The walks over an object tree against a scripted peer: the order and
 * timing of every reply is the test's, and so is the clock.  Whatever the
 * order, the output (both streams, interleaved) is the one the walk
 * prints when it makes one call at a time; calls are timed as such a walk
 * would time them; the bus's limit on pending replies is never reached;
 * what is fetched ahead stays bounded. */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "completion.h"
#include "gutil.h"
#include "introspection-fetch.h"
#include "object-walk.h"
#include "outline-writer.h"

namespace {

/* One object of a scripted tree. */
struct canned_object
{
  std::string xml;
  /* interface → property → value in GVariant text. */
  std::map<std::string, std::map<std::string, std::string>> properties;
  /* Interfaces whose GetAll fails, so that Get is used. */
  std::set<std::string> getall_fails;
  /* Introspect is never answered. */
  bool stalled = false;
};

using canned_tree = std::map<std::string, canned_object>;

/* Which call the peer answers next. */
enum class reply_order
{
  first_come, /* in the order they came */
  reversed,   /* the last one first */
  random,     /* any, by a seeded generator */
  late_path,  /* as they came, but those of one path only when nothing else waits */
};

struct script
{
  reply_order order = reply_order::first_come;
  unsigned seed = 0;
  std::string late_path;
  /* What each reply costs the peer, in microseconds of the test's clock:
   * a peer that answers one call at a time. */
  gint64 answer_us = 1000;
  /* How many replies the bus lets a connection wait for, as the system
   * bus: a call beyond gets LimitsExceeded.  A call counts until it is
   * answered or the bus's reply time-out (25 s) has passed. */
  std::size_t bus_pending_limit = 128;
  /* How long the bus waits for a reply before it ends the call with its
   * own NoReply error, as dbus-daemon's reply_timeout; 0: never, as
   * dbus-broker. */
  gint64 bus_reply_timeout_us = 0;
};

/* The peer and the bus in one, driven from an idle source of the main
 * context: each time the walk waits, one call is answered, or, when only
 * calls that never get an answer are left, the clock moves on. */
class scripted_peer
{
public:
  scripted_peer (const canned_tree &tree, const script &plan) : tree_ (tree), plan_ (plan), random_ (plan.seed) {}
  ~scripted_peer ()
  {
    if (idle_ != 0)
      g_source_remove (idle_);
  }

  walk_transport transport (unsigned calls_in_flight)
  {
    return { send, now, this, calls_in_flight };
  }

  /* Every call sent, by path and method, in order. */
  std::vector<std::string> sent;
  /* The most calls the bus counted for the walk at once. */
  std::size_t most_pending_at_bus = 0;
  /* When each was sent. */
  std::vector<gint64> sent_at;

private:
  struct pending
  {
    std::string path, interface, method;
    g_ref<GVariant> parameters;
    GCancellable *cancellable;
    walk_reply_function reply;
    void *call;
    gint64 sent_at;
    /* Refused by the bus: more replies pending than it allows. */
    bool over_limit = false;
  };

  static void send (const walk_transport &transport, const walk_call_request &request,
                    GCancellable *cancellable, walk_reply_function reply, void *call)
  {
    scripted_peer &peer = *static_cast<scripted_peer *> (transport.data);
    peer.sent.push_back (std::string (request.method) + " " + request.object_path);
    peer.sent_at.push_back (peer.clock_);
    std::size_t pending = peer.pending_at_bus ();
    bool over_limit = pending >= peer.plan_.bus_pending_limit;
    peer.most_pending_at_bus = std::max (peer.most_pending_at_bus, pending + 1);
    peer.queue_.push_back ({ request.object_path, request.interface, request.method,
                             share_ref (request.parameters), cancellable, reply, call, peer.clock_,
                             over_limit });
    if (peer.idle_ == 0)
      peer.idle_ = g_idle_add (on_idle, &peer);
  }

  static gint64 now (const walk_transport &transport)
  {
    return static_cast<scripted_peer *> (transport.data)->clock_;
  }

  /* Calls the bus still counts for the connection. */
  std::size_t pending_at_bus () const
  {
    std::size_t n = 0;
    for (const pending &call : queue_)
      if (!call.over_limit && call.sent_at + 25 * G_TIME_SPAN_SECOND > clock_)
        n++;
    return n;
  }

  static gboolean on_idle (gpointer data)
  {
    scripted_peer &peer = *static_cast<scripted_peer *> (data);
    peer.step ();
    if (peer.queue_.empty ())
      {
        peer.idle_ = 0;
        return G_SOURCE_REMOVE;
      }
    return G_SOURCE_CONTINUE;
  }

  void step ()
  {
    /* Cancelled calls come back at once, as GIO's do. */
    for (auto call = queue_.begin (); call != queue_.end ();)
      if (g_cancellable_is_cancelled (call->cancellable))
        {
          pending cancelled = std::move (*call);
          call = queue_.erase (call);
          g_unique<GError> error (g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled"));
          cancelled.reply (cancelled.call, nullptr, error.get ());
        }
      else
        ++call;
    if (queue_.empty ())
      return;
    if (bus_ends_a_call ())
      return;

    std::vector<std::size_t> answerable;
    for (std::size_t i = 0; i < queue_.size (); i++)
      if (!never_answered (queue_[i]))
        answerable.push_back (i);
    if (answerable.empty ())
      {
        clock_ += 100 * G_TIME_SPAN_MILLISECOND;
        return;
      }
    std::size_t chosen = answerable.front ();
    switch (plan_.order)
      {
      case reply_order::first_come:
        break;
      case reply_order::reversed:
        chosen = answerable.back ();
        break;
      case reply_order::random:
        chosen = answerable[std::uniform_int_distribution<std::size_t> (0, answerable.size () - 1) (random_)];
        break;
      case reply_order::late_path:
        for (std::size_t i : answerable)
          if (queue_[i].path != plan_.late_path)
            {
              chosen = i;
              break;
            }
        break;
      }
    pending call = std::move (queue_[chosen]);
    queue_.erase (queue_.begin () + (std::ptrdiff_t) chosen);
    clock_ += plan_.answer_us;
    answer (call);
  }

  /* The bus's reply time-out: the oldest call past it gets the bus's
   * NoReply. */
  bool bus_ends_a_call ()
  {
    if (plan_.bus_reply_timeout_us == 0)
      return false;
    for (auto call = queue_.begin (); call != queue_.end (); ++call)
      if (!call->over_limit && call->sent_at + plan_.bus_reply_timeout_us <= clock_)
        {
          pending ended = std::move (*call);
          queue_.erase (call);
          g_unique<GError> error (g_error_new_literal (
              WALK_BUS_ERROR, WALK_BUS_ERROR_NO_REPLY,
              "GDBus.Error:org.freedesktop.DBus.Error.NoReply: Message did not receive a reply (timeout by message bus)"));
          ended.reply (ended.call, nullptr, error.get ());
          return true;
        }
    return false;
  }

  bool never_answered (const pending &call) const
  {
    auto object = tree_.find (call.path);
    return !call.over_limit && object != tree_.end () && object->second.stalled
           && call.method == "Introspect";
  }

  void answer (const pending &call)
  {
    g_unique<GError> error;
    g_ref<GVariant> reply = adopt_ref (reply_to (call, out_ptr (error)));
    call.reply (call.call, reply.get (), error.get ());
  }

  GVariant *reply_to (const pending &call, GError **error)
  {
    if (call.over_limit)
      {
        g_set_error_literal (error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                             "The maximum number of pending replies per connection has been reached");
        return nullptr;
      }
    auto object = tree_.find (call.path);
    if (object == tree_.end ())
      {
        g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "No such object %s", call.path.c_str ());
        return nullptr;
      }
    const canned_object &canned = object->second;
    if (call.method == "Introspect")
      return g_variant_new ("(s)", canned.xml.c_str ());
    const char *interface = nullptr;
    const char *property = nullptr;
    if (call.method == "GetAll")
      g_variant_get (call.parameters.get (), "(&s)", &interface);
    else
      g_variant_get (call.parameters.get (), "(&s&s)", &interface, &property);
    auto values = canned.properties.find (interface);
    if (values == canned.properties.end () || (property == nullptr && canned.getall_fails.count (interface) != 0))
      {
        g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No %s here", call.method.c_str ());
        return nullptr;
      }
    if (property != nullptr)
      {
        auto value = values->second.find (property);
        if (value == values->second.end ())
          {
            g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
            return nullptr;
          }
        return g_variant_new ("(v)", g_variant_parse (nullptr, value->second.c_str (), nullptr, nullptr, nullptr));
      }
    GVariantBuilder builder;
    g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
    for (const auto &[name, text] : values->second)
      g_variant_builder_add (&builder, "{sv}", name.c_str (),
                             g_variant_parse (nullptr, text.c_str (), nullptr, nullptr, nullptr));
    return g_variant_new ("(a{sv})", &builder);
  }

  const canned_tree &tree_;
  script plan_;
  std::mt19937 random_;
  gint64 clock_ = 1000 * G_TIME_SPAN_SECOND;
  std::vector<pending> queue_;
  guint idle_ = 0;
};

/* What the walk printed on both streams, in order: a segment per change
 * of stream, "1 " or "2 " first. */
std::vector<std::string> *transcript = nullptr;

void capture (int stream, const char *text)
{
  std::string tag = stream == 1 ? "1 " : "2 ";
  if (!transcript->empty () && transcript->back ().compare (0, 2, tag) == 0)
    transcript->back () += text;
  else
    transcript->push_back (tag + text);
}

struct walked
{
  std::vector<std::string> output;
  bool succeeded = false;
  std::vector<std::string> sent;
  std::vector<gint64> sent_at;
  std::size_t most_pending_at_bus = 0;
};

enum class walker
{
  outline,
  paths,
};

walked walk (walker kind, const canned_tree &tree, const std::string &from, const script &plan,
             unsigned calls_in_flight)
{
  scripted_peer peer (tree, plan);
  walk_transport transport = peer.transport (calls_in_flight);
  walked w;
  transcript = &w.output;
  GPrintFunc old_print = g_set_print_handler ([] (const char *text) { capture (1, text); });
  GPrintFunc old_printerr = g_set_printerr_handler ([] (const char *text) { capture (2, text); });
  if (kind == walker::outline)
    {
      introspect_request request{ nullptr, "org.busquill.Scripted", true, false, &transport };
      outline_writer writer{ outline_options{} };
      w.succeeded = fetch_introspection (request, from.c_str (), writer);
    }
  else
    {
      list_object_path_candidates (nullptr, "org.busquill.Scripted", from.c_str (), &transport);
      w.succeeded = true;
    }
  g_set_print_handler (old_print);
  g_set_printerr_handler (old_printerr);
  transcript = nullptr;
  w.sent = peer.sent;
  w.sent_at = peer.sent_at;
  w.most_pending_at_bus = peer.most_pending_at_bus;
  return w;
}

/* The walk one call at a time, answered in order. */
walked reference (walker kind, const canned_tree &tree, const std::string &from)
{
  return walk (kind, tree, from, script{}, 1);
}

std::string joined (const std::vector<std::string> &lines)
{
  std::string text;
  for (const std::string &line : lines)
    text += line + "\n--\n";
  return text;
}

canned_object object_with (const std::string &children, const std::string &path)
{
  canned_object object;
  object.xml = "<node><interface name='org.busquill.Item'><property name='Name' type='s' access='read'/>"
               "</interface>" + children + "</node>";
  object.properties["org.busquill.Item"]["Name"] = "'" + path + "'";
  return object;
}

/* The tree of the fault: /ab/z is met first under /a, by its absolute
 * path, and then again under /ab. */
canned_tree cross_linked ()
{
  canned_tree tree;
  tree["/"] = object_with ("<node name='a'/><node name='ab'/>", "/");
  tree["/a"] = object_with ("<node name='/ab/z'/>", "/a");
  tree["/ab"] = object_with ("<node name='z'/>", "/ab");
  tree["/ab/z"] = object_with ("<node name='deeper'/>", "/ab/z");
  tree["/ab/z/deeper"] = object_with ("", "/ab/z/deeper");
  return tree;
}

/* About 60 objects below "/", with children named by relative and by
 * absolute paths that reach objects elsewhere in the tree (each enclosed
 * by its parent's path as text), names repeated, children that do not
 * exist, and interfaces whose GetAll fails. */
canned_tree random_tree (unsigned seed)
{
  std::mt19937 random (seed);
  std::vector<std::string> paths{ "/" };
  std::map<std::string, std::vector<std::string>> children;
  for (int i = 1; i < 60; i++)
    {
      const std::string parent = paths[std::uniform_int_distribution<std::size_t> (0, paths.size () - 1) (random)];
      std::string name = std::string (1, (char) ('a' + random () % 4)) + std::to_string (random () % 3);
      std::string path = parent == "/" ? "/" + name : parent + "/" + name;
      if (std::find (paths.begin (), paths.end (), path) != paths.end ())
        continue;
      paths.push_back (path);
      children[parent].push_back ("<node name='" + name + "'/>");
    }
  canned_tree tree;
  for (const std::string &path : paths)
    {
      std::vector<std::string> &nodes = children[path];
      /* Links to other objects whose paths begin with this one's. */
      for (const std::string &other : paths)
        if (other != path && g_str_has_prefix (other.c_str (), path.c_str ()) && random () % 6 == 0)
          nodes.insert (nodes.begin () + (std::ptrdiff_t) (random () % (nodes.size () + 1)),
                        "<node name='" + other + "'/>");
      if (!nodes.empty () && random () % 5 == 0)
        nodes.push_back (nodes.front ());
      if (random () % 8 == 0)
        nodes.push_back ("<node name='missing'/>");
      std::string xml;
      for (const std::string &node : nodes)
        xml += node;
      canned_object object = object_with (xml, path);
      if (random () % 4 == 0)
        object.getall_fails.insert ("org.busquill.Item");
      tree[path] = object;
    }
  return tree;
}

struct order_case
{
  const char *name;
  canned_tree (*tree) ();
  script plan;
  /* Objects time out: the lister's time budget (10 s) may cut its walk
   * at a point that depends on the pace, so only the outline is
   * compared. */
  bool outline_only = false;
};

canned_tree tree_seeded_1 () { return random_tree (1); }
canned_tree tree_seeded_2 () { return random_tree (2); }
canned_tree tree_seeded_3 () { return random_tree (3); }

canned_tree with_stalled_object ()
{
  canned_tree tree = random_tree (4);
  for (auto &[path, object] : tree)
    if (path.size () > 3 && path.back () == '1')
      object.stalled = true;
  return tree;
}

script order (reply_order order, unsigned seed = 0, const char *late = "")
{
  script plan;
  plan.order = order;
  plan.seed = seed;
  plan.late_path = late;
  return plan;
}

const order_case order_cases[] = {
  { "cross-linked, in order", cross_linked, order (reply_order::first_come) },
  { "cross-linked, /a late", cross_linked, order (reply_order::late_path, 0, "/a") },
  { "cross-linked, reversed", cross_linked, order (reply_order::reversed) },
  { "seeded tree 1, reversed", tree_seeded_1, order (reply_order::reversed) },
  { "seeded tree 1, random", tree_seeded_1, order (reply_order::random, 11) },
  { "seeded tree 2, random", tree_seeded_2, order (reply_order::random, 12) },
  { "seeded tree 2, random again", tree_seeded_2, order (reply_order::random, 13) },
  { "seeded tree 3, random", tree_seeded_3, order (reply_order::random, 14) },
  { "seeded tree 3, first come", tree_seeded_3, order (reply_order::first_come) },
  { "stalled objects, random", with_stalled_object, order (reply_order::random, 15), true },
  { "stalled objects, reversed", with_stalled_object, order (reply_order::reversed), true },
};

TEST (WalkOrders, TheOutputIsTheOneOfAWalkOneCallAtATime)
{
  for (const order_case &c : order_cases)
    for (walker kind : { walker::outline, walker::paths })
      {
        if (kind == walker::paths && c.outline_only)
          continue;
        canned_tree tree = c.tree ();
        walked expected = reference (kind, tree, "/");
        walked actual = walk (kind, tree, "/", c.plan, 16);
        EXPECT_EQ (joined (actual.output), joined (expected.output))
            << c.name << (kind == walker::outline ? ", outline" : ", paths");
        EXPECT_EQ (actual.succeeded, expected.succeeded) << c.name;
      }
}

TEST (WalkOrders, APathIsFetchedWhereItFirstAppearsInTheOutput)
{
  /* Against the reply order: /a answers last, yet /ab/z is the object
   * printed below /a, and below /ab it is shown from /ab's data. */
  walked w = walk (walker::outline, cross_linked (), "/", order (reply_order::late_path, 0, "/a"), 16);
  std::string out = w.output.empty () ? "" : w.output.front ();
  std::size_t under_a = out.find ("  node /a {");
  std::size_t fetched = out.find ("    node /ab/z {\n      interface org.busquill.Item");
  std::size_t under_ab = out.find ("  node /ab {");
  std::size_t from_data = out.find ("    node z {\n    };\n");
  ASSERT_EQ (w.output.size (), 1u) << joined (w.output);
  EXPECT_LT (under_a, fetched) << out;
  EXPECT_LT (fetched, under_ab) << out;
  EXPECT_LT (under_ab, from_data) << out;
  EXPECT_NE (out.find ("      node /ab/z/deeper {\n        interface"), std::string::npos) << out;
}

/* "/" with eight children, each with one property. */
canned_tree eight_children ()
{
  std::string children;
  canned_tree tree;
  for (int i = 0; i < 8; i++)
    {
      std::string name = "c" + std::to_string (i);
      children += "<node name='" + name + "'/>";
      tree["/" + name] = object_with ("", "/" + name);
    }
  tree["/"] = object_with (children, "/");
  return tree;
}

TEST (WalkOrders, APeerThatAnswersInTurnSlowlyCausesNoTimeOut)
{
  /* Each call takes the peer 0.4 s, one after the other: a call that
   * waits behind the walk's own others is not timed meanwhile. */
  script serial;
  serial.answer_us = 400 * G_TIME_SPAN_MILLISECOND;
  for (walker kind : { walker::outline, walker::paths })
    {
      walked expected = walk (kind, eight_children (), "/", serial, 1);
      walked actual = walk (kind, eight_children (), "/", serial, 16);
      EXPECT_EQ (joined (actual.output), joined (expected.output));
      EXPECT_EQ (joined (actual.output).find ("Timeout"), std::string::npos) << joined (actual.output);
      EXPECT_TRUE (actual.succeeded);
    }

  /* Slower than the time-out per call: each runs out, as one at a time. */
  serial.answer_us = 3500 * G_TIME_SPAN_MILLISECOND;
  walked expected = walk (walker::outline, eight_children (), "/", serial, 1);
  walked actual = walk (walker::outline, eight_children (), "/", serial, 16);
  EXPECT_EQ (joined (actual.output), joined (expected.output));
}

TEST (WalkOrders, TheBusEndingCallsSentAheadChangesNothing)
{
  /* Twelve children that never answer, then one that does: one call at a
   * time, each runs out after 3 s, long before the bus would end it.  The
   * walk sends them together, so the bus ends the later ones before their
   * turn; they go out again when it comes, and the output is the same. */
  canned_tree tree;
  std::string children;
  for (int i = 0; i < 12; i++)
    {
      const std::string name = "s" + std::to_string (i);
      children += "<node name='" + name + "'/>";
      tree["/" + name].xml = "<node/>";
      tree["/" + name].stalled = true;
    }
  tree["/"].xml = "<node><interface name='org.busquill.Root'/>" + children + "<node name='last'/></node>";
  tree["/last"].xml = "<node><interface name='org.busquill.Last'/></node>";
  /* (Path completion stops after 10 s, at a point that depends on the
   * pace: only the outline is compared.) */
  for (gint64 bus_timeout_s : { 25, 5 })
    {
      script plan;
      plan.bus_reply_timeout_us = bus_timeout_s * G_TIME_SPAN_SECOND;
      walked expected = walk (walker::outline, tree, "/", plan, 1);
      walked actual = walk (walker::outline, tree, "/", plan, 16);
      EXPECT_EQ (joined (actual.output), joined (expected.output)) << bus_timeout_s << " s";
      EXPECT_EQ (joined (expected.output).find ("NoReply"), std::string::npos) << joined (expected.output);
      EXPECT_NE (joined (expected.output).find ("interface org.busquill.Last"), std::string::npos);
    }
}

/* 600 leaves below "/"; with stalled, the odd ones never answer. */
canned_tree leaves (bool stalled)
{
  canned_tree tree;
  std::string children;
  for (int i = 0; i < 600; i++)
    {
      std::string name = "n" + std::to_string (i);
      children += "<node name='" + name + "'/>";
      canned_object leaf;
      leaf.xml = "<node><interface name='org.busquill.Leaf'/></node>";
      leaf.stalled = stalled && i % 2 == 1;
      tree["/" + name] = leaf;
    }
  tree["/"].xml = "<node>" + children + "</node>";
  return tree;
}

TEST (WalkOrders, ObjectsThatNeverAnswerLeaveTheOthersToAnswer)
{
  /* Calls given up on still count at the bus until its reply time-out:
   * with stalled objects the walk keeps no more calls pending there than
   * when every object answers, and the bus (with the system bus's limit
   * of 128) never refuses one. */
  canned_tree tree = leaves (true);
  walked answering = walk (walker::outline, leaves (false), "/", order (reply_order::random, 3), 16);
  walked expected = reference (walker::outline, tree, "/");
  walked actual = walk (walker::outline, tree, "/", order (reply_order::random, 3), 16);
  EXPECT_EQ (joined (actual.output), joined (expected.output));
  EXPECT_EQ (joined (actual.output).find ("LimitsExceeded"), std::string::npos);
  EXPECT_EQ (joined (actual.output).find ("maximum number of pending replies"), std::string::npos);
  EXPECT_LE (actual.most_pending_at_bus, answering.most_pending_at_bus);
  EXPECT_GT (answering.most_pending_at_bus, 1u);
}

/* A root whose first child never answers, followed by count siblings,
 * each with an annotation of annotation_bytes. */
canned_tree stalled_before (int count, std::size_t annotation_bytes)
{
  canned_tree tree;
  std::string children = "<node name='stalled'/>";
  tree["/stalled"].stalled = true;
  const std::string big (annotation_bytes, 'x');
  for (int i = 0; i < count; i++)
    {
      std::string name = "n" + std::to_string (i);
      children += "<node name='" + name + "'/>";
      tree["/" + name].xml = "<node><annotation name='org.busquill.Big' value='" + big + "'/></node>";
    }
  tree["/"].xml = "<node>" + children + "</node>";
  return tree;
}

/* How many calls the walk sent while the first one it sent for path
 * waited, before that one ran out. */
std::size_t sent_while_waiting (const walked &w, const std::string &path)
{
  std::size_t first = std::find (w.sent.begin (), w.sent.end (), "Introspect " + path) - w.sent.begin ();
  std::size_t n = 0;
  for (std::size_t i = first + 1; i < w.sent.size (); i++)
    if (w.sent_at[i] < w.sent_at[first] + 3 * G_TIME_SPAN_SECOND)
      n++;
  return n;
}

TEST (WalkOrders, WhatIsFetchedAheadOfTheOutputIsBounded)
{
  /* While the output waits for the stalled object, the walk fetches what
   * follows, but not the whole tree behind it; fewer objects of large
   * data than of small. */
  walked small = walk (walker::outline, stalled_before (5000, 16), "/", script{}, 16);
  walked large = walk (walker::outline, stalled_before (300, 256 * 1024), "/", script{}, 16);
  std::size_t small_ahead = sent_while_waiting (small, "/stalled");
  std::size_t large_ahead = sent_while_waiting (large, "/stalled");
  EXPECT_GT (small_ahead, 16u) << "nothing was fetched ahead";
  EXPECT_LT (small_ahead, 5000u / 4) << "the whole tree was fetched ahead";
  EXPECT_LT (large_ahead * 4, small_ahead) << "what is fetched ahead is not bounded in bytes";
  /* Both end whole, in order. */
  EXPECT_EQ (joined (small.output), joined (reference (walker::outline, stalled_before (5000, 16), "/").output));
  EXPECT_EQ (joined (large.output), joined (reference (walker::outline, stalled_before (300, 256 * 1024), "/").output));
}

/* A client that prints the paths of a lister and ends the walk below
 * chosen objects: print_object returns false for them although they were
 * fetched and have children fetched ahead. */
class cutting_client final : public walk_client
{
public:
  explicit cutting_client (std::set<std::string> cut) : cut_ (std::move (cut)) {}
  std::string out;

  walk_child_plan plan_child (const walk_object &parent, const GDBusNodeInfo &child) override
  {
    walk_child_plan plan;
    if (child.path != nullptr)
      plan.path = parent.record.path == "/" ? "/" + std::string (child.path) : parent.record.path + "/" + child.path;
    return plan;
  }
  bool print_object (const walk_object &object) override
  {
    out += object.record.path + (object.state == walk_state::fetched ? "\n" : " failed\n");
    return cut_.count (object.record.path) == 0 && object.state == walk_state::fetched;
  }
  void print_child (const walk_object &, const GDBusNodeInfo &, const walk_child_plan &, walk_skip) override {}
  void print_closing (const walk_object &object) override { out += "end " + object.record.path + "\n"; }
  void report (const char *line) override { out += line; }

private:
  std::set<std::string> cut_;
};

TEST (WalkOrders, AnObjectWhoseChildrenAreNotPrintedTakesThemAlong)
{
  canned_tree tree = random_tree (5);
  std::set<std::string> cut;
  for (const auto &[path, object] : tree)
    if (path.size () == 3)
      cut.insert (path);
  auto run = [&] (const script &plan, unsigned in_flight) {
    scripted_peer peer (tree, plan);
    walk_transport transport = peer.transport (in_flight);
    cutting_client client (cut);
    walk_settings settings{ nullptr, "org.busquill.Scripted", &client, &client, 1000 };
    settings.transport = &transport;
    run_object_walk (settings, "/");
    return client.out;
  };
  std::string expected = run (script{}, 1);
  EXPECT_EQ (run (order (reply_order::reversed), 16), expected);
  EXPECT_EQ (run (order (reply_order::random, 7), 16), expected);
}

TEST (WalkOrders, TheObjectBudgetCountsInOutputOrder)
{
  /* A budget smaller than the tree: the same objects are fetched and the
   * same are shown from their parents' data, whatever the order. */
  canned_tree tree = random_tree (6);
  auto run = [&] (const script &plan, unsigned in_flight) {
    scripted_peer peer (tree, plan);
    walk_transport transport = peer.transport (in_flight);
    cutting_client client ({});
    walk_settings settings{ nullptr, "org.busquill.Scripted", &client, &client, 20 };
    settings.transport = &transport;
    run_object_walk (settings, "/");
    return client.out;
  };
  std::string expected = run (script{}, 1);
  EXPECT_NE (expected.find ("Warning: not fetching more than 20 objects"), std::string::npos) << expected;
  EXPECT_EQ (run (order (reply_order::reversed), 16), expected);
  EXPECT_EQ (run (order (reply_order::random, 8), 16), expected);
}

}  // namespace
