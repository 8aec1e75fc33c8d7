/* The limits that every walk over a peer's object tree shares. */
#include "walk-limits.h"

#include <glib.h>

int object_path_depth (const char *object_path)
{
  int depth = 0;
  for (const char *p = object_path; *p != '\0'; p++)
    if (*p == '/' && p[1] != '\0')
      depth++;
  return depth;
}

bool beyond_depth_limit (const char *child_path, int parent_level)
{
  return object_path_depth (child_path) > OBJECT_TREE_DEPTH_LIMIT
         || parent_level + 1 > OBJECT_TREE_DEPTH_LIMIT;
}

void report_object_tree_depth_limit (const char *object_path)
{
  static bool reported = false;
  if (reported)
    return;
  reported = true;
  g_printerr ("Warning: not descending below %s: the object tree is deeper than %d levels\n",
              object_path, OBJECT_TREE_DEPTH_LIMIT);
}

namespace {

bool budget_reported = false;

}  // namespace

void report_object_budget_reached (int budget)
{
  if (budget_reported)
    return;
  budget_reported = true;
  g_printerr ("Warning: not fetching more than %d objects: the object tree is larger\n", budget);
}

void report_time_budget_reached (int seconds)
{
  if (budget_reported)
    return;
  budget_reported = true;
  g_printerr ("Warning: stopped fetching objects after %d seconds\n", seconds);
}
