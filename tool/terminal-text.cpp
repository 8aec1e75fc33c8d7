#include "terminal-text.h"

#include "glib-compat.h"

namespace {

bool needs_escape (const char *text)
{
  for (const unsigned char *p = (const unsigned char *) text; *p != '\0'; p++)
    if (*p < 0x20 || *p >= 0x7f)
      {
        /* Non-ASCII text is common in values; only look closer at it. */
        if (*p >= 0x80 && g_utf8_validate (text, -1, nullptr))
          {
            for (const char *q = text; *q != '\0'; q = g_utf8_next_char (q))
              {
                gunichar c = g_utf8_get_char (q);
                if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
                  return true;
              }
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
      if (c < 0x20 || c == 0x7f)
        g_string_append_printf (escaped.get (), "\\x%02x", c);
      else if (c >= 0x80 && c <= 0x9f)
        g_string_append_printf (escaped.get (), "\\u%04x", c);
      else
        g_string_append_len (escaped.get (), p, next - p);
      p = next;
    }
  storage.reset (g_string_free_and_steal (escaped.release ()));
  return storage.get ();
}
