/* The "connection" option group that every command carries, and the
 * connection it selects. */
#pragma once

#include <gio/gio.h>

/* The group's name; GLib also accepts it as a prefix of its options
 * (--connection-address). */
inline constexpr char CONNECTION_GROUP_NAME[] = "connection";

/* A new "connection" group; the option context that it is added to owns it. */
GOptionGroup *make_connection_option_group (void);

/* The group's entries, for reading a command line with them. */
const GOptionEntry *connection_option_entries (void);

/* Frees and clears the strings the option parser stored (the address). */
void release_connection_options (void);

/* How long opening a connection may take, authentication and Hello
 * included, before it fails with G_IO_ERROR_TIMED_OUT. */
inline constexpr int CONNECT_TIMEOUT_MS = 25000;

/* Opens the endpoint that the parsed options select, within
 * CONNECT_TIMEOUT_MS.  Returns a new reference, or nullptr with error
 * set. */
GDBusConnection *open_endpoint_connection (gboolean require_message_bus, GError **error);

/* The address of the endpoint that the parsed options select (a bus's
 * address is looked up as GIO looks it up), for a connection that is not
 * GDBus's own.  Returns a new string, or nullptr with error set (the
 * errors of open_endpoint_connection when the options select none or
 * several). */
char *endpoint_address (GError **error);

/* Reports, in a normal run, a connection that could not be opened. */
void report_connection_failure (const GError *error);

/* In a completion run whose word under the cursor is the value of entry:
 * when entry is --address, prints the beginnings of an address ("unix:",
 * "tcp:", "nonce-tcp:") and returns true. */
bool complete_connection_value (const GOptionEntry *entry);
