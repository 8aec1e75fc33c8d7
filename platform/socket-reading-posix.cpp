/* POSIX side of socket-reading.h: recvmsg with room for SCM_RIGHTS. */
#include "socket-reading.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

/* Room for the descriptors of one read: the kernel hands over at most
 * SCM_MAX_FD (253) per message, and truncates (closing the rest) when the
 * room is smaller, so nothing can leak past it. */
constexpr std::size_t MAX_DESCRIPTORS = 253;

/* The timer slack of a thread that pauses between reads, in nanoseconds. */
constexpr unsigned long PAUSE_SLACK_NS = 1000;

unsigned close_descriptors (msghdr &header)
{
  unsigned closed = 0;
  for (cmsghdr *control = CMSG_FIRSTHDR (&header); control != nullptr;
       control = CMSG_NXTHDR (&header, control))
    {
      if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS)
        continue;
      std::size_t count = (control->cmsg_len - CMSG_LEN (0)) / sizeof (int);
      for (std::size_t i = 0; i < count; i++)
        {
          int fd;
          memcpy (&fd, CMSG_DATA (control) + i * sizeof (int), sizeof fd);
          close (fd);
          closed++;
        }
    }
  return closed;
}

/* Waits up to timeout_ms for fd to have something to read (or to end):
 * 0 when it has, else minus the errno. */
int wait_readable (int fd, int timeout_ms)
{
  pollfd wanted = { fd, POLLIN, 0 };
  int ready = poll (&wanted, 1, timeout_ms);
  if (ready == 0)
    return -ETIMEDOUT;
  if (ready < 0 && errno != EINTR)
    return -errno;
  return 0;
}

}  // namespace

std::ptrdiff_t receive_closing_descriptors (int fd, void *buffer, std::size_t length,
                                            unsigned *descriptors, int timeout_ms, bool likely_empty)
{
  alignas (cmsghdr) char control[CMSG_SPACE (MAX_DESCRIPTORS * sizeof (int))];
  if (likely_empty)
    if (int failure = wait_readable (fd, timeout_ms))
      return failure;
  for (;;)
    {
      iovec part = { buffer, length };
      msghdr header = {};
      header.msg_iov = &part;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      /* Close-on-exec from the start, so that nothing started meanwhile
       * inherits what is about to be closed. */
      ssize_t n = recvmsg (fd, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
      if (n >= 0)
        {
          *descriptors += close_descriptors (header);
          return n;
        }
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return -errno;
      if (int failure = wait_readable (fd, timeout_ms))
        return failure;
    }
}

std::ptrdiff_t send_without_waiting (int fd, const void *buffer, std::size_t length)
{
  for (;;)
    {
      ssize_t n = send (fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0)
        return n;
      if (errno == EINTR)
        continue;
      return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
}

int wait_for_socket (int fd, int wanted, int timeout_ms)
{
  pollfd waiting = { fd, (short) (((wanted & SOCKET_READABLE) ? POLLIN : 0) | ((wanted & SOCKET_WRITABLE) ? POLLOUT : 0)),
                     0 };
  int ready = poll (&waiting, 1, timeout_ms);
  if (ready == 0)
    return -ETIMEDOUT;
  if (ready < 0)
    return errno == EINTR ? 0 : -errno;
  int found = 0;
  if (waiting.revents & POLLIN)
    found |= SOCKET_READABLE;
  if (waiting.revents & POLLOUT)
    found |= SOCKET_WRITABLE;
  if (waiting.revents & (POLLHUP | POLLERR | POLLNVAL))
    found |= wanted;
  return found;
}

long socket_peer_pid (int fd)
{
  ucred peer = {};
  socklen_t size = sizeof peer;
  if (getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer || peer.pid <= 0)
    return -1;
  return peer.pid;
}

void pause_between_reads (unsigned long microseconds)
{
#ifdef __linux__
  thread_local bool slack_made_small = false;
  if (!slack_made_small)
    {
      prctl (PR_SET_TIMERSLACK, PAUSE_SLACK_NS, 0, 0, 0);
      slack_made_small = true;
    }
#endif
  timespec left = { (time_t) (microseconds / 1000000), (long) (microseconds % 1000000) * 1000 };
  while (nanosleep (&left, &left) != 0 && errno == EINTR)
    ;
}
