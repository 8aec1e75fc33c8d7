/* A walk over a peer's object tree, depth first, an object before its
 * children: the recursive outline of introspect and the object-path
 * lister of completion.
 *
 * Each object is asked for its introspection data (and whatever further
 * calls the walk's client adds, such as property values) with GIO's
 * asynchronous calls on the default main context, several at once, while
 * what is ready is printed in order: an object is printed as soon as it
 * and everything before it in the output are fetched.  The single thread
 * of the tool does all of it; the bus calls are the same as a walk one
 * call at a time would make, only their order on the wire changes.
 *
 * The client decides which children of an object are fetched and prints
 * everything; the walk keeps the order, the calls in flight and the memory
 * bounded, fetches each path at most once, and stops when the bus
 * connection closes, when standard output fails, or past its budgets. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <gio/gio.h>
#include <memory>
#include <string>
#include <vector>

#include "introspection-record.h"

struct object_walk;
struct walk_object;

/* Why objects that were to be fetched were not. */
enum class walk_stop
{
  none,
  object_budget,   /* the walk had fetched as many objects as it may */
  time_budget,     /* the walk ran out of time */
  connection_lost, /* the bus connection closed */
  output_failed,   /* standard output cannot be written any more */
};

/* A child node of a fetched object, in the order of the parent's data. */
struct walk_child
{
  /* The child as the parent's data describes it. */
  const GDBusNodeInfo *node = nullptr;
  /* What the client makes of it, in its own terms. */
  int disposition = 0;
  /* The client's text for it: the path to fetch, a note, … */
  std::string text;
  /* The object fetched in its place (see walk_fetch_child), or nullptr. */
  std::unique_ptr<walk_object> object;
};

enum class walk_state
{
  waiting,     /* known, not asked yet */
  fetching,    /* calls in flight */
  fetched,     /* everything is in */
  failed,      /* its data could not be had: error says why */
  not_fetched, /* given up: not_fetched_because says why */
};

struct walk_object
{
  introspection_record record;
  walk_state state = walk_state::waiting;
  walk_stop not_fetched_because = walk_stop::none;
  /* failed: the line for standard error. */
  std::string error;
  /* Filled by the client once the data is in. */
  std::vector<walk_child> children;
  /* How many objects of the walk it is below: 0 for the first. */
  int level = 0;

  /* The walk's own: the object above it, where it stands in the output
   * (its child indices from the first object; output order is their
   * lexicographic order), its calls not answered yet, the calls in flight
   * for it and every object below it, and whether it counts as fetched
   * ahead of the printer. */
  walk_object *parent = nullptr;
  std::vector<std::uint32_t> position;
  unsigned calls_pending = 0;
  unsigned subtree_in_flight = 0;
  bool held = false;
};

struct walk_client
{
  /* The object's introspection data is in (object.record.node): fill
   * object.children, mark those to fetch with walk_fetch_child, and add
   * further calls with walk_call. */
  void (*introspected) (object_walk &walk, walk_object &object);
  /* In output order: an object that was fetched, or that failed (its
   * error).  Returns whether its children and closing follow. */
  bool (*print_object) (object_walk &walk, const walk_object &object);
  /* A child that is not printed as an object of its own: without an
   * object, or with one that was not fetched. */
  void (*print_child) (object_walk &walk, const walk_object &parent, const walk_child &child);
  /* After the last child of an object for which print_object returned
   * true. */
  void (*print_closing) (object_walk &walk, const walk_object &object);
  /* The walk is about to wait for replies: what was printed should be
   * written out. */
  void (*flush) (object_walk &walk);
};

struct walk_settings
{
  GDBusConnection *connection;
  const char *destination;
  const walk_client *client;
  void *client_data;
  /* How many objects the walk fetches at most. */
  int object_budget;
  /* How long the walk may take, in seconds, or 0 for no limit. */
  int time_budget_seconds = 0;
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

/* The client_data of the walk's settings. */
void *walk_client_data (object_walk &walk);

/* From the client's introspected(): fetch parent.children[index] at path
 * (a valid object path).  Returns false, fetching nothing, when the walk
 * has fetched or is to fetch that path already. */
bool walk_fetch_child (object_walk &walk, walk_object &parent, std::size_t index,
                       const std::string &path);

/* What a further call gives back: the reply (nullptr on failure) or the
 * error, and the two numbers given to walk_call. */
using walk_reply_handler = void (*) (object_walk &walk, walk_object &object, GVariant *reply,
                                     const GError *error, unsigned first, unsigned second);

/* From the client's introspected() or a reply handler: one more call to
 * object's path on the walk's destination, with no call flags and the
 * tool's time-out.  The object is fetched once all its calls are
 * answered. */
void walk_call (object_walk &walk, walk_object &object, const char *interface, const char *method,
                GVariant *parameters, const GVariantType *reply_type, walk_reply_handler handler,
                unsigned first, unsigned second);
