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

/* value in decimal, with leading zeros to at least width digits, and a
 * minus sign before them when negative: printf would cost far more. */
inline void append_decimal (GString *out, guint64 value, int width = 1, bool negative = false)
{
  char digits[24];
  char *start = digits + sizeof digits;
  do
    {
      *--start = (char) ('0' + value % 10);
      value /= 10;
    }
  while (value > 0);
  while (digits + sizeof digits - start < width)
    *--start = '0';
  if (negative)
    *--start = '-';
  append_bytes (out, start, (gsize) (digits + sizeof digits - start));
}
