/* The objects that the test service exports.  Each area of the test suite
 * adds its objects in a file of its own with a static object_registration;
 * the service core dispatches every method call to the object whose path
 * matches and answers Introspect and the Properties calls from what the
 * object declares. */
#pragma once

#include <functional>
#include <gio/gio.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gutil.h"

/* One incoming method call, answered on the service's main thread. */
struct method_call
{
  GDBusConnection *connection;
  GDBusMessage *message;
  const char *path;
  const char *interface; /* may be nullptr */
  const char *member;
  GVariant *body;        /* never nullptr: the empty tuple when absent */

  void reply (GVariant *value) const;            /* floating or not; nullptr is () */
  void reply_error (const char *error_name, const char *text) const;
  /* Keeps the call to be answered later (reply_later), or never. */
  g_ref<GDBusMessage> keep () const { return share_ref (message); }
};

/* How the Properties interface of an object answers. */
enum class properties_mode
{
  normal,          /* GetAll and Get answer from the values */
  getall_fails,    /* GetAll answers an error; Get works */
  getall_wrong_type, /* GetAll answers (s); Get works */
  all_fail,        /* both answer errors */
  unknown_unanswered, /* a Get of a property it does not have is never answered */
};

struct test_object
{
  /* The object's path; with subtree set, every path that begins with it
   * (the path itself included) is served by this object. */
  std::string path;
  bool subtree = false;

  /* Introspection XML for a path.  An empty std::function means the object
   * answers Introspect with an error (it has no introspection data). */
  std::function<std::string (const std::string &path)> introspect;

  /* Property values: interface name -> property name -> GVariant text. */
  std::map<std::string, std::map<std::string, std::string>> properties;
  properties_mode properties_behaviour = properties_mode::normal;
  /* Set stores a value of the property's present type; otherwise every
   * Set is refused as read-only. */
  bool properties_writable = false;
  /* Interfaces whose GetAll answers an error while Get works. */
  std::set<std::string> getall_fails_for;

  /* When to answer a call (Introspect, the Properties calls and the
   * others alike): 0 at once, a positive number of milliseconds later, a
   * negative number never.  Unset: at once. */
  std::function<int (const method_call &call)> answer_delay_ms;
  /* Introspect is answered at once on GDBus's worker thread, for trees
   * too large to answer one main-loop turn at a time: introspect must
   * then be safe to call from that thread. */
  bool introspect_on_worker = false;

  /* Methods other than Introspect and the Properties methods.  Returns
   * false when the member is unknown (an UnknownMethod error is sent). */
  std::function<bool (const method_call &call)> handle;
};

/* Whether the service was started with "--serve NAME": objects that only
 * one suite wants (a root of its own, say) are made only when it asks. */
bool serves_optional (const char *name);

struct object_registration
{
  explicit object_registration (std::function<std::vector<test_object> ()> make);
};

/* Reads a file of introspection XML from the tests' object directory. */
std::string object_xml (const char *file_name);

/* An introspect function that always returns the given file's text. */
std::function<std::string (const std::string &)> xml_file (const char *file_name);

/* An object that answers Introspect with the text of a file. */
test_object xml_file_object (const char *path, const char *file_name);

/* An object that answers Introspect with the given text. */
test_object inline_xml_object (const char *path, std::string xml);

/* The common method behaviours, for objects that want them:
 *   Echo         replies with its body unchanged
 *   Describe     replies (s) with the body printed with type annotations
 *   Void         replies ()
 *   InvalidArgs  answers org.freedesktop.DBus.Error.InvalidArgs
 *   Fail         answers org.busquill.Error.Failed
 *   FailWith     answers the error named by its first argument (s), with
 *                its second (s) as the text
 *   NeverReply   never answers
 *   Sleep        answers () after the number of milliseconds in its first argument
 */
bool handle_common_methods (const method_call &call);
