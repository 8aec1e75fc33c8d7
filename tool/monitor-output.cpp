#include "monitor-output.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "console-streams.h"
#include "gutil.h"
#include "standard-output.h"

namespace {

/* Above this much unwritten text the reading thread stops taking messages off the
 * connection.  Far more than any burst a reader keeping up leaves behind,
 * far less than what a stalled reader would otherwise let pile up. */
constexpr std::size_t PENDING_LIMIT = 16 * 1024 * 1024;

/* Lines are kept in chunks of about this size, and this much waiting is
 * written without waiting for the write interval to pass. */
constexpr std::size_t BATCH_SIZE = 64 * 1024;

/* Within this long after a write, the next one waits for the rest of the
 * interval, gathering what comes: a stream of signals that arrive one by
 * one would otherwise cost a write per line. */
constexpr gint64 WRITE_INTERVAL_US = 2000;

/* The event source fires when its ready time is set (from any thread);
 * dispatching clears it again. */
gboolean dispatch_event (GSource *source, GSourceFunc callback, gpointer user_data)
{
  g_source_set_ready_time (source, -1);
  return callback (user_data);
}

GSourceFuncs event_source_funcs = { nullptr, nullptr, dispatch_event, nullptr, nullptr, nullptr };

}  // namespace

monitor_output::monitor_output (GSourceFunc on_event, gpointer user_data, bool utf8_only)
    : utf8_only_ (utf8_only)
{
  events_ = adopt_ref (g_source_new (&event_source_funcs, sizeof (GSource)));
  g_source_set_callback (events_.get (), on_event, user_data, nullptr);
  g_source_attach (events_.get (), nullptr);
  writer_ = std::thread (&monitor_output::run_writer, this);
}

monitor_output::~monitor_output ()
{
  stop ();
}

monitor_output::guard monitor_output::lock ()
{
  return guard (mutex_);
}

void monitor_output::add (const guard &, const char *text, std::size_t length)
{
  if (!accepting () || length == 0)
    return;
  bool was_empty = chunks_.empty ();
  if (was_empty || chunks_.back ().size () + length > BATCH_SIZE)
    {
      chunks_.emplace_back ();
      chunks_.back ().reserve (std::max (length, BATCH_SIZE));
    }
  chunks_.back ().append (text, length);
  queued_ += length;
  unwritten_ += length;
  /* The writer waits either for lines or for the rest of the interval; a
   * full batch ends the interval too. */
  if (was_empty || (queued_ >= BATCH_SIZE && queued_ - length < BATCH_SIZE))
    writer_wake_.notify_one ();
}

void monitor_output::hold (const guard &)
{
  holds_++;
}

void monitor_output::release (const guard &)
{
  if (holds_ > 0 && --holds_ == 0)
    writer_wake_.notify_one ();
}

bool monitor_output::open (const guard &) const
{
  return accepting ();
}

bool monitor_output::accepting () const
{
  return !closed_ && !stopping_ && failure_ == 0;
}

void monitor_output::wait_for_room (guard &held)
{
  if (unwritten_ < PENDING_LIMIT || !accepting ())
    return;
  /* Held output is written too once this much waits, so that the answer
   * that ends a hold, which comes through the same socket as the signals
   * after it, is never needed to make room: the writer depends only on
   * the reader. */
  writer_wake_.notify_one ();
  room_.wait (held, [this] { return unwritten_ < PENDING_LIMIT || closed_ || stopping_ || failure_ != 0; });
}

void monitor_output::close ()
{
  guard held (mutex_);
  closed_ = true;
  writer_wake_.notify_one ();
  room_.notify_all ();
  if (chunks_.empty () && !writing_)
    notify_event ();
}

bool monitor_output::finish (gint64 stall_us)
{
  close ();
  guard held (mutex_);
  last_progress_us_ = g_get_monotonic_time ();
  for (;;)
    {
      if (failure_ != 0)
        return false;
      if (chunks_.empty () && !writing_)
        return true;
      gint64 now = g_get_monotonic_time ();
      gint64 give_up = last_progress_us_ + stall_us;
      if (now >= give_up)
        return false;
      written_.wait_for (held, std::chrono::microseconds (give_up - now));
    }
}

