/* Introspection XML from a peer, parsed without letting the peer crash or
 * stall the tool. */
#pragma once

#include <gio/gio.h>

/* How deeply elements of introspection data may nest.  Real data nests a
 * handful of levels (node, interface, method, arg, annotation), plus one
 * per child node written inline, and object trees stop at
 * OBJECT_TREE_DEPTH_LIMIT levels. */
constexpr int INTROSPECTION_NESTING_LIMIT = 256;

/* g_dbus_node_info_new_for_xml, after a check of the text that GIO's
 * parser does not make: a <node> element only at the top or directly in
 * another <node> (GIO's parser, as of 2.74, crashes on a node that
 * holds an interface inside a method, signal or property), and elements
 * nested at most INTROSPECTION_NESTING_LIMIT deep (GIO's parser takes time
 * quadratic in the depth, and releasing the records recurses once per
 * level).  Fails with a G_MARKUP_ERROR like any other broken text. */
GDBusNodeInfo *parse_introspection_xml (const char *xml, GError **error);
