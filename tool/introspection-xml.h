/* Introspection XML from a peer, parsed without letting the peer crash or
 * stall the tool. */
#pragma once

#include <gio/gio.h>
#include <string>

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

/* Asks the object for its introspection data (Introspect, with no call
 * flags and the tool's fixed time-out).  Returns the reply, of type (s), or
 * nullptr with error set. */
GVariant *call_introspect (GDBusConnection *connection, const char *bus_name,
                           const char *object_path, GError **error);

/* The line that reports a failed Introspect call: "Error: %s" with the
 * error's message (the peer's text, escaped for the terminal). */
std::string introspect_failure_text (const GError *error);

/* The line that reports introspection data that cannot be parsed:
 * "Error parsing introspection XML: %s". */
std::string parse_failure_text (const GError *error);

/* call_introspect for a command that shows its failures: prints
 * "Error: %s" with the error's message (the peer's text, escaped for the
 * terminal) and returns nullptr. */
GVariant *call_introspect_or_report (GDBusConnection *connection, const char *bus_name,
                                     const char *object_path);

/* parse_introspection_xml for a command that shows its failures: prints
 * "Error parsing introspection XML: %s" and returns nullptr. */
GDBusNodeInfo *parse_introspection_xml_or_report (const char *xml);
