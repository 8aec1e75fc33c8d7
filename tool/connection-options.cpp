/* The connection endpoint options shared by every command. */
#include "connection-options.h"

#include <glib/gi18n.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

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

namespace
{

/* GDBus authenticates without a time-out of its own: a peer that takes
 * the connection and then never speaks (a stopped bus, a socket that some
 * other program listens on) would hold the run for ever.  An alarm bounds
 * the set-up instead: when it rings, the sockets that the set-up opened
 * are shut down, which ends the set-up with an error, told then as the
 * time-out that it is.  A thread that cancelled the set-up would do the
 * same, but starting one costs every run some 6 % of its time.
 *
 * The set-up's sockets are the descriptors in a window from the lowest
 * free one that were not open before it began: inherited descriptors are
 * never touched. */
constexpr int WATCHED_DESCRIPTORS = 32;
volatile sig_atomic_t watched_from = -1;
bool open_before[WATCHED_DESCRIPTORS];
volatile sig_atomic_t alarm_rang = 0;

void on_connect_alarm (int)
{
  const int saved_errno = errno;
  const int from = watched_from;
  if (from >= 0)
    {
      alarm_rang = 1;
      for (int i = 0; i < WATCHED_DESCRIPTORS; i++)
        if (!open_before[i])
          shutdown (from + i, SHUT_RDWR);
    }
  errno = saved_errno;
}

class connect_alarm
{
public:
  connect_alarm ()
  {
    int from = 0;
    while (fcntl (from, F_GETFD) != -1)
      from++;
    for (int i = 0; i < WATCHED_DESCRIPTORS; i++)
      open_before[i] = fcntl (from + i, F_GETFD) != -1;
    alarm_rang = 0;
    watched_from = from;

    struct sigaction action = {};
    action.sa_handler = on_connect_alarm;
    action.sa_flags = SA_RESTART;
    sigemptyset (&action.sa_mask);
    sigaction (SIGALRM, &action, &previous_);
    struct itimerval timer = {};
    timer.it_value.tv_sec = CONNECT_TIMEOUT_MS / 1000;
    timer.it_value.tv_usec = (CONNECT_TIMEOUT_MS % 1000) * 1000;
    setitimer (ITIMER_REAL, &timer, nullptr);
  }

  ~connect_alarm () { disarm (); }

  connect_alarm (const connect_alarm &) = delete;
  connect_alarm &operator= (const connect_alarm &) = delete;

  /* connection is what the set-up returned.  After the alarm rang it is
   * of no use whatever the set-up said: the time-out is the error. */
  GDBusConnection *result (GDBusConnection *connection, GError **error)
  {
    disarm ();
    if (!alarm_rang)
      return connection;
    if (connection != nullptr)
      g_object_unref (connection);
    g_clear_error (error);
    g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, g_dgettext ("glib20", "Timeout was reached"));
    return nullptr;
  }

private:
  /* Stops the timer and gives SIGALRM back what it did before, unless a
   * ring is on its way still: then the handler stays, and finds nothing
   * to do. */
  void disarm ()
  {
    if (disarmed_)
      return;
    disarmed_ = true;
    struct itimerval off = {};
    setitimer (ITIMER_REAL, &off, nullptr);
    watched_from = -1;
    sigset_t pending;
    if (!alarm_rang && sigpending (&pending) == 0 && !sigismember (&pending, SIGALRM))
      sigaction (SIGALRM, &previous_, nullptr);
  }

  struct sigaction previous_ = {};
  bool disarmed_ = false;
};

}  // namespace

GDBusConnection *open_endpoint_connection (gboolean require_message_bus, GError **error)
{
  if (!one_endpoint_given (error))
    return nullptr;

  connect_alarm bounded;
  if (connection_system)
    return bounded.result (g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, error), error);
  if (connection_session)
    return bounded.result (g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, error), error);

  int flags = G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT;
  if (require_message_bus)
    flags |= G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION;
  return bounded.result (g_dbus_connection_new_for_address_sync (connection_address, (GDBusConnectionFlags) flags,
                                                                  nullptr, nullptr, error),
                          error);
}

char *endpoint_address (GError **error)
{
  if (!one_endpoint_given (error))
    return nullptr;
  if (connection_address != nullptr)
    return g_strdup (connection_address);
  /* The variable that names the bus, when set, is what GIO would give;
   * asking GIO sets up the whole of GDBus, which a connection that is
   * not GDBus's does not need. */
  const char *named = g_getenv (connection_system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS");
  if (named != nullptr && *named != '\0')
    return g_strdup (named);
  return g_dbus_address_get_for_bus_sync (connection_system ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr,
                                          error);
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
