/* Protection of one child argument for a Windows command line. */
#pragma once

#include "win32-spawn.h"

/* Returns the form of argument that the C runtime's splitting of a command
 * line turns back into argument: wrapped in double quotes when it holds a
 * space or a tab, or is empty; a run of n backslashes before a double quote
 * written as 2n + 1 and the quote; a trailing run inside the quotes
 * doubled; everything else unchanged.  The result is newly allocated;
 * free it with g_free. */
WCHAR *quote_child_argument (const WCHAR *argument);
