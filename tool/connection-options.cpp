/* The connection endpoint options shared by every command. */
#include "connection-options.h"

#include <glib/gi18n.h>

#include "gutil.h"
#include "option-reading.h"
#include "terminal-text.h"

namespace {

/* Filled by the option parser of the one handler that runs. */
gboolean connection_system = FALSE;
gboolean connection_session = FALSE;
gchar *connection_address = nullptr;

const GOptionEntry connection_entries[] = {
  { "system", 'y', 0, G_OPTION_ARG_NONE, &connection_system, N_("Connect to the system bus"), nullptr },
  { "session", 'e', 0, G_OPTION_ARG_NONE, &connection_session, N_("Connect to the session bus"), nullptr },
  { "address", 'a', 0, G_OPTION_ARG_STRING, &connection_address, N_("Connect to given D-Bus address"), N_("ADDRESS") },
  {}
};

}  // namespace

GOptionGroup *make_connection_option_group (void)
{
  /* GLib translates the entries and the help description through the
   * group's domain when it shows help, but prints the description (the
   * group's header) as it stands: it is given translated. */
  GOptionGroup *group = g_option_group_new (CONNECTION_GROUP_NAME,
                                            _("Connection Endpoint Options:"),
                                            N_("Options specifying the connection endpoint"),
                                            nullptr, nullptr);
  g_option_group_set_translation_domain (group, "glib20");
  g_option_group_add_entries (group, connection_entries);
  return group;
}

const GOptionEntry *connection_option_entries (void)
{
  return connection_entries;
}

void release_connection_options (void)
{
  release_option_strings (connection_entries);
}

namespace {

/* Exactly one endpoint option given; else false with error set. */
bool one_endpoint_given (GError **error)
{
  int endpoints = (connection_system ? 1 : 0) + (connection_session ? 1 : 0)
                  + (connection_address != nullptr ? 1 : 0);
  if (endpoints == 0)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, _("No connection endpoint specified"));
      return false;
    }
  if (endpoints > 1)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, _("Multiple connection endpoints specified"));
      return false;
    }
  return true;
}

}  // namespace

GDBusConnection *open_endpoint_connection (gboolean require_message_bus, GError **error)
{
  if (!one_endpoint_given (error))
    return nullptr;

  if (connection_system)
    return g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, error);
  if (connection_session)
    return g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, error);

  int flags = G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT;
  if (require_message_bus)
    flags |= G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION;
  return g_dbus_connection_new_for_address_sync (connection_address,
                                                 (GDBusConnectionFlags) flags,
                                                 nullptr, nullptr, error);
}

char *endpoint_address (GError **error)
{
  if (!one_endpoint_given (error))
    return nullptr;
  if (connection_system)
    return g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, nullptr, error);
  if (connection_session)
    return g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SESSION, nullptr, error);
  return g_strdup (connection_address);
}

void report_connection_failure (const GError *error)
{
  /* A peer at an explicit address can answer with a message of its own. */
  g_text storage;
  g_printerr (_("Error connecting: %s\n"), terminal_safe_message (error->message, storage));
}

bool complete_connection_value (const GOptionEntry *entry)
{
  if (entry->arg_data != &connection_address)
    return false;
  /* The beginnings of an address: the shell adds the rest. */
  g_print ("unix:\ntcp:\nnonce-tcp:\n");
  return true;
}
