/* How far the walks over a peer's object tree go: the recursive outline of
 * introspect and the object-path lister of completion.  A peer can report
 * a tree that never ends, so both stop at the same depth and say so once. */
#pragma once

/* How many path elements below the root the walks descend before they
 * stop. */
constexpr int OBJECT_TREE_DEPTH_LIMIT = 64;

/* Number of elements of an object path: "/" has none, "/a/b" two. */
int object_path_depth (const char *object_path);

/* Prints, once per process, the note that a walk stopped descending below
 * object_path. */
void report_object_tree_depth_limit (const char *object_path);
