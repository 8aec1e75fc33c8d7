/* The indented outline of introspection data that introspect prints by
 * default: nodes, interfaces, members with aligned arguments, properties
 * with their current values, optionally in colour.
 *
 * The printer only formats: it appends to a string what a record or a
 * node of introspection data says, and makes no bus call.  Which objects
 * are fetched and in what order their parts are printed is the fetch
 * step's business (introspection-fetch.h). */
#pragma once

#include <gio/gio.h>

#include "introspection-record.h"

struct outline_options
{
  bool colorize = false;
  bool only_properties = false;
};

/* Appends the part of an object's outline above its child nodes: the
 * node's annotations, its line and its interfaces with their property
 * values.  Returns false when the node has neither an interface list nor a
 * child list: its line is then all there is, and no child node and no
 * closing line follow. */
bool print_record_opening (GString *out, const introspection_record &record, unsigned indent,
                           const outline_options &options);

/* Appends the line that ends an object opened by print_record_opening. */
void print_record_closing (GString *out, unsigned indent);

/* Appends a whole object, its child nodes shown from its own data. */
void print_record (GString *out, const introspection_record &record, unsigned indent,
                   const outline_options &options);

/* Appends a node as its parent's data describes it (a child that is not
 * fetched), with everything nested inside it and without property
 * values. */
void print_node (GString *out, const GDBusNodeInfo *node, unsigned indent,
                 const outline_options &options);

/* Appends one interface; property_values may be nullptr (no values). */
void print_interface (GString *out, const GDBusInterfaceInfo *interface,
                      GHashTable *property_values, unsigned indent,
                      const outline_options &options);

/* Appends one annotation line (at column 0 when same_line) and its nested
 * annotations below it. */
void print_annotation (GString *out, const GDBusAnnotationInfo *annotation, unsigned indent,
                       bool same_line, bool colorize);

/* Appends one argument of a method or signal: direction_word is "in  ",
 * "out " or "".  more_follow ends it with ",\n". */
void print_argument (GString *out, const GDBusArgInfo *argument, unsigned indent,
                     const char *direction_word, bool same_line, bool more_follow, bool colorize);

/* Appends one property line with its current value, or without one when
 * value is nullptr. */
void dump_property (GString *out, const GDBusPropertyInfo *property, GVariant *value,
                    unsigned indent, bool colorize);