void monitor_output::fail (int error_number)
{
  guard held (mutex_);
  if (failure_ == 0)
    failure_ = error_number;
  writer_wake_.notify_one ();
  room_.notify_all ();
  written_.notify_all ();
  notify_event ();
}

void monitor_output::watch_reader ()
{
  reader_watch_ = watch_standard_output_reader (on_reader_gone, this);
}

gboolean monitor_output::on_reader_gone (gpointer user_data)
{
  auto *output = static_cast<monitor_output *> (user_data);
  output->reader_watch_ = 0;
  /* As a write to the pipe would fail now: silently, with status 1. */
  output->fail (EPIPE);
  return G_SOURCE_REMOVE;
}

int monitor_output::failure ()
{
  guard held (mutex_);
  return failure_;
}

bool monitor_output::drained ()
{
  guard held (mutex_);
  return closed_ && chunks_.empty () && !writing_;
}

void monitor_output::stop ()
{
  {
    guard held (mutex_);
    stopping_ = true;
    writer_wake_.notify_one ();
    room_.notify_all ();
  }
  if (writer_.joinable ())
    writer_.join ();
  if (reader_watch_ != 0)
    {
      g_source_remove (reader_watch_);
      reader_watch_ = 0;
    }
  if (events_)
    {
      g_source_destroy (events_.get ());
      events_.reset ();
    }
}

void monitor_output::run_writer ()
{
  guard held (mutex_);
  for (;;)
    {
      if (stopping_ || failure_ != 0)
        return;
      bool may_write = !chunks_.empty () && (holds_ == 0 || closed_ || unwritten_ >= PENDING_LIMIT);
      if (!may_write)
        {
          writer_wake_.wait (held);
          continue;
        }
      if (!closed_ && queued_ < BATCH_SIZE && unwritten_ < PENDING_LIMIT)
        {
          gint64 wait_us = last_write_us_ + WRITE_INTERVAL_US - g_get_monotonic_time ();
          if (wait_us > 0)
            {
              writer_wake_.wait_for (held, std::chrono::microseconds (wait_us));
              continue;
            }
        }

      /* Everything queued goes out in this round; the lines added
       * meanwhile wait for the next one. */
      std::deque<std::string> batch;
      batch.swap (chunks_);
      queued_ = 0;
      writing_ = true;
      held.unlock ();
      bool written = true;
      while (written && !batch.empty ())
        {
          written = write_out (batch.front ());
          batch.pop_front ();
        }
      held.lock ();
      writing_ = false;
      last_write_us_ = g_get_monotonic_time ();
      if (!written)
        return;
      written_.notify_all ();
      if (closed_ && chunks_.empty ())
        notify_event ();
    }
}

/* Writes one chunk (whole lines), without the lock. */
bool monitor_output::write_out (const std::string &chunk)
{
  /* In the locale's character set, as g_print would write the lines
   * (JSON stays UTF-8). */
  g_text converted = utf8_only_ ? nullptr : to_console_charset (chunk.c_str ());
  const char *data = converted ? converted.get () : chunk.data ();
  std::size_t left = converted ? strlen (converted.get ()) : chunk.size ();
  while (left > 0)
    {
      std::ptrdiff_t n = write_standard_output (data, left);
      if (n < 0)
        {
          fail ((int) -n);
          return false;
        }
      data += n;
      left -= (std::size_t) n;
      guard held (mutex_);
      last_progress_us_ = g_get_monotonic_time ();
      written_.notify_all ();
    }
  report_written (chunk.size ());
  return true;
}

void monitor_output::report_written (std::size_t length)
{
  guard held (mutex_);
  unwritten_ -= length;
  if (unwritten_ < PENDING_LIMIT)
    room_.notify_all ();
}

void monitor_output::notify_event ()
{
  if (events_)
    g_source_set_ready_time (events_.get (), 0);
}
