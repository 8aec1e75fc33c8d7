/* The limits that every walk over a peer's object tree shares. */
#include "walk-limits.h"

#include <glib.h>

#include "gutil.h"

// Measures object paths against the shared depth limit and words the warnings for each limit; it
// keeps no state, so printing a warning once is up to the caller.
int object_path_depth (const char *object_path)
{
  int depth = 0;
  // A slash that ends the path adds nothing, which is why "/" gives 0.
  for (const char *p = object_path; *p != '\0'; p++)
    if (*p == '/' && p[1] != '\0')
      depth++;
  return depth;
}

bool beyond_depth_limit (const char *child_path, int parent_level)
{
  // A parent at level 63 may still have a child; at 64 even a short path is refused.
  return object_path_depth (child_path) > OBJECT_TREE_DEPTH_LIMIT
         || parent_level + 1 > OBJECT_TREE_DEPTH_LIMIT;
}

std::string object_tree_depth_note (const char *object_path)
{
  g_text note (g_strdup_printf ("Warning: not descending below %s: the object tree is deeper than %d levels\n",
                                object_path, OBJECT_TREE_DEPTH_LIMIT));
  return note.get ();
}

std::string object_budget_note (int budget)
{
  g_text note (g_strdup_printf ("Warning: not fetching more than %d objects: the object tree is larger\n", budget));
  return note.get ();
}

std::string time_budget_note (int seconds)
{
  g_text note (g_strdup_printf ("Warning: stopped fetching objects after %d seconds\n", seconds));
  return note.get ();
}
