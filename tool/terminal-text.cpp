#include "terminal-text.h"

#include "glib-compat.h"

namespace {

/* The characters that are never shown as they are: the controls (Cc: C0,
 * DEL and C1), which a terminal acts on; the format characters (Cf:
 * direction marks, zero-width characters, the soft hyphen, tags), which
 * reorder or hide the text around them; and the line and paragraph
 * separators (Zl, Zp), which break a line where no line feed is seen. */
bool is_escaped_character (gunichar c)
{
  switch (g_unichar_type (c))
    {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
    }
}

bool is_kept_character (gunichar c, bool keep_line_breaks)
{
  if (c >= 0x20 && c < 0x7f)
    return true;
  if (keep_line_breaks && (c == '\n' || c == '\t'))
    return true;
  return !is_escaped_character (c);
}

/* One pass, character by character as escaped() goes: printable ASCII,
 * the common case, costs a comparison. */
bool needs_escape (const char *text, bool keep_line_breaks)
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
      if (c == (gunichar) -1 || c == (gunichar) -2 || !is_kept_character (c, keep_line_breaks))
        return true;
      p = g_utf8_next_char (p);
    }
  return false;
}

const char *escaped (const char *text, g_text &storage, bool keep_line_breaks)
{
  if (text == nullptr || !needs_escape (text, keep_line_breaks))
    return text;

  g_unique<GString> escaped (g_string_new (nullptr));
  const char *p = text;
  while (*p != '\0')
    {
      gunichar c = g_utf8_get_char_validated (p, -1);
      if (c == (gunichar) -1 || c == (gunichar) -2)
        {
          g_string_append_printf (escaped.get (), "\\x%02x", (unsigned char) *p);
          p++;
          continue;
        }
      const char *next = g_utf8_next_char (p);
      if (is_kept_character (c, keep_line_breaks))
        g_string_append_len (escaped.get (), p, next - p);
      else if (c < 0x80)
        g_string_append_printf (escaped.get (), "\\x%02x", c);
      else if (c <= 0xffff)
        g_string_append_printf (escaped.get (), "\\u%04x", c);
      else
        g_string_append_printf (escaped.get (), "\\U%08x", c);
      p = next;
    }
  storage.reset (g_string_free_and_steal (escaped.release ()));
  return storage.get ();
}

}  // namespace

const char *terminal_safe (const char *text, g_text &storage)
{
  return escaped (text, storage, false);
}

const char *terminal_safe_message (const char *text, g_text &storage)
{
  return escaped (text, storage, true);
}

void append_peer_value (GString *out, GVariant *value, gboolean type_annotate)
{
  gsize start = out->len;
  g_variant_print_string (value, out, type_annotate);
  /* GVariant text escapes every control and format character in strings
   * itself, in the same \u and \U forms, and writes nothing else of the
   * peer's: what is left to escape is rare. */
  g_text storage;
  if (escaped (out->str + start, storage, false) == out->str + start)
    return;
  g_string_truncate (out, start);
  g_string_append (out, storage.get ());
}
