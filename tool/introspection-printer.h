/* The indented outline of introspection data that introspect prints by
 * default: nodes, interfaces, members with aligned arguments, properties
 * with their current values, optionally in colour and optionally
 * descending into child objects. */
#pragma once

#include <gio/gio.h>

/* Prints one node.  connection, destination and object_path are given for a
 * node fetched from the bus and nullptr for a child printed from its
 * parent's data; with recurse, child objects are fetched and printed in
 * turn. */
void print_node (GDBusConnection *connection, const char *destination, const GDBusNodeInfo *node,
                 unsigned indent, bool colorize, const char *object_path, bool recurse);

/* Prints one interface.  Current property values are fetched when
 * connection, destination and object_path are all given. */
void print_interface (GDBusConnection *connection, const char *destination,
                      const GDBusInterfaceInfo *interface, unsigned indent, bool colorize,
                      const char *object_path);

/* Prints one annotation line (at column 0 when same_line) and its nested
 * annotations below it. */
void print_annotation (const GDBusAnnotationInfo *annotation, unsigned indent, bool same_line,
                       bool colorize);

/* Prints one argument of a method or signal: direction_word is "in  ",
 * "out " or "".  more_follow ends it with ",\n". */
void print_argument (const GDBusArgInfo *argument, unsigned indent, const char *direction_word,
                     bool same_line, bool more_follow, bool colorize);

/* Prints one property line with its current value, or without one when
 * value is nullptr. */
void dump_property (const GDBusPropertyInfo *property, GVariant *value, unsigned indent,
                    bool colorize);
