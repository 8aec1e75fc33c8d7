/* Text from peers, made safe to show on a terminal. */
#pragma once

#include "gutil.h"

/* Returns text with every C0 control character, DEL and C1 control
 * character written as an escape (\x1b for ESC, \u009b for U+009B), and
 * every byte that is not part of valid UTF-8 as \xNN, so that a peer
 * cannot send control sequences to the user's terminal through what we
 * print.  Text that needs no escape (every well-formed D-Bus name) is
 * returned as it is; otherwise the escaped copy is kept in storage and
 * returned from there. */
const char *terminal_safe (const char *text, g_text &storage);
