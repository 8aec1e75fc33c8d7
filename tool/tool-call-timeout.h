/* How long the tool waits for the answer to a D-Bus call that it makes on
 * its own account (listing names, introspection, properties). */
#pragma once

/* In milliseconds, as GIO takes it. */
constexpr int TOOL_CALL_TIMEOUT_MS = 3000;
