/* How far the walks over a peer's object tree go: the recursive outline of
 * introspect and the object-path lister of completion.  A peer can report
 * a tree that never ends, deep or wide, so both stop at the same depth
 * and within a budget of objects, and say so once. */
#pragma once

#include <string>

/* How many path elements below the root the walks descend before they
 * stop; also how many objects one below the other a walk follows, however
 * long or short their paths. */
constexpr int OBJECT_TREE_DEPTH_LIMIT = 64;

/* How many objects a walk fetches at most: a tree that branches at every
 * level has 2^64 objects 64 levels deep.  Far more than any real service
 * has, and a few seconds of fetching. */
constexpr int INTROSPECT_OBJECT_BUDGET = 100000;
/* The shell waits for a completion run: fewer objects, and a limit in
 * time too, whatever the peer's pace. */
constexpr int COMPLETION_OBJECT_BUDGET = 10000;
constexpr int COMPLETION_TIME_BUDGET_SECONDS = 10;

/* Number of elements of an object path: "/" has none, "/a/b" two. */
int object_path_depth (const char *object_path);

/* Whether a child object at child_path, below a parent that is
 * parent_level objects below the walk's first, is too deep to fetch: its
 * path has more elements than the limit, or the walk has followed as many
 * objects one below the other (paths that grow only by characters, or not
 * at all, as a child named "" below "/"). */
bool beyond_depth_limit (const char *child_path, int parent_level);

/* The notes a walk prints once on standard error: that it stopped
 * descending below object_path, or fetching, past its budget of objects
 * or of time. */
std::string object_tree_depth_note (const char *object_path);
std::string object_budget_note (int budget);
std::string time_budget_note (int seconds);
