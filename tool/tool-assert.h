/* The tool's internal invariants, checked as GLib checks its own. */
#pragma once

#include <glib.h>

/* Reports a GLib assertion in the tool's log domain, as g_assert does. */
#define tool_assert(expr)                                                      \
  G_STMT_START                                                                 \
  {                                                                            \
    if (G_LIKELY (expr))                                                       \
      ;                                                                        \
    else                                                                       \
      g_assertion_message_expr ("GLib-GIO", __FILE__, __LINE__, G_STRFUNC,     \
                                #expr);                                        \
  }                                                                            \
  G_STMT_END
