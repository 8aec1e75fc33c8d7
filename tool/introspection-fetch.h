/* The fetch step of introspect: every D-Bus call of the command, which
 * child objects a recursive outline descends into, and what is reported
 * on the way.  It hands plain records to a sink, which writes them out in
 * the order and at the places it is given. */
#pragma once

#include <gio/gio.h>
#include <string>

#include "introspection-record.h"
#include "object-walk.h"

struct introspect_request
{
  GDBusConnection *connection;
  const char *destination;
  bool recurse;
  bool only_properties;
  /* nullptr: the bus, through GIO. */
  const walk_transport *transport = nullptr;
};

/* Where an introspect run's results go, in output order: the outline or
 * the JSON lines.  A child handed to print_child is shown as its parent's
 * data describes it, except one of kind outside_parent, which is only a
 * note (outside_parent_note).  A failed object's report is its error. */
using introspect_sink = walk_output;

/* The note for a child whose absolute path its parent does not enclose. */
std::string outside_parent_note (const walk_object &parent, const GDBusNodeInfo &child);

/* Fetches the object at object_path (its introspection data, then the
 * current values of the properties of every interface that will be
 * printed: GetAll, or Get property by property when GetAll fails) and,
 * with recurse, the objects below it, and hands them to sink in output
 * order.  Returns whether the object at object_path was fetched and the
 * walk was not cut short by the connection closing. */
bool fetch_introspection (const introspect_request &request, const char *object_path,
                          introspect_sink &sink);

/* The object path that a child node named name stands for below the
 * object at parent_path (nullptr for none): name itself when it is an
 * object path, joined to parent_path when it is relative; empty when that
 * gives no object path (no name, an empty one, one that makes no valid
 * path). */
std::string child_object_path (const char *parent_path, const char *name);

/* The Introspect reply (s) of object_path, or nullptr after reporting the
 * failure on standard error. */
GVariant *fetch_introspection_xml (const introspect_request &request, const char *object_path);
