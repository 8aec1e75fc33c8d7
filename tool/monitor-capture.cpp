#include "monitor-capture.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <glib/gi18n.h>
#include <pcap/pcap.h>

namespace {

/* libpcap is loaded when a capture starts, not at every start of the
 * tool: with what it depends on (libdbus, libsystemd, libgcrypt and the
 * compressors) it is ten libraries, a third of the loader's work in a run
 * that captures nothing.  Its functions are declared by its header, so
 * each pointer has the library's own type. */
struct pcap_functions
{
  decltype (&pcap_open_dead) open_dead = nullptr;
  decltype (&pcap_dump_fopen) dump_fopen = nullptr;
  decltype (&pcap_geterr) geterr = nullptr;
  decltype (&pcap_close) close = nullptr;
  decltype (&pcap_dump) dump = nullptr;
  decltype (&pcap_dump_file) dump_file = nullptr;
  decltype (&pcap_dump_flush) dump_flush = nullptr;
  decltype (&pcap_dump_close) dump_close = nullptr;
};

template <typename F> bool find_function (void *library, const char *name, F &function)
{
  function = reinterpret_cast<F> (dlsym (library, name));
  return function != nullptr;
}

/* The library's functions, or nullptr with error set when it cannot be
 * loaded.  Loaded once, and never unloaded. */
const pcap_functions *load_pcap (GError **error)
{
  static pcap_functions functions;
  static const char *failure = [] () -> const char * {
    void *library = dlopen (BUSQUILL_PCAP_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
      return dlerror ();
    pcap_functions found;
    if (!find_function (library, "pcap_open_dead", found.open_dead)
        || !find_function (library, "pcap_dump_fopen", found.dump_fopen)
        || !find_function (library, "pcap_geterr", found.geterr)
        || !find_function (library, "pcap_close", found.close)
        || !find_function (library, "pcap_dump", found.dump)
        || !find_function (library, "pcap_dump_file", found.dump_file)
        || !find_function (library, "pcap_dump_flush", found.dump_flush)
        || !find_function (library, "pcap_dump_close", found.dump_close))
      return dlerror ();
    functions = found;
    return nullptr;
  }();
  if (failure != nullptr)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, _("Cannot start a capture: %s"), failure);
      return nullptr;
    }
  return &functions;
}

constexpr int LINKTYPE_DBUS = 231;
/* The protocol's largest message, and the most that libpcap and Wireshark
 * take for this link type: every message is recorded whole. */
constexpr int CAPTURE_SNAPSHOT_LENGTH = 134217728;

/* Records are gathered in a buffer of this size and written out only
 * whole: a capture cut short (the process killed, the disk full) holds
 * every record that was written, not the start of one. */
constexpr std::size_t CAPTURE_BUFFER_SIZE = 1024 * 1024;
/* The size of libpcap's record header in the file. */
constexpr std::size_t RECORD_HEADER_SIZE = 16;
constexpr auto FLUSH_INTERVAL = std::chrono::milliseconds (100);

}  // namespace

struct monitor_capture
{
  /* Written by the stream's thread, flushed from the main thread too. */
  std::mutex mutex;
  const pcap_functions *pcap_calls = nullptr;
  pcap_t *pcap = nullptr;
  pcap_dumper_t *dumper = nullptr;
  std::size_t buffered = 0;
  bool failed = false;
  /* When the write under way began (monotonic), 0 when none is. */
  std::atomic<gint64> busy_since_us{ 0 };
  /* The file's buffer (glibc sizes a buffer it allocates itself by the
   * file, 4 KiB for a pipe, whatever setvbuf asks): it outlives the file. */
  std::unique_ptr<char[]> buffer;
  /* Writes out what waits every FLUSH_INTERVAL, so that a reader of
   * "--pcap -" sees messages as they come; on a thread of its own, since
   * a reader that stalls blocks the write. */
  std::condition_variable wake;
  bool closing = false;
  std::thread flusher;
};

namespace {

/* Marks the writes of its lifetime as under way. */
struct busy_mark
{
  explicit busy_mark (monitor_capture *capture) : capture (capture)
  {
    capture->busy_since_us = g_get_monotonic_time ();
  }
  ~busy_mark () { capture->busy_since_us = 0; }
  monitor_capture *capture;
};

bool flush_locked (monitor_capture *capture)
{
  busy_mark busy (capture);
  if (capture->pcap_calls->dump_flush (capture->dumper) != 0)
    capture->failed = true;
  capture->buffered = 0;
  return !capture->failed;
}

}  // namespace

