/* The "connection" option group that every command carries, and the
 * connection it selects. */
#pragma once

#include <gio/gio.h>

/* A new "connection" group; the option context that it is added to owns it. */
GOptionGroup *make_connection_option_group (void);

/* Frees and clears the strings the option parser stored (the address). */
void release_connection_options (void);

/* Opens the endpoint that the parsed options select.  Returns a new
 * reference, or nullptr with error set. */
GDBusConnection *open_endpoint_connection (gboolean require_message_bus, GError **error);

/* Reports a failed connection: the error in a normal run, the endpoint
 * candidates in a completion run. */
void report_connection_failure (const GError *error, gboolean completion_mode,
                                const char *completion_previous);
