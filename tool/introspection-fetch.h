/* The fetch step of introspect: every D-Bus call of the command, which
 * child objects a recursive outline descends into, and what is reported
 * on the way.  It hands plain records to a sink, which writes them out in
 * the order and at the places it is given. */
#pragma once

#include <gio/gio.h>
#include <string>

#include "introspection-record.h"

struct walk_transport;

struct introspect_request
{
  GDBusConnection *connection;
  const char *destination;
  bool recurse;
  bool only_properties;
  /* nullptr: the bus, through GIO. */
  const walk_transport *transport = nullptr;
};

/* Where an introspect run's results go, in output order: the outline. */
struct introspect_sink
{
  /* A fetched object at indent: its part above its children.  Returns
   * whether children and a closing follow. */
  virtual bool object (const introspection_record &record, unsigned indent) = 0;
  /* An object whose data could not be had: error is its line for
   * standard error, message the same report for programs. */
  virtual void failed (const std::string &path, const std::string &error, const std::string &message,
                       unsigned indent)
      = 0;
  /* A child shown as its parent's data describes it, with everything
   * nested inside it. */
  virtual void child_from_data (const GDBusNodeInfo &node, unsigned indent) = 0;
  /* The end of an object for which object() returned true. */
  virtual void closing (unsigned indent) = 0;
  /* A note line for standard output. */
  virtual void note (const char *text) = 0;
  /* A line for standard error, in its place: what was written before it
   * goes out first. */
  virtual void report (const char *line) = 0;
  /* Writes out what has been printed: the fetch is about to wait for the
   * bus. */
  virtual void flush () = 0;

protected:
  ~introspect_sink () = default;
};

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