monitor_capture *monitor_capture_open (const char *path, GError **error)
{
  const pcap_functions *calls = load_pcap (error);
  if (calls == nullptr)
    return nullptr;
  pcap_t *pcap = calls->open_dead (LINKTYPE_DBUS, CAPTURE_SNAPSHOT_LENGTH);
  if (pcap == nullptr)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, _("Cannot start a capture"));
      return nullptr;
    }
  /* A file of our own rather than pcap_dump_open's, so that its buffer is
   * ours to size and to flush only between records. */
  FILE *file;
  if (strcmp (path, "-") == 0)
    {
      int fd = dup (STDOUT_FILENO);
      file = fd < 0 ? nullptr : fdopen (fd, "wb");
      if (file == nullptr && fd >= 0)
        close (fd);
    }
  else
    file = fopen (path, "wbe");
  if (file == nullptr)
    {
      int saved = errno;
      g_set_error (error, G_IO_ERROR, g_io_error_from_errno (saved), "%s", g_strerror (saved));
      calls->close (pcap);
      return nullptr;
    }
  std::unique_ptr<char[]> buffer (new char[CAPTURE_BUFFER_SIZE]);
  setvbuf (file, buffer.get (), _IOFBF, CAPTURE_BUFFER_SIZE);
  pcap_dumper_t *dumper = calls->dump_fopen (pcap, file);
  if (dumper == nullptr)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", calls->geterr (pcap));
      fclose (file);
      calls->close (pcap);
      return nullptr;
    }
  auto *capture = new monitor_capture;
  capture->pcap_calls = calls;
  capture->pcap = pcap;
  capture->dumper = dumper;
  capture->buffer = std::move (buffer);
  capture->flusher = std::thread ([capture] {
    std::unique_lock<std::mutex> locked (capture->mutex);
    while (!capture->closing)
      {
        if (capture->buffered > 0 && !capture->failed)
          flush_locked (capture);
        capture->wake.wait_for (locked, FLUSH_INTERVAL);
      }
  });
  return capture;
}

bool monitor_capture_write (monitor_capture *capture, const wire_message &message)
{
  std::lock_guard<std::mutex> locked (capture->mutex);
  if (capture->failed)
    return false;
  std::size_t record_size = RECORD_HEADER_SIZE + message.size;
  if (capture->buffered + record_size > CAPTURE_BUFFER_SIZE && !flush_locked (capture))
    return false;
  struct pcap_pkthdr header = {};
  header.ts.tv_sec = (time_t) (message.wall_time_us / G_USEC_PER_SEC);
  header.ts.tv_usec = (suseconds_t) (message.wall_time_us % G_USEC_PER_SEC);
  header.caplen = (bpf_u_int32) message.size;
  header.len = (bpf_u_int32) message.size;
  busy_mark busy (capture);
  capture->pcap_calls->dump (reinterpret_cast<u_char *> (capture->dumper), &header, message.bytes);
  /* A record larger than the buffer went out by itself. */
  capture->buffered = record_size > CAPTURE_BUFFER_SIZE ? 0 : capture->buffered + record_size;
  if (ferror (capture->pcap_calls->dump_file (capture->dumper)))
    capture->failed = true;
  return !capture->failed;
}

bool monitor_capture_flush (monitor_capture *capture)
{
  std::lock_guard<std::mutex> locked (capture->mutex);
  return capture->failed ? false : flush_locked (capture);
}

bool monitor_capture_stalled (monitor_capture *capture, gint64 stall_us)
{
  gint64 since = capture->busy_since_us;
  return since != 0 && g_get_monotonic_time () - since >= stall_us;
}

bool monitor_capture_close (monitor_capture *capture)
{
  if (capture == nullptr)
    return true;
  {
    std::lock_guard<std::mutex> locked (capture->mutex);
    capture->closing = true;
  }
  capture->wake.notify_one ();
  capture->flusher.join ();
  bool written = monitor_capture_flush (capture);
  capture->pcap_calls->dump_close (capture->dumper);
  capture->pcap_calls->close (capture->pcap);
  delete capture;
  return written;
}
