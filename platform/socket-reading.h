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
