/* Protection of a child's arguments for a Windows command line. */
#pragma once

#include "helper-holders.h"

/* Returns the form of argument that the C runtime's splitting of a command
 * line turns back into argument: wrapped in double quotes when it holds a
 * space or a tab, or is empty; a run of n backslashes before a double quote
 * written as 2n + 1 and the quote; a trailing run inside the quotes
 * doubled; everything else unchanged.  For every argument but the first:
 * the first is read by another rule (quote_child_argv0). */
wide_string quote_child_argument (const WCHAR *argument);

/* Returns the form of a child's argv[0]: a Windows child reads its first
 * argument with no backslash rules, up to the first blank outside double
 * quotes, the quotes only grouping.  So argv[0] is wrapped in quotes and
 * otherwise left as it is.  A double quote inside it cannot be carried
 * (Windows file names have none): then null. */
wide_string quote_child_argv0 (const WCHAR *argument);
