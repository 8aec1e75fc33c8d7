/* Introspection XML from a peer, parsed without letting the peer crash or
 * stall the tool. */
#pragma once

#include <gio/gio.h>
#include <string>

#include "tool-call-timeout.h"

/* How deeply elements of introspection data may nest.  Real data nests a
 * handful of levels (node, interface, method, arg, annotation), plus one
 * per child node written inline, and object trees stop at
 * OBJECT_TREE_DEPTH_LIMIT levels. */
constexpr int INTROSPECTION_NESTING_LIMIT = 256;

/* g_dbus_node_info_new_for_xml, after a check of the text for the shapes
 * that GIO's parser (as of 2.74) cannot read rightly: an <interface> (of a
 * child <node>) inside another <interface> after a method, signal or
 * property of that one, which the inner interface takes as its own, and
 * on which the parser crashes when the outer method, signal or property
 * is still open; and elements nested more than INTROSPECTION_NESTING_LIMIT
 * deep (GIO's parser takes time quadratic in the depth, and releasing the
 * records recurses once per level).  Everything else, a <node> inside an
 * interface or a method among it, goes to GIO as it is.  Fails with a
 * G_MARKUP_ERROR like any other broken text. */
GDBusNodeInfo *parse_introspection_xml (const char *xml, GError **error);

/* The same, and whether every argument name of the result that has the
 * form of made_up_argument_name was made up by GIO's parser: it gives an
 * argument without a name "arg_" and its place among the arguments of its
 * method or signal, so a name of that form is made up unless the text
 * itself names an argument so. */
GDBusNodeInfo *parse_introspection_xml (const char *xml, GError **error, bool &argument_names_made_up);

/* Whether name has the form of the names that GIO's parser makes up for
 * arguments without one: "arg_" and a number. */
bool made_up_argument_name (const char *name);

/* Asks the object for its introspection data (Introspect, with no call
 * flags and the tool's fixed time-out unless a shorter one is given).
 * Returns the reply, of type (s), or nullptr with error set. */
GVariant *call_introspect (GDBusConnection *connection, const char *bus_name,
                           const char *object_path, GError **error,
                           int timeout_ms = TOOL_CALL_TIMEOUT_MS);

/* The line that reports a failed Introspect call: "Error: %s" with the
 * error's message (the peer's text, escaped for the terminal). */
std::string introspect_failure_text (const GError *error);

/* The line that reports introspection data that cannot be parsed:
 * "Error parsing introspection XML: %s". */
std::string parse_failure_text (const GError *error);

/* The same reports for programs (JSON): without the newline, and with the
 * error's message as it came rather than escaped for a terminal. */
std::string introspect_failure_message (const GError *error);
std::string parse_failure_message (const GError *error);

/* call_introspect for a command that shows its failures: prints
 * "Error: %s" with the error's message (the peer's text, escaped for the
 * terminal) and returns nullptr. */
GVariant *call_introspect_or_report (GDBusConnection *connection, const char *bus_name,
                                     const char *object_path);

/* parse_introspection_xml for a command that shows its failures: prints
 * "Error parsing introspection XML: %s" and returns nullptr. */
GDBusNodeInfo *parse_introspection_xml_or_report (const char *xml);
