/* Text from peers, made safe to show on a terminal.
 *
 * One form of escape everywhere: a code point that is not shown as it is
 * becomes \uNNNN, or \UNNNNNNNN above U+FFFF, and a byte that is not part
 * of valid UTF-8 becomes \xNN.  Which code points are escaped depends on
 * what the text is:
 *
 *   names      (interface, member, argument, property, node, error, bus and
 *              annotation names, object paths, completion candidates, and
 *              the short messages and words they stand in): every code point
 *              of the categories Cc, Cf, Co, Cn, Zl, Zp and every
 *              Default_Ignorable_Code_Point.  A name is read to be compared
 *              or typed again, so nothing in it may be invisible: not a
 *              control a terminal acts on, a direction or zero-width
 *              character, a Hangul filler, a variation selector, a
 *              private-use or an unassigned code point.
 *   values     (the quoted strings of GVariant text): the categories Cc,
 *              Cf, Zl and Zp only, so that an emoji's variation selector or
 *              a private-use glyph stays the text it is.
 *
 * The table of both sets is tool/escaped-code-points.h, generated from the
 * Unicode Character Database. */
#pragma once

#include <glib.h>

#include "gutil.h"

/* Whether c is escaped in names, and in values. */
bool escaped_in_names (gunichar c);
bool escaped_in_values (gunichar c);

/* Appends the escape of code point c: \uNNNN, or \UNNNNNNNN above U+FFFF
 * (lower-case hexadecimal digits). */
void append_code_point_escape (GString *out, gunichar c);

/* For a name, or one line of text that is shown beside names (a word from
 * the command line, a one-line error message): returns text with the code
 * points escaped in names escaped, line feeds and tabs included, and every
 * byte that is not valid UTF-8 as \xNN, so that a peer can neither send
 * control sequences to the user's terminal through what we print nor
 * reorder, hide or break up what is shown.  Text that needs no escape
 * (every well-formed D-Bus name) is returned as it is; otherwise the
 * escaped copy is kept in storage and returned from there. */
const char *terminal_safe (const char *text, g_text &storage);

/* Appends terminal_safe (text) to out, without a copy where nothing needs
 * an escape. */
void append_terminal_safe (GString *out, const char *text);

/* For free text of several lines, the message of an error from a peer (a
 * traceback, say), which carries names too: line feeds and tabs are kept
 * as they are, everything else is escaped as terminal_safe escapes it. */
const char *terminal_safe_message (const char *text, g_text &storage);

/* Prints "Error: %s" (translated) with the error's message made safe by
 * terminal_safe_message, on standard error: GIO's messages carry a
 * peer's error text and the names a peer gave. */
void print_error (const GError *error);

/* For values: appends a peer's value in GVariant text form
 * (g_variant_print_string), which escapes its strings itself with \n, \t,
 * \uNNNN and the like, with the code points escaped in values that it
 * leaves as they are (the line and paragraph separators) escaped in the
 * same \uNNNN form; the text stays valid GVariant text of the same value. */
void append_peer_value (GString *out, GVariant *value, gboolean type_annotate);
