/* Turning the positional words of call and emit into a D-Bus message body,
 * and the in-argument types a method declares. */
#pragma once

#include <gio/gio.h>

/* Parses word as a GVariant string literal: the word wrapped in double
 * quotes, its own double quotes escaped.  expected_type may be nullptr.
 * Returns a new (non-floating) value, or nullptr with error set. */
GVariant *parse_as_quoted_string (const GVariantType *expected_type, const char *word,
                                  GError **error);

/* The interface interface_name as the object's introspection data
 * describes it: a new reference, or nullptr when the data cannot be had
 * within timeout_ms (GIO's milliseconds) or does not describe it; prints
 * nothing. */
GDBusInterfaceInfo *fetch_interface_info (GDBusConnection *connection, const char *bus_name,
                                          const char *object_path, const char *interface_name,
                                          int timeout_ms);

/* The types of the in-arguments of interface_name.method_name as the
 * object's introspection data declares them, in order: a new array of
 * GVariantType (freed with the array).  An entry is nullptr when the
 * declared signature is not one complete type.  Returns nullptr when the
 * data cannot be had within timeout_ms (GIO's milliseconds) or does not
 * describe the method; prints nothing. */
GPtrArray *fetch_method_in_types (GDBusConnection *connection, const char *bus_name,
                                  const char *object_path, const char *interface_name,
                                  const char *method_name, int timeout_ms);

/* Whether argv[1] .. argv[argc - 1] hold a parameter word (the first "--"
 * is none). */
bool has_parameter_words (int argc, char **argv);

/* Builds the message body from argv[1] .. argv[argc - 1], one tuple
 * element per word; the first "--" is skipped.  With expected_types, the
 * word at each position is parsed as the declared type.  Returns a new
 * (non-floating) tuple, or nullptr after printing why a word could not be
 * parsed. */
GVariant *build_parameter_tuple (int argc, char **argv, const GPtrArray *expected_types);
