/* Text from peers, made safe to show on a terminal. */
#pragma once

#include "gutil.h"

/* Returns text with every C0 control character and DEL written as \xNN
 * (\x1b for ESC), every C1 control character and every direction or
 * zero-width character (U+202E RIGHT-TO-LEFT OVERRIDE, U+200B ZERO WIDTH
 * SPACE...) as \uNNNN, and every byte that is not part of valid UTF-8 as
 * \xNN, so that a peer can neither send control sequences to the user's
 * terminal through what we print nor reorder or hide what is shown.  Text that needs no escape (every well-formed D-Bus name) is
 * returned as it is; otherwise the escaped copy is kept in storage and
 * returned from there. */
const char *terminal_safe (const char *text, g_text &storage);
