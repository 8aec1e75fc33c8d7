#include "quote-child-argument.h"

namespace {
constexpr WCHAR SPACE = 0x20;
constexpr WCHAR TAB = 0x09;
constexpr WCHAR QUOTE = 0x22;
constexpr WCHAR BACKSLASH = 0x5C;
}

WCHAR *quote_child_argument (const WCHAR *argument)
{
  /* Measure.  Every backslash may be doubled and every quote gains one
   * backslash, which bounds the output.  An empty argument has to be
   * written as a quoted empty part, or it vanishes from the command line
   * and the child receives one argument fewer. */
  bool wrap = argument[0] == 0;
  size_t units = 0;
  for (const WCHAR *p = argument; *p != 0; p++)
    {
      if (*p == SPACE || *p == TAB)
        wrap = true;
      if (*p == QUOTE || *p == BACKSLASH)
        units++;
      units++;
    }

  WCHAR *quoted = static_cast<WCHAR *> (g_malloc_n (units + (wrap ? 2 : 0) + 1, sizeof (WCHAR)));
  WCHAR *out = quoted;

  if (wrap)
    *out++ = QUOTE;

  /* run counts the backslashes copied just before the current unit: only a
   * quote after them makes them escapes that need doubling. */
  size_t run = 0;
  for (const WCHAR *p = argument; *p != 0; p++)
    {
      if (*p == QUOTE)
        {
          *out++ = BACKSLASH;
          for (; run > 0; run--)
            *out++ = BACKSLASH;
          *out++ = QUOTE;
          continue;
        }
      run = *p == BACKSLASH ? run + 1 : 0;
      *out++ = *p;
    }

  if (wrap)
    {
      /* Double a trailing run so that it does not escape the closing quote. */
      for (; run > 0; run--)
        *out++ = BACKSLASH;
      *out++ = QUOTE;
    }
  *out = 0;
  return quoted;
}
