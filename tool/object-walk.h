/* A walk over a peer's object tree, depth first, an object before its
 * children: the recursive outline of introspect, the object-path lister
 * of completion and the tree command.
 *
 * What the walk prints is what a walk making one call at a time, in
 * output order, prints: each object is fetched (its introspection data,
 * and whatever further calls the client adds, such as property values)
 * when the output comes to it, a path is fetched only where it first
 * appears in the output, and the limits of depth and of objects count in
 * output order.  Only when it runs out of time does it end at a point that
 * depends on how fast the peer answered.
 *
 * For speed it fetches ahead of the output, several calls at once, the
 * objects that the output will most likely come to next, by path; the
 * output then takes what is there and asks for what is not.  What is held
 * ahead of the output is bounded in objects and in bytes, and a fetched
 * object's children stay as its data describes them until they come
 * within that look-ahead, so memory depends on the walk, not on the size
 * of the peer's tree.  Calls are timed as a walk one call at a time would
 * time them (reply-clock.h), and no more of them are outstanding at the
 * bus than the walk's limit, counting those given up on.
 *
 * Inside, the walk is two parts: the output cursor (walk-cursor.h), which
 * walks the tree in output order and decides what is printed, and the
 * prefetch scheduler (walk-scheduler.h), which fetches what the cursor
 * asks for and what it will most likely ask for next.
 *
 * The walk runs on the default main context of the one thread of the
 * tool.  It stops when the bus connection closes, when standard output
 * fails, or past its time budget. */
#pragma once

#include <cstdint>
#include <functional>
#include <gio/gio.h>
#include <string>
#include <utility>

#include "introspection-record.h"

class walk_scheduler;

enum class walk_state
{
  fetching, /* calls not answered yet */
  fetched,  /* everything is in */
  failed,   /* its data could not be had: error says why */
};

/* An object of the walk, as its client sees it. */
struct walk_object
{
  /* record.path is the object's path; record.node its data, once in. */
  introspection_record record;
  /* How many objects of the walk it is below: 0 for the first. */
  int level = 0;
  walk_state state = walk_state::fetching;
  /* failed: the line for standard error, and the same report for
   * programs (introspect_failure_message). */
  std::string error;
  std::string error_message;
};

/* What a child that the walk does not follow is, for its output. */
enum class walk_child_kind
{
  plain,          /* a child node like any other */
  outside_parent, /* an absolute path that its parent does not enclose */
  invalid_path,   /* its name makes no valid object path */
};

/* What the client makes of a child node of a fetched object. */
struct walk_child_plan
{
  /* The object path to fetch in its place, or empty when the child is
   * not an object of the walk. */
  std::string path;
  walk_child_kind kind = walk_child_kind::plain;
};

/* Why a child is printed as its parent's data describes it rather than as
 * an object of its own. */
enum class walk_skip
{
  not_an_object, /* the client's plan names no path */
  repeated,      /* its path came earlier in the output */
  depth_limit,   /* too deep to follow (the walk has said so once) */
  object_budget, /* the walk has fetched all the objects it may (said once) */
};

/* The planning half of a walk's client: which children are objects, and
 * what more to ask of an object.  The walk asks it for the objects it
 * fetches ahead too, in any order: it must not print, and plan_child must
 * give the same plan whenever it is asked. */
struct walk_planner
{
  virtual walk_child_plan plan_child (const walk_object &parent, const GDBusNodeInfo &child) = 0;
  /* The object's introspection data is in: add further calls with
   * walk_call. */
  virtual void introspected (walk_scheduler &, walk_object &) {}

protected:
  ~walk_planner () = default;
};

/* The output of a walk.  Every call comes in output order. */
struct walk_output
{
  /* An object that was fetched, or that failed (its error).  Returns
   * whether its children and closing follow. */
  virtual bool print_object (const walk_object &object) = 0;
  /* A child that is not printed as an object of its own. */
  virtual void print_child (const walk_object &parent, const GDBusNodeInfo &child,
                            const walk_child_plan &plan, walk_skip skip)
      = 0;
  /* After the last child of an object for which print_object returned
   * true. */
  virtual void print_closing (const walk_object &) {}
  /* A line for standard error, in its place among the output. */
  virtual void report (const char *line) = 0;
  /* The walk is about to wait for replies: what was printed should be
   * written out. */
  virtual void flush () {}

protected:
  ~walk_output () = default;
};

