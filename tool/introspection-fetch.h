/* The fetch step of introspect: every D-Bus call of the command, which
 * child objects a recursive outline descends into, and what is reported
 * on the way.  It hands plain records to the printer. */
#pragma once

#include <gio/gio.h>
#include <string>
#include <vector>

#include "introspection-record.h"

struct introspect_request
{
  GDBusConnection *connection;
  const char *destination;
  bool recurse;
  bool only_properties;
};

/* Asks the destination for object_path's introspection data and the
 * current values of the properties of each interface that will be printed
 * (GetAll, or Get property by property when GetAll fails).  Returns false
 * after reporting on standard error that the data could not be had. */
bool fetch_introspection_record (const introspect_request &request, const char *object_path,
                                 introspection_record &record);

/* What becomes of a child node of a fetched object in the outline. */
enum class child_disposition
{
  from_data,         /* shown as the parent's data describes it */
  fetched,           /* fetched and printed as an object of its own */
  outside_parent,    /* an absolute path outside the parent: note on stdout */
  below_depth_limit, /* too deep to follow: the depth note, then from_data */
};

struct child_plan
{
  /* The child as the parent's data describes it; nullptr for the one plan
   * of a parent too deep to have its children shown at all. */
  const GDBusNodeInfo *node;
  child_disposition disposition;
  /* fetched: the child's object path; outside_parent: the note line to
   * print; below_depth_limit: the path below which the walk stops (text
   * from the peer). */
  std::string text;
};

/* The fate of each child of parent, in order.  fetched_depth is the number
 * of fetched objects the parent is nested in, itself included. */
std::vector<child_plan> plan_children (const introspect_request &request,
                                       const introspection_record &parent, int fetched_depth);
