/* The text handling of the helpers, which have no GLib: UTF-16 to UTF-8
 * for the control entries, and numbers read the way the Windows C runtime
 * reads them, whatever runtime the helper happens to be linked with. */
#pragma once

#include "win32-spawn.h"

#include <cstdint>
#include <optional>
#include <string>

/* text (null-terminated UTF-16) as UTF-8; nothing when it holds an
 * unpaired surrogate, which has no UTF-8 form. */
std::optional<std::string> utf8_from_wide (const WCHAR *text);

/* Reads a decimal number as strtoll does in the C locale: leading blanks
 * (space, \t, \n, \v, \f, \r), an optional sign, digits.  A value beyond
 * the 64-bit range saturates at INT64_MAX or INT64_MIN.  Returns where the
 * reading stopped: text itself when there are no digits (value 0). */
const char *read_decimal (const char *text, int64_t &value);

/* A number as the Universal C Runtime's atoi reads it: read_decimal's
 * rules, anything after the digits ignored, 0 when there are none.  A value
 * beyond int saturates at INT_MAX or INT_MIN and sets errno to ERANGE
 * (glibc's atoi and the older msvcrt's wrap instead: "4294967299" would
 * read as 3).  errno is left alone otherwise. */
int crt_atoi (const char *text);
