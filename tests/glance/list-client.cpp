/* busquill-list-client: a bus client for the list tests, whose process is
 * not what the bus remembers of it.
 *
 *   busquill-list-client ADDRESS NAME [--comm TEXT] [--hand-over]
 *
 * Connects to the bus at ADDRESS and owns NAME.  --comm gives the process
 * the command name TEXT.  Without --hand-over it prints "READY <unique
 * name> <pid>" and runs until it is stopped.  With --hand-over it starts a
 * child (sleep) that inherits the connection's socket, prints "READY
 * <unique name> <pid> <child pid>" and exits: the bus keeps the
 * connection, and the credentials it took when this process connected. */
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

extern char **environ;

int main (int argc, char **argv)
{
  if (argc < 3)
    {
      std::fprintf (stderr, "usage: busquill-list-client ADDRESS NAME [--comm TEXT] [--hand-over]\n");
      return 2;
    }
  bool hand_over = false;
  for (int i = 3; i < argc; i++)
    if (std::strcmp (argv[i], "--hand-over") == 0)
      hand_over = true;
    else if (std::strcmp (argv[i], "--comm") == 0 && i + 1 < argc)
      prctl (PR_SET_NAME, argv[++i], 0, 0, 0);

  GError *error = nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
      argv[1], (GDBusConnectionFlags) (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                       | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr)
    {
      std::fprintf (stderr, "list-client: %s\n", error->message);
      return 1;
    }
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new ("(su)", argv[2], 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE ("(u)"), G_DBUS_CALL_FLAGS_NONE,
      10000, nullptr, &error);
  if (reply == nullptr)
    {
      std::fprintf (stderr, "list-client: %s\n", error->message);
      return 1;
    }
  g_variant_unref (reply);
  const char *unique_name = g_dbus_connection_get_unique_name (connection);

  if (!hand_over)
    {
      std::printf ("READY %s %d\n", unique_name, (int) getpid ());
      std::fflush (stdout);
      g_main_loop_run (g_main_loop_new (nullptr, FALSE));
      return 0;
    }

  /* The socket is close-on-exec; a duplicate that is not goes to the
   * child. */
  GSocket *socket = g_socket_connection_get_socket (G_SOCKET_CONNECTION (g_dbus_connection_get_stream (connection)));
  const int inherited = dup (g_socket_get_fd (socket));
  char sleep_program[] = "sleep", seconds[] = "600";
  char *child_argv[] = { sleep_program, seconds, nullptr };
  pid_t child = -1;
  /* The child must not hold our standard output open. */
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
  if (inherited < 0 || posix_spawnp (&child, "sleep", &actions, nullptr, child_argv, environ) != 0)
    {
      std::fprintf (stderr, "list-client: cannot start the child\n");
      return 1;
    }
  std::printf ("READY %s %d %d\n", unique_name, (int) getpid (), (int) child);
  std::fflush (stdout);
  /* No goodbye on the connection: it is the child's now. */
  _exit (0);
}
