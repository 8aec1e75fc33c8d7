#include "quote-child-argument.h"

wide_string quote_child_argument (const WCHAR *argument)
{
  /* Measure.  Every backslash may be doubled and every quote gains one
   * backslash, which bounds the output.  An empty argument has to be
   * written as a quoted empty part, or it vanishes from the command line
   * and the child receives one argument fewer. */
  bool wrap = argument[0] == 0;
  size_t units = 0;
  for (const WCHAR *p = argument; *p != 0; p++)
    {
      if (*p == WIDE_SPACE || *p == WIDE_TAB)
        wrap = true;
      if (*p == WIDE_QUOTE || *p == WIDE_BACKSLASH)
        units++;
      units++;
    }

  wide_string quoted (new WCHAR[units + (wrap ? 2 : 0) + 1]);
  WCHAR *out = quoted.get ();

  if (wrap)
    *out++ = WIDE_QUOTE;

  /* run counts the backslashes copied just before the current unit: only a
   * quote after them makes them escapes that need doubling. */
  size_t run = 0;
  for (const WCHAR *p = argument; *p != 0; p++)
    {
      if (*p == WIDE_QUOTE)
        {
          *out++ = WIDE_BACKSLASH;
          for (; run > 0; run--)
            *out++ = WIDE_BACKSLASH;
          *out++ = WIDE_QUOTE;
          continue;
        }
      run = *p == WIDE_BACKSLASH ? run + 1 : 0;
      *out++ = *p;
    }

  if (wrap)
    {
      /* Double a trailing run so that it does not escape the closing quote. */
      for (; run > 0; run--)
        *out++ = WIDE_BACKSLASH;
      *out++ = WIDE_QUOTE;
    }
  *out = 0;
  return quoted;
}

wide_string quote_child_argv0 (const WCHAR *argument)
{
  size_t units = 0;
  for (const WCHAR *p = argument; *p != 0; p++, units++)
    if (*p == WIDE_QUOTE)
      return nullptr;

  /* Always wrapped: the quotes cost nothing, and a blank, an empty name or
   * a trailing backslash then need no case of their own. */
  wide_string quoted (new WCHAR[units + 3]);
  WCHAR *out = quoted.get ();
  *out++ = WIDE_QUOTE;
  for (const WCHAR *p = argument; *p != 0; p++)
    *out++ = *p;
  *out++ = WIDE_QUOTE;
  *out = 0;
  return quoted;
}
