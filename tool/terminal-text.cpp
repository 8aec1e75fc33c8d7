/*
 * Makes text fit for a terminal by scanning for the first code point or byte that needs an escape,
 * and building a copy only if there is one. The public functions differ in the rule they pass to
 * that shared scan, and in whether they return a pointer or append to a string. A returned pointer
 * is either the caller's own text or memory owned by storage, so both must outlive its use. Values
 * are handled last: they are printed into the output first, then rewritten there if the scan finds
 * something.
 */
#include "terminal-text.h"

#include <algorithm>
#include <glib/gi18n.h>
#include <iterator>

#include "escaped-code-points.h"
#include "glib-compat.h"
#include "string-append.h"

namespace {

/* The range of the table that holds c, or nullptr. */
const escaped_code_point_range *escaped_range (gunichar c)
{
  const auto *end = std::end (escaped_code_point_ranges);
  // This finds the first range starting beyond c, so only the one before it can hold c; the table
  // must be sorted by first, without overlaps. With ranges 10-20 and 30-40, 25 steps back to 10-20
  // and fails the check against last.
  const auto *after = std::upper_bound (std::begin (escaped_code_point_ranges), end, c,
                                        [] (gunichar point, const escaped_code_point_range &range) {
                                          return point < range.first;
                                        });
  if (after == std::begin (escaped_code_point_ranges))
    return nullptr;
  const auto *range = std::prev (after);
  return c <= range->last ? range : nullptr;
}

/* ASCII, the common case, without the table: its controls and DEL. */
bool is_ascii_control (gunichar c)
{
  return c < 0x20 || c == 0x7f;
}

enum class escape_rule
{
  names,
  names_keeping_line_breaks,
  values,
};

bool is_escaped (gunichar c, escape_rule rule)
{
  if (c < 0x80)
    {
      // A carriage return is still escaped under this rule, since it would let later text
      // overwrite the line.
      if (rule == escape_rule::names_keeping_line_breaks && (c == '\n' || c == '\t'))
        return false;
      return is_ascii_control (c);
    }
  return rule == escape_rule::values ? escaped_in_values (c) : escaped_in_names (c);
}

void append_escape (GString *out, char form, unsigned value, int digits)
{
  static const char hex[] = "0123456789abcdef";
  char text[10] = { '\\', form };
  // The highest digit comes first: 0x200b with four digits is shifted by 12, 8, 4 and 0, giving
  // 200b. Eight digits fill the array with no room for a terminator, hence the explicit length
  // below.
  for (int i = 0; i < digits; i++)
    text[2 + i] = hex[(value >> (4 * (digits - 1 - i))) & 0xf];
  g_string_append_len (out, text, 2 + digits);
}

/* Where text first needs an escape, or nullptr. */
const char *first_escape (const char *text, escape_rule rule)
{
  for (const char *p = text; *p != '\0';)
    {
      unsigned char byte = (unsigned char) *p;
      if (byte >= 0x20 && byte < 0x7f)
        {
          p++;
          continue;
        }
      gunichar c = g_utf8_get_char_validated (p, -1);
      if (c == (gunichar) -1 || c == (gunichar) -2 || is_escaped (c, rule))
        return p;
      p = g_utf8_next_char (p);
    }
  return nullptr;
}

const char *escaped (const char *text, g_text &storage, escape_rule rule)
{
  const char *p = text != nullptr ? first_escape (text, rule) : nullptr;
  if (p == nullptr)
    return text;

  g_unique<GString> escaped (g_string_new_len (text, p - text));
  while (*p != '\0')
    {
      gunichar c = g_utf8_get_char_validated (p, -1);
      if (c == (gunichar) -1 || c == (gunichar) -2)
        {
          append_escape (escaped.get (), 'x', (unsigned char) *p, 2);
          // Only one byte is passed over, so a valid character right after a broken one survives:
          // byte 0xc3 followed by A becomes \xc3A.
          p++;
          continue;
        }
      const char *next = g_utf8_next_char (p);
      if (!is_escaped (c, rule))
        g_string_append_len (escaped.get (), p, next - p);
      else
        append_code_point_escape (escaped.get (), c);
      p = next;
    }
  storage.reset (g_string_free_and_steal (escaped.release ()));
  return storage.get ();
}

}  // namespace

bool escaped_in_names (gunichar c)
{
  if (c < 0x80)
    return is_ascii_control (c);
  return escaped_range (c) != nullptr;
}

bool escaped_in_values (gunichar c)
{
  if (c < 0x80)
    return is_ascii_control (c);
  const escaped_code_point_range *range = escaped_range (c);
  return range != nullptr && range->in_values;
}

void append_code_point_escape (GString *out, gunichar c)
{
  if (c <= 0xffff)
    append_escape (out, 'u', c, 4);
  else
    append_escape (out, 'U', c, 8);
}

const char *terminal_safe (const char *text, g_text &storage)
{
  return escaped (text, storage, escape_rule::names);
}

void append_terminal_safe (GString *out, const char *text)
{
  /* Names are printable ASCII: one look at each byte, then one copy. */
  const char *p = text;
  while ((unsigned char) *p >= 0x20 && (unsigned char) *p < 0x7f)
    p++;
  if (*p == '\0')
    {
      append_bytes (out, text, (gsize) (p - text));
      return;
    }
  // Nothing has been appended yet, so the whole text is handled again from its start. The loop
  // also stops at harmless non-ASCII letters, for which escaped returns text itself.
  g_text storage;
  g_string_append (out, escaped (text, storage, escape_rule::names));
}

const char *terminal_safe_message (const char *text, g_text &storage)
{
  return escaped (text, storage, escape_rule::names_keeping_line_breaks);
}

void print_error (const GError *error)
{
  g_text storage;
  g_printerr (_("Error: %s\n"), terminal_safe_message (error->message, storage));
}

void append_peer_value (GString *out, GVariant *value, gboolean type_annotate)
{
  // An offset, not a pointer, because printing may move the string's buffer; what out held before
  // stays untouched.
  gsize start = out->len;
  g_variant_print_string (value, out, type_annotate);
  /* GVariant text escapes every control and format character in strings
   * itself, in the same \u and \U forms, and writes nothing else of the
   * peer's: what is left to escape is rare. */
  g_text storage;
  // Getting the same pointer back means that nothing needed an escape and storage is empty.
  if (escaped (out->str + start, storage, escape_rule::values) == out->str + start)
    return;
  g_string_truncate (out, start);
  g_string_append (out, storage.get ());
}
