/* The fixture's own promises: a bus it stops leaves no process running and
 * nothing mounted, and the broker's stand-in never mounts over the host's
 * /run/systemd. */
#include <csignal>
#include <unistd.h>

#include "harness.h"

namespace {

std::string text_of (const char *path)
{
  g_text contents;
  if (!g_file_get_contents (path, out_ptr (contents), nullptr, nullptr))
    return {};
  return contents.get ();
}

/* The names in /run/systemd, to show that nothing was put there. */
std::string run_systemd_listing ()
{
  std::string names;
  g_unique<GDir> directory (g_dir_open ("/run/systemd", 0, nullptr));
  while (const char *name = directory ? g_dir_read_name (directory.get ()) : nullptr)
    names += std::string (name) + "\n";
  return names;
}

std::string mount_namespace_of (pid_t pid)
{
  g_text target (g_file_read_link (("/proc/" + std::to_string (pid) + "/ns/mnt").c_str (), nullptr));
  return target ? target.get () : "";
}

bool running (pid_t pid)
{
  return kill (pid, 0) == 0;
}

TEST (BusFixture, StoppedBusLeavesNothingRunningOrMounted)
{
  const std::string mounts = text_of ("/proc/self/mountinfo"), run_systemd = run_systemd_listing ();
  const std::string own_namespace = mount_namespace_of (getpid ());
  test_bus bus;
  bus.start ();
  std::vector<pid_t> processes = bus.processes ();
  ASSERT_EQ (processes.size (), bus_environment::kind () == bus_kind::dbus_broker ? 3u : 1u);
  for (pid_t pid : processes)
    {
      EXPECT_TRUE (running (pid)) << pid;
      /* The broker and its helpers live in a mount namespace of their own;
       * the daemon in ours. */
      EXPECT_EQ (mount_namespace_of (pid) == own_namespace, bus_environment::kind () == bus_kind::dbus_daemon) << pid;
    }
  {
    g_ref<GDBusConnection> client = connect_test_client (bus.address ());
    ASSERT_TRUE (client);
  }
  EXPECT_EQ (text_of ("/proc/self/mountinfo"), mounts);
  EXPECT_EQ (run_systemd_listing (), run_systemd);

  bus.stop ();
  for (pid_t pid : processes)
    EXPECT_FALSE (running (pid)) << pid;
  EXPECT_EQ (text_of ("/proc/self/mountinfo"), mounts);
  EXPECT_EQ (run_systemd_listing (), run_systemd);
}

TEST (BusFixture, BrokerStandInRefusesTheHostMountNamespace)
{
  /* Started without unshare, it shares our namespace: it must mount
   * nothing and start nothing. */
  const std::string mounts = text_of ("/proc/self/mountinfo");
  scratch_directory directory ("busquill-refused");
  run_result r = run_program ({ test_broker_path (), directory.path () + "/socket", directory.path () + "/bus.conf",
                                directory.path () + "/log" });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.out, "");
  EXPECT_EQ (r.err.rfind ("busquill-test-broker: refusing to mount over /run/systemd: this process shares the mount "
                          "namespace of /proc/",
                          0),
             0u)
      << r.err;
  EXPECT_EQ (text_of ("/proc/self/mountinfo"), mounts);
  EXPECT_FALSE (g_file_test ((directory.path () + "/socket").c_str (), G_FILE_TEST_EXISTS));
}

}  // namespace
