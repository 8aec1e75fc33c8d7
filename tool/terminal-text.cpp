#include "terminal-text.h"

#include "glib-compat.h"

namespace {

struct character_range
{
  gunichar first;
  gunichar last;
};

/* The characters that are never shown as they are: the C0 controls, DEL
 * and the C1 controls, which a terminal acts on, and the direction and
 * zero-width characters, which reorder or hide the text around them. */
constexpr character_range escaped_characters[] = {
  { 0x0000, 0x001f }, /* C0 controls */
  { 0x007f, 0x009f }, /* DEL and C1 controls */
  { 0x061c, 0x061c }, /* ARABIC LETTER MARK */
  { 0x200b, 0x200d }, /* ZERO WIDTH SPACE, NON-JOINER, JOINER */
  { 0x200e, 0x200f }, /* LEFT-TO-RIGHT and RIGHT-TO-LEFT MARK */
  { 0x202a, 0x202e }, /* embeddings, overrides and their POP */
  { 0x2060, 0x2060 }, /* WORD JOINER */
  { 0x2066, 0x2069 }, /* isolates and their POP */
  { 0xfeff, 0xfeff }, /* ZERO WIDTH NO-BREAK SPACE */
};

bool is_escaped_character (gunichar c)
{
  for (const character_range &range : escaped_characters)
    if (c >= range.first && c <= range.last)
      return true;
  return false;
}

bool needs_escape (const char *text)
{
  for (const unsigned char *p = (const unsigned char *) text; *p != '\0'; p++)
    if (*p < 0x20 || *p >= 0x7f)
      {
        /* Non-ASCII text is common in values; only look closer at it. */
        if (*p >= 0x80 && g_utf8_validate (text, -1, nullptr))
          {
            for (const char *q = text; *q != '\0'; q = g_utf8_next_char (q))
              if (is_escaped_character (g_utf8_get_char (q)))
                return true;
            return false;
          }
        return true;
      }
  return false;
}

}  // namespace

const char *terminal_safe (const char *text, g_text &storage)
{
  if (text == nullptr || !needs_escape (text))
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
      if (!is_escaped_character (c))
        g_string_append_len (escaped.get (), p, next - p);
      else if (c < 0x80)
        g_string_append_printf (escaped.get (), "\\x%02x", c);
      else
        g_string_append_printf (escaped.get (), "\\u%04x", c);
      p = next;
    }
  storage.reset (g_string_free_and_steal (escaped.release ()));
  return storage.get ();
}
