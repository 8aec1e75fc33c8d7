/* main of every end-to-end test binary: the private buses come up once
 * before the first test and go down after the last. */
#include <csignal>

#include "harness.h"

int main (int argc, char **argv)
{
  /* A test that stops a bus under a client must not die of SIGPIPE. */
  signal (SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest (&argc, argv);
  ::testing::AddGlobalTestEnvironment (new bus_environment);
  return RUN_ALL_TESTS ();
}
