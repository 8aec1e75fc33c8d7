/* The bus-wide monitor: every message the bus routes (--all), or those
 * that match rules (--match), optionally narrowed to one name's owner and
 * one object path, as lines, JSON lines, a capture file and a summary. */
#pragma once

#include <gio/gio.h>

struct bus_monitor_options
{
  bool all = false;
  /* The --match rules, nullptr-terminated, or nullptr. */
  char **rules = nullptr;
  const char *dest = nullptr;        /* checked: a bus name, or nullptr */
  const char *object_path = nullptr; /* checked: an object path, or nullptr */
  bool json = false;
  gint64 limit = 0; /* 0: no limit */
  bool stats = false;
  const char *capture_path = nullptr; /* "-": standard output */
  bool quiet = false;
};

/* Monitors through a second connection to the endpoint of connection
 * (an ordinary one, for the calls made before monitoring starts) until
 * the limit is reached (success), or it is stopped (the process ends as
 * the stop request would end it), or the bus or the output goes away. */
bool monitor_whole_bus (GDBusConnection *connection, const bus_monitor_options &options);
