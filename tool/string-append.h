/* Appending to a GString where it is done for every message: GLib 2.74's
 * g_string_append and g_string_append_len are calls that measure and
 * insert; the lines of a monitor append a dozen short pieces each. */
#pragma once

#include <cstring>
#include <glib.h>

/* Appends length bytes of text, in place while the room lasts. */
inline void append_bytes (GString *out, const char *text, gsize length)
{
  if (out->len + length < out->allocated_len)
    {
      memcpy (out->str + out->len, text, length);
      out->len += length;
      out->str[out->len] = '\0';
    }
  else
    g_string_append_len (out, text, (gssize) length);
}

/* The same for a literal. */
template <gsize N> inline void append_literal (GString *out, const char (&text)[N])
{
  append_bytes (out, text, N - 1);
}
