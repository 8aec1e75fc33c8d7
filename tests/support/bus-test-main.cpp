/* main of every end-to-end test binary: the private buses come up once
 * before the first test and go down after the last.  --test-bus=dbus-broker
 * runs the binary on dbus-broker instead of dbus-daemon. */
#include <csignal>
#include <cstdio>
#include <cstring>

#include "harness.h"

int main (int argc, char **argv)
{
  /* A test that stops a bus under a client must not die of SIGPIPE. */
  signal (SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest (&argc, argv);
  for (int i = 1; i < argc; i++)
    {
      if (strcmp (argv[i], "--test-bus=dbus-broker") == 0)
        bus_environment::use (bus_kind::dbus_broker);
      else if (strcmp (argv[i], "--test-bus=dbus-daemon") != 0)
        {
          fprintf (stderr, "%s: unknown argument %s (--test-bus=dbus-daemon or --test-bus=dbus-broker)\n", argv[0],
                   argv[i]);
          return 2;
        }
    }
  ::testing::AddGlobalTestEnvironment (new bus_environment);
  return RUN_ALL_TESTS ();
}
