/* The output of the running monitor: lines on their way to standard
 * output.
 *
 * Lines come from the thread that reads the monitor's connection (which
 * formats them as each message is read), and from the main
 * thread.  They are queued here in the order they are added and written
 * by a thread of their own, so that neither of the others ever waits for
 * the reader of standard output, except on purpose:
 *
 * - Batching.  A line that comes after a quiet spell is written at once;
 *   within 2 ms of a write the next one waits for the rest of the interval
 *   (or for 64 KiB), gathering what comes, so that a burst costs one write
 *   per batch instead of one per line.
 * - Holding.  While a hold is in force nothing is written: an owner line
 *   waits until its subscription is known to be in force at the bus.
 * - Back-pressure.  While 16 MiB or more have not been written,
 *   wait_for_room() blocks the reading thread, and with it the reading of
 *   the socket: the bus daemon holds what comes next, and memory here stays
 *   bounded.  This holds while a hold is in force too, and then the held
 *   lines are written all the same: the answer that ends the hold comes
 *   through the same socket, behind the signals that filled the queue, so
 *   the writer must depend on the reader alone.
 *
 * Lines are never dropped while the output is open; close() ends the
 * adding, and what was added is then written whatever the holds. */
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "gutil.h"

class monitor_output
{
public:
  using guard = std::unique_lock<std::mutex>;

  /* Starts the writer.  on_event runs on the default main context, with
   * user_data, when the output has failed and when, once closed, it has
   * written everything; it looks at failure() and drained() to see which.
   * It may run more than once for one event.  Lines are written in the
   * console's character set, as g_print writes, unless utf8_only says
   * that they stay UTF-8 whatever the console takes (JSON). */
  monitor_output (GSourceFunc on_event, gpointer user_data, bool utf8_only = false);
  ~monitor_output ();
  monitor_output (const monitor_output &) = delete;
  monitor_output &operator= (const monitor_output &) = delete;

  /* Adding lines and the state they depend on go under this lock, so that
   * whoever changes that state and adds a line does both at once. */
  guard lock ();

  /* With the lock held.  add() appends text (one or more whole lines);
   * nothing is taken once the output is closed or has failed.  hold()
   * and release() nest. */
  void add (const guard &held, const char *text, std::size_t length);
  void hold (const guard &held);
  void release (const guard &held);
  /* Whether add() takes lines. */
  bool open (const guard &held) const;
  /* Blocks, letting the lock go meanwhile, while too much is waiting to
   * be written.  For the reading thread only. */
  void wait_for_room (guard &held);

  /* Ends the adding; what was added is written at once, holds or not. */
  void close ();
  /* For the end of the process: closes, then waits until everything is
   * written, the output fails, or the reader has taken nothing for
   * stall_us.  A reader that keeps taking data gets every line, however
   * long it takes; the output ends inside a line only where the reader
   * stopped taking it.  Returns whether everything was written. */
  bool finish (gint64 stall_us);
  /* Records a failure found outside the writer (the reader went away). */
  void fail (int error_number);
  /* When standard output is a pipe or a socket, watches it for its reader
   * going away, which a pipe shows as an error on the write end even when
   * nothing is being written; a file or a terminal is never watched. */
  void watch_reader ();

  /* errno of the failure, 0 while the output works. */
  int failure ();
  /* Whether the output is closed and everything has been written. */
  bool drained ();

  /* Stops the writer (it must not be blocked in a write: the output has
   * failed or drained) and wakes a waiting reader for good. */
  void stop ();

private:
  bool accepting () const; /* with the lock held */
  static gboolean on_reader_gone (gpointer user_data);
  void run_writer ();
  bool write_out (const std::string &chunk);
  void report_written (std::size_t length);
  void notify_event ();

  const bool utf8_only_;
  std::mutex mutex_;
  std::condition_variable writer_wake_; /* the writer waits for lines */
  std::condition_variable room_;        /* the reader waits for room */
  std::condition_variable written_;     /* finish() waits for the writer */

  std::deque<std::string> chunks_; /* lines not yet taken by the writer */
  std::size_t queued_ = 0;         /* bytes in chunks_ */
  std::size_t unwritten_ = 0;      /* queued_ and what the writer has taken but not written */
  int holds_ = 0;
  bool closed_ = false;
  bool stopping_ = false;
  bool writing_ = false;
  int failure_ = 0;
  gint64 last_write_us_ = 0;
  gint64 last_progress_us_ = 0;

  g_ref<GSource> events_;
  guint reader_watch_ = 0;
  std::thread writer_;
};
