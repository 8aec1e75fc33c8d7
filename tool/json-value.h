/* D-Bus values as JSON, for the --json output of the commands.
 *
 * A value whose type the reader cannot know beforehand is written typed:
 * {"type": SIGNATURE, "data": DATA}.  DATA is plain, typed by the
 * signature:
 *
 *   b                 true or false
 *   y n q i u x h     a number, exact
 *   t                 a number, exact; above 2^63-1 (past json-glib's 64-bit
 *                     signed integers) a string of its decimal digits
 *   d                 a number that reads back as the same double, or
 *                     null for NaN and the infinities
 *   s o g             a string; every code point that the text output
 *                     escapes in names (terminal-text.h) as \uNNNN, above
 *                     U+FFFF a surrogate pair: the same text for a reader,
 *                     nothing raw for a terminal
 *   v                 a typed value of its own
 *   arrays, ay too    an array
 *   structures        an array of their members
 *   a{KV}             an object when K is s, o or g and no key repeats;
 *                     otherwise an array of [key, value] pairs
 *   m (no D-Bus type) an array of none or one element
 *
 * The json_add_ functions add to what a JsonBuilder is building: the next
 * element of an array, or the value of the member just named; the _node
 * functions return a new node. */
#pragma once

#include <glib.h>
#include <json-glib/json-glib.h>

#include "gutil.h"

/* Adds value's DATA. */
void json_add_value_data (JsonBuilder *builder, GVariant *value);
JsonNode *json_value_data_node (GVariant *value);

/* Adds {"type": SIGNATURE, "data": DATA}. */
void json_add_typed_value (JsonBuilder *builder, GVariant *value);
JsonNode *json_typed_value_node (GVariant *value);

/* Adds the members "type" and "data" of a message body to the object being
 * built: the body's signature without the parentheses of its tuple ("" for
 * an empty body) and the array of its values.  body is a tuple, as GDBus
 * gives every body, or nullptr for none. */
void json_add_body_members (JsonBuilder *builder, GVariant *body);

/* A new node that holds array or object, taking it. */
JsonNode *node_holding_array (JsonArray *array);
JsonNode *node_holding_object (JsonObject *object);

/* Adds text as a string, or null when it is nullptr. */
void json_add_string_or_null (JsonBuilder *builder, const char *text);

/* What makes lines of JSON: the builder to build each document with and
 * the generator that writes it, kept from line to line (a generator costs
 * more to make than to write a short line).  For one thread at a time. */
struct json_line_writer
{
  g_ref<JsonBuilder> builder = adopt_ref (json_builder_new ());
  g_ref<JsonGenerator> generator = adopt_ref (json_generator_new ());
};

/* Appends what writer.builder has built, as one line of compact JSON
 * (UTF-8) with its newline, to line, and resets the builder for the next
 * document.  Every line of --json goes through here or
 * append_json_document, which write numbers and escape strings as above. */
void append_json_line (GString *line, json_line_writer &writer);

/* The same for a document built as nodes. */
void append_json_document (GString *line, json_line_writer &writer, JsonNode *root);