/* A client that plans and prints in one. */
struct walk_client : walk_planner, walk_output
{
protected:
  ~walk_client () = default;
};

/* One call of the walk, to the walk's destination. */
struct walk_call_request
{
  const char *object_path;
  const char *interface;
  const char *method;
  GVariant *parameters; /* owned by the walk; nullptr for none */
  const GVariantType *reply_type;
};

struct walk_transport;

enum walk_bus_error
{
  WALK_BUS_ERROR_NO_REPLY,
};
GQuark walk_bus_error_quark ();
#define WALK_BUS_ERROR (walk_bus_error_quark ())

/* How a call's outcome reaches the walk: the reply, or nullptr and the
 * error.  Called on the default main context, never from within send.
 * A NoReply error sent by the bus itself (its own reply time-out, not the
 * peer's answer) comes as WALK_BUS_ERROR_NO_REPLY, with the message GDBus
 * gives that error. */
using walk_reply_function = void (*) (void *call, GVariant *reply, const GError *error);

/* The walk's way to the peer, unless a test scripts it: sends one call
 * with no time-out of its own (the walk times its calls), and hands the
 * outcome to reply (call, …); a call whose cancellable is cancelled comes
 * back with G_IO_ERROR_CANCELLED.  now is a monotonic clock in
 * microseconds. */
struct walk_transport
{
  void (*send) (const walk_transport &transport, const walk_call_request &request,
                GCancellable *cancellable, walk_reply_function reply, void *call);
  gint64 (*now) (const walk_transport &transport);
  void *data;
  /* How many calls may be outstanding at once; 1 makes the walk the one
   * that makes one call at a time and fetches nothing ahead. */
  unsigned calls_in_flight;
};

struct walk_settings
{
  GDBusConnection *connection;
  const char *destination;
  walk_planner *planner;
  walk_output *output;
  /* How many objects the walk fetches at most. */
  int object_budget;
  /* How long the walk may take, in seconds, or 0 for no limit. */
  int time_budget_seconds = 0;
  /* nullptr: GIO's asynchronous calls on connection, up to the walk's
   * limit at once. */
  const walk_transport *transport = nullptr;
  /* The flags of those calls: NO_AUTO_START for a walk of a name that the
   * bus listed, whose owner may be gone by the time a call is sent. */
  GDBusCallFlags call_flags = G_DBUS_CALL_FLAGS_NONE;
};

struct walk_outcome
{
  /* Whether the first object was fetched and printed. */
  bool first_fetched = false;
  /* Whether the walk stopped because the bus connection closed. */
  bool connection_lost = false;
};

/* Walks from first_path, a valid object path, and returns when the walk
 * has been printed or has stopped. */
walk_outcome run_object_walk (const walk_settings &settings, const char *first_path);

/* What a further call gives back: the reply (nullptr on failure) or the
 * error. */
using walk_reply_handler
    = std::function<void (walk_scheduler &walk, walk_object &object, GVariant *reply, const GError *error)>;

/* From the planner's introspected() or a reply handler: one more call to
 * the object's path, with no call flags and the tool's time-out; the walk
 * takes parameters (floating or not).  The object is fetched once all its
 * calls are answered. */
void walk_call (walk_scheduler &walk, walk_object &object, const char *interface, const char *method,
                GVariant *parameters, const GVariantType *reply_type, walk_reply_handler handler);

/* The same, for a handler that gets the record the call was made for. */
template <typename Record>
void walk_call (walk_scheduler &walk, walk_object &object, const char *interface, const char *method,
                GVariant *parameters, const GVariantType *reply_type,
                void (*handler) (walk_scheduler &, walk_object &, GVariant *reply, const GError *error,
                                 const Record &record),
                Record record)
{
  walk_call (walk, object, interface, method, parameters, reply_type,
             [handler, record = std::move (record)] (walk_scheduler &w, walk_object &o, GVariant *reply,
                                                     const GError *error) { handler (w, o, reply, error, record); });
}
