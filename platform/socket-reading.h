/* Reading a Unix-domain socket that may carry descriptors with its bytes.
 *
 * Only the POSIX side exists (socket-reading-posix.cpp): a Windows
 * AF_UNIX socket passes no descriptors.  The tool calls these names only. */
#pragma once

#include <cstddef>

/* Reads up to length bytes (length > 0) from the socket descriptor fd into
 * buffer, waiting at most timeout_ms for the first of them (-1: no limit).
 * Every descriptor that arrives with them is closed at once, and their
 * number is added to *descriptors.  Returns the bytes read, 0 at the end
 * of the stream, or minus the errno of the failure (-ETIMEDOUT when
 * nothing came in time).  likely_empty says that the last read took all
 * there was: then the wait comes first, saving a read that would find
 * nothing. */
std::ptrdiff_t receive_closing_descriptors (int fd, void *buffer, std::size_t length,
                                            unsigned *descriptors, int timeout_ms, bool likely_empty = false);

/* Writes what of length bytes the socket takes now, without waiting.
 * Returns the bytes written, -EAGAIN when it takes none, or minus the
 * errno of the failure (-EPIPE once the other end has gone: never a
 * SIGPIPE). */
std::ptrdiff_t send_without_waiting (int fd, const void *buffer, std::size_t length);

/* What wait_for_socket found: the socket has something to read (or has
 * ended), and room to write. */
constexpr int SOCKET_READABLE = 1;
constexpr int SOCKET_WRITABLE = 2;

/* Waits up to timeout_ms for the socket to be as wanted (SOCKET_READABLE,
 * SOCKET_WRITABLE or both).  Returns what of it was found (0 after a
 * signal), -ETIMEDOUT when nothing came in time, or minus the errno of
 * the failure.  An error or hang-up of the socket counts as what is
 * wanted, for the next read or write to tell. */
int wait_for_socket (int fd, int wanted, int timeout_ms);

/* The process at the other end of a Unix socket, as the kernel recorded
 * it when the socket was connected (SO_PEERCRED), or -1 when unknown. */
long socket_peer_pid (int fd);

/* Sleeps for microseconds on the calling thread, to within a few
 * microseconds.  A thread's timer slack (50 us by default on Linux) would
 * stretch a short pause by half again or more; the first call makes the
 * calling thread's slack small, so it is meant for a thread that reads a
 * socket and does nothing else. */
void pause_between_reads (unsigned long microseconds);
