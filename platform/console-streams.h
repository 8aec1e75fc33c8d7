/* What a command that runs until it is stopped needs of its process
 * beyond C's standard streams: being told to stop, a reader of standard
 * output that goes away, and writing standard output directly.
 *
 * Only the POSIX side exists so far (console-streams-posix.cpp); on
 * Windows the same contract would be met with a console control handler
 * and the state of the pipe handle.  The tool calls these names only. */
#pragma once

#include <cstddef>
#include <glib.h>

/* The requests to stop that a command catches: an interrupt from the
 * keyboard, a request to end, the terminal going away. */
enum class stop_request
{
  interrupt,
  terminate,
  hang_up,
};

/* Calls on_stop on the default main context when the request arrives.
 * Returns the source's id, or 0 when the process was started with the
 * request ignored (a background job of a shell, nohup): it stays so. */
guint add_stop_request_watch (stop_request request, GSourceFunc on_stop, gpointer user_data);

/* Ends the process as the request would have ended it had nothing caught
 * it, so that whoever started it sees the usual status. */
[[noreturn]] void end_as_stopped (stop_request request);

/* When standard output is a pipe or a socket, calls on_gone on the default
 * main context once its reader has gone; a pipe shows that as an error on
 * its write end even while nothing is written.  Returns the source's id,
 * or 0 for a file, a terminal or a device, which have no reader to lose. */
guint watch_standard_output_reader (GSourceFunc on_gone, gpointer user_data);

/* Writes some of data (length > 0) to standard output, waiting while it
 * can take nothing.  Returns how many bytes were written, at least one, or
 * minus the errno of the failure. */
std::ptrdiff_t write_standard_output (const char *data, std::size_t length);
