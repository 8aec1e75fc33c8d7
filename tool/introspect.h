/* The introspect command: its option values and the step that fetches one
 * object's introspection data and prints it. */
#pragma once

#include <gio/gio.h>

/* Filled by the option parser; read by introspect_object and the printer. */
extern char *introspect_dest;
extern gboolean introspect_print_xml;
extern gboolean introspect_recurse;
extern gboolean introspect_only_properties;

/* Asks introspect_dest for the introspection data of object_path (a valid
 * object path) and prints it: as received with --xml, else as the outline
 * at indent.  Returns false after reporting an error on standard error. */
bool introspect_object (GDBusConnection *connection, const char *object_path, unsigned indent,
                        bool colorize);
