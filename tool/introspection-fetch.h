/* The fetch step of introspect: every D-Bus call of the command, which
 * child objects a recursive outline descends into, and what is reported
 * on the way.  It hands plain records to the command, which prints them
 * in the order and at the places it is given. */
#pragma once

#include <gio/gio.h>

#include "introspection-record.h"

struct introspect_request
{
  GDBusConnection *connection;
  const char *destination;
  bool recurse;
  bool only_properties;
};

/* The pieces of the outline, in output order. */
struct outline_sink
{
  /* A fetched object at indent: prints its part above its children and
   * returns whether children and a closing line follow. */
  bool (*object) (void *data, const introspection_record &record, unsigned indent);
  /* A child shown as its parent's data describes it. */
  void (*child_from_data) (void *data, const GDBusNodeInfo *node, unsigned indent);
  /* The end of an object for which object() returned true. */
  void (*closing) (void *data, unsigned indent);
  /* A note line for standard output. */
  void (*note) (void *data, const char *text);
  /* Writes out what has been printed: before anything goes to standard
   * error, and whenever the fetch waits for the bus. */
  void (*flush) (void *data);
  void *data;
};

/* Fetches the object at object_path (its introspection data, then the
 * current values of the properties of every interface that will be
 * printed: GetAll, or Get property by property when GetAll fails) and,
 * with recurse, the objects below it, and hands them to sink as they are
 * ready.  Failures go to standard error at their place.  Returns whether
 * the object at object_path was fetched and the walk was not cut short by
 * the connection closing. */
bool fetch_introspection (const introspect_request &request, const char *object_path,
                          const outline_sink &sink);

/* The Introspect reply (s) of object_path, or nullptr after reporting the
 * failure on standard error. */
GVariant *fetch_introspection_xml (const introspect_request &request, const char *object_path);
