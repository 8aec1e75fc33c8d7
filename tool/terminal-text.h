/* Text from peers, made safe to show on a terminal. */
#pragma once

#include <glib.h>

#include "gutil.h"

/* Returns text with every character of the Unicode categories Cc, Cf, Zl
 * and Zp escaped: the C0 controls and DEL as \xNN (\x1b for ESC), the
 * others as \uNNNN, or \UNNNNNNNN above U+FFFF (the C1 controls, the
 * direction and zero-width characters such as U+202E RIGHT-TO-LEFT
 * OVERRIDE, the soft hyphen, the tag characters, the line and paragraph
 * separators), and every byte that is not part of valid UTF-8 as \xNN, so
 * that a peer can neither send control sequences to the user's terminal
 * through what we print nor reorder, hide or break up what is shown.
 * Unassigned code points are shown as they are.  Text that needs no escape
 * (every well-formed D-Bus name) is returned as it is; otherwise the
 * escaped copy is kept in storage and returned from there. */
const char *terminal_safe (const char *text, g_text &storage);

/* The same for the message of an error from a peer, which may run over
 * several lines (a traceback, say): line feeds and tabs are kept as they
 * are, everything else is escaped as terminal_safe escapes it. */
const char *terminal_safe_message (const char *text, g_text &storage);

/* Appends a peer's value in GVariant text form (g_variant_print_string),
 * with the characters that form leaves as they are although terminal_safe
 * escapes them (the line and paragraph separators) escaped in the same
 * way; the text stays valid GVariant text. */
void append_peer_value (GString *out, GVariant *value, gboolean type_annotate);
