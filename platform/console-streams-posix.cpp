/* POSIX side of console-streams.h: stop requests are signals, the reader
 * of standard output is seen through poll. */
#include "console-streams.h"

#include <cerrno>
#include <csignal>
#include <glib-unix.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gutil.h"

namespace {

int signal_number (stop_request request)
{
  switch (request)
    {
    case stop_request::interrupt:
      return SIGINT;
    case stop_request::terminate:
      return SIGTERM;
    case stop_request::hang_up:
      return SIGHUP;
    }
  return SIGTERM;
}

struct reader_gone_callback
{
  GSourceFunc on_gone;
  gpointer user_data;
};

gboolean on_output_condition (gint, GIOCondition, gpointer user_data)
{
  auto *callback = static_cast<reader_gone_callback *> (user_data);
  return callback->on_gone (callback->user_data);
}

}  // namespace

guint add_stop_request_watch (stop_request request, GSourceFunc on_stop, gpointer user_data)
{
  struct sigaction action;
  if (sigaction (signal_number (request), nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
    return 0;
  return g_unix_signal_add (signal_number (request), on_stop, user_data);
}

void end_as_stopped (stop_request request)
{
  int number = signal_number (request);
  signal (number, SIG_DFL);
  /* GLib's signal watch keeps the signal blocked in this thread. */
  sigset_t only;
  sigemptyset (&only);
  sigaddset (&only, number);
  pthread_sigmask (SIG_UNBLOCK, &only, nullptr);
  raise (number);
  _exit (128 + number);
}

guint watch_standard_output_reader (GSourceFunc on_gone, gpointer user_data)
{
  struct stat status;
  if (fstat (STDOUT_FILENO, &status) != 0 || !(S_ISFIFO (status.st_mode) || S_ISSOCK (status.st_mode)))
    return 0;
  /* Asking for neither input nor output: poll reports an error or a
   * hang-up all the same, and only that. */
  g_ref<GSource> source = adopt_ref (
      g_unix_fd_source_new (STDOUT_FILENO, (GIOCondition) (G_IO_ERR | G_IO_HUP)));
  g_source_set_callback (source.get (), (GSourceFunc) (void (*) ()) on_output_condition,
                         new reader_gone_callback{ on_gone, user_data },
                         [] (gpointer callback) { delete static_cast<reader_gone_callback *> (callback); });
  return g_source_attach (source.get (), nullptr);
}

std::ptrdiff_t write_standard_output (const char *data, std::size_t length)
{
  for (;;)
    {
      ssize_t n = write (STDOUT_FILENO, data, length);
      if (n > 0)
        return n;
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && errno == EAGAIN)
        {
          /* Standard output was handed to us in non-blocking mode. */
          pollfd ready = { STDOUT_FILENO, POLLOUT, 0 };
          poll (&ready, 1, -1);
          continue;
        }
      return n < 0 ? -errno : -EIO;
    }
}
