/* The list command: every name on the bus, with the unique name that owns
 * it, the owner's PID and user and, when the bus runs on this machine, its
 * process; and the activatable names that have no owner yet. */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <glib/gi18n.h>
#include <map>
#include <pwd.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "bus-names.h"
#include "commands.h"
#include "completion.h"
#include "concurrent-calls.h"
#include "connection-options.h"
#include "front-end.h"
#include "gutil.h"
#include "json-value.h"
#include "standard-output.h"
#include "terminal-text.h"
#include "wire-connection.h"

namespace {

gboolean list_unique = FALSE;
gboolean list_acquired = FALSE;
gboolean list_activatable = FALSE;
gboolean list_json = FALSE;

const GOptionEntry list_entries[] = {
  { "unique", 0, 0, G_OPTION_ARG_NONE, &list_unique, N_("Show the unique names"), nullptr },
  { "acquired", 0, 0, G_OPTION_ARG_NONE, &list_acquired, N_("Show the well-known names that have an owner"), nullptr },
  { "activatable", 0, 0, G_OPTION_ARG_NONE, &list_activatable,
    N_("Show the activatable names that have no owner"), nullptr },
  { "json", 0, 0, G_OPTION_ARG_NONE, &list_json, N_("Print JSON lines"), nullptr },
  {}
};

void complete_list (const handler_context &context)
{
  for (const GOptionEntry *entry = list_entries; entry->long_name != nullptr; entry++)
    if (*(gboolean *) entry->arg_data == FALSE)
      context.offer_option (entry->long_name);
}

const char NAME_HAS_NO_OWNER[] = "org.freedesktop.DBus.Error.NameHasNoOwner";

/* What the bus says of a connection (GetConnectionCredentials). */
struct credentials
{
  gint64 pid = -1;
  gint64 uid = -1;
};

credentials read_credentials (GVariant *reply)
{
  credentials result;
  g_ref<GVariant> dictionary = adopt_ref (g_variant_get_child_value (reply, 0));
  guint32 value = 0;
  if (g_variant_lookup (dictionary.get (), "ProcessID", "u", &value))
    result.pid = value;
  if (g_variant_lookup (dictionary.get (), "UnixUserID", "u", &value))
    result.uid = value;
  return result;
}

/* One row of the listing. */
struct name_row
{
  explicit name_row (const char *name, bool activatable = false) : name (name), activatable (activatable) {}

  const char *name; /* borrowed from a listing's reply */
  bool activatable = false; /* activatable, without an owner */
  std::string owner;        /* empty: none known */
  credentials owner_credentials;
};

/* The process of a PID on this machine, from /proc: the command name and,
 * when its control group is in a systemd unit, that unit. */
struct process_record
{
  std::string command;  /* empty: unknown */
  std::string unit;     /* empty: none */
};

std::string read_proc_file (gint64 pid, const char *file)
{
  g_text path (g_strdup_printf ("/proc/%" G_GINT64_FORMAT "/%s", pid, file));
  g_text contents;
  gsize length = 0;
  if (!g_file_get_contents (path.get (), out_ptr (contents), &length, nullptr))
    return {};
  return std::string (contents.get (), length);
}

/* The systemd unit of a control group path: its last component that is a
 * service or a scope ("/user.slice/user-1000.slice/user@1000.service/
 * app.slice/dbus.service" is in dbus.service). */
std::string unit_of_cgroup (std::string_view path)
{
  std::string_view unit;
  while (!path.empty ())
    {
      const std::size_t slash = path.find ('/');
      std::string_view component = path.substr (0, slash);
      if (component.ends_with (".service") || component.ends_with (".scope"))
        unit = component;
      if (slash == std::string_view::npos)
        break;
      path.remove_prefix (slash + 1);
    }
  return std::string (unit);
}

/* The cgroup file lists a line per hierarchy, "ID:CONTROLLERS:PATH": the
 * unified one ("0::") or, on older systems, systemd's own ("name=systemd"). */
std::string unit_of_process (gint64 pid)
{
  const std::string cgroup = read_proc_file (pid, "cgroup");
  std::string_view text = cgroup;
  std::string unit;
  while (!text.empty ())
    {
      const std::size_t end = std::min (text.find ('\n'), text.size ());
      std::string_view line = text.substr (0, end);
      text.remove_prefix (std::min (end + 1, text.size ()));
      const std::size_t first = line.find (':');
      const std::size_t second = first == std::string_view::npos ? first : line.find (':', first + 1);
      if (second == std::string_view::npos)
        continue;
      std::string_view controllers = line.substr (first + 1, second - first - 1);
      if (controllers.empty () || controllers == "name=systemd")
        unit = unit_of_cgroup (line.substr (second + 1));
      if (!unit.empty ())
        break;
    }
  return unit;
}

process_record read_process (gint64 pid)
{
  process_record record;
  record.command = read_proc_file (pid, "comm");
  if (!record.command.empty () && record.command.back () == '\n')
    record.command.pop_back ();
  if (!record.command.empty ())
    record.unit = unit_of_process (pid);
  return record;
}

std::string user_name (gint64 uid)
{
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r ((uid_t) uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string (uid);
}

/* What the rows show of the owners: a process and a user name per PID
 * and UID, each looked up once. */
struct owner_details
{
  /* The PIDs the bus gives name processes of this machine (see
   * bus_is_local). */
  bool local = false;
  std::map<gint64, process_record> processes;
  std::map<gint64, std::string> users;

  const process_record *process (gint64 pid)
  {
    if (!local || pid <= 0)
      return nullptr;
    auto found = processes.find (pid);
    if (found == processes.end ())
      found = processes.emplace (pid, read_process (pid)).first;
    return found->second.command.empty () ? nullptr : &found->second;
  }
  const std::string *user (gint64 uid)
  {
    if (uid < 0)
      return nullptr;
    auto found = users.find (uid);
    if (found == users.end ())
      found = users.emplace (uid, user_name (uid)).first;
    return &found->second;
  }
};

/* The PID of the process at the other end of the connection's socket, as
 * the kernel gives it, or -1. */
gint64 socket_peer_pid (GDBusConnection *connection)
{
  if (GCredentials *peer = g_dbus_connection_get_peer_credentials (connection))
    return g_credentials_get_unix_pid (peer, nullptr);
  GIOStream *stream = g_dbus_connection_get_stream (connection);
  if (!G_IS_SOCKET_CONNECTION (stream))
    return -1;
  GSocket *socket = g_socket_connection_get_socket (G_SOCKET_CONNECTION (stream));
  g_unique<GError> error;
  GCredentials *peer = g_socket_get_credentials (socket, out_ptr (error));
  if (peer == nullptr)
    return -1;
  const gint64 pid = g_credentials_get_unix_pid (peer, nullptr);
  g_object_unref (peer);
  return pid;
}

/* Whether the PIDs the bus gives are those of this machine's /proc: the
 * bus's own PID is the one the kernel names for the socket, or the bus
 * gives our own PID for our connection (a bus whose socket systemd made
 * is named as systemd by the kernel).  Over tcp: the bus knows no PIDs;
 * in another PID namespace, they are not ours. */
bool bus_is_local (gint64 socket_pid, const credentials &bus, const credentials &ours)
{
  if (ours.pid > 0 && ours.pid == (gint64) getpid ())
    return true;
  return bus.pid > 0 && bus.pid == socket_pid;
}

/* The connection of a listing: read off the wire where the transport
 * allows (the calls of a round then go in one write, and their replies
 * come in large reads), else GDBus's. */
class list_connection
{
public:
  list_connection () = default;
  list_connection (const list_connection &) = delete;
  list_connection &operator= (const list_connection &) = delete;
  ~list_connection () { wire_connection_free (wire_); }

  /* Opens the endpoint of the connection options; reports the failure
   * and returns false when it cannot.  What the wire reader cannot open,
   * GDBus tries, so that a failure is told in GDBus's words; but a bus
   * that did not answer in time is not asked again. */
  bool open ()
  {
    g_unique<GError> error;
    g_text address (endpoint_address (out_ptr (error)));
    if (address)
      wire_ = wire_connection_open (address.get (), out_ptr (error));
    if (wire_ != nullptr)
      return true;
    if (g_error_matches (error.get (), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
      {
        report_connection_failure (error.get ());
        return false;
      }
    error.reset ();
    gdbus_ = adopt_ref (open_endpoint_connection (TRUE, out_ptr (error)));
    if (!gdbus_)
      report_connection_failure (error.get ());
    return bool (gdbus_);
  }

  void make_calls (std::vector<concurrent_call> &calls)
  {
    if (wire_ != nullptr)
      make_wire_concurrent_calls (wire_, calls);
    else
      make_concurrent_calls (gdbus_.get (), calls);
  }

  const char *unique_name ()
  {
    return wire_ != nullptr ? wire_connection_unique_name (wire_) : g_dbus_connection_get_unique_name (gdbus_.get ());
  }

  gint64 socket_pid ()
  {
    return wire_ != nullptr ? wire_connection_peer_pid (wire_) : socket_peer_pid (gdbus_.get ());
  }

private:
  wire_connection *wire_ = nullptr;
  g_ref<GDBusConnection> gdbus_;
};

concurrent_call bus_call (const char *method, GVariant *parameters, const char *reply_type)
{
  return { BUS_NAME, BUS_PATH, BUS_NAME, method, parameters, G_VARIANT_TYPE (reply_type) };
}

concurrent_call credentials_call (const char *name)
{
  return bus_call ("GetConnectionCredentials", g_variant_new ("(s)", name), "(a{sv})");
}

/* A call about one name whose failure is that the name has no owner (any
 * more): the row is shown without what it would have given.  Any other
 * failure is reported.  Returns false after a report. */
bool answered_or_gone (const concurrent_call &call)
{
  if (call.reply)
    return true;
  g_text remote (g_dbus_error_get_remote_error (call.error.get ()));
  if (g_strcmp0 (remote.get (), NAME_HAS_NO_OWNER) == 0)
    return true;
  print_error (call.error.get ());
  return false;
}

bool report_failed_call (const concurrent_call &call)
{
  if (call.reply)
    return false;
  print_error (call.error.get ());
  return true;
}

/* Which rows are shown: none of the three options asks for all. */
bool row_wanted (const char *name, bool activatable)
{
  const bool all = !list_unique && !list_acquired && !list_activatable;
  if (activatable)
    return all || list_activatable;
  if (name[0] == ':')
    return all || list_unique;
  return all || list_acquired;
}

/* The rows from the two listings, sorted in byte order; the names of
 * both replies are borrowed. */
std::vector<name_row> make_rows (GVariant *names_reply, GVariant *activatable_reply)
{
  std::vector<const char *> listed;
  g_ref<GVariant> names = adopt_ref (g_variant_get_child_value (names_reply, 0));
  gsize count = 0;
  const char **borrowed = g_variant_get_strv (names.get (), &count);
  listed.assign (borrowed, borrowed + count);
  g_free (borrowed);
  std::sort (listed.begin (), listed.end (), [] (const char *a, const char *b) { return std::strcmp (a, b) < 0; });

  std::vector<const char *> activatable;
  if (activatable_reply != nullptr)
    {
      g_ref<GVariant> activatable_names = adopt_ref (g_variant_get_child_value (activatable_reply, 0));
      borrowed = g_variant_get_strv (activatable_names.get (), &count);
      for (gsize i = 0; i < count; i++)
        if (!std::binary_search (listed.begin (), listed.end (), borrowed[i],
                                 [] (const char *a, const char *b) { return std::strcmp (a, b) < 0; }))
          activatable.push_back (borrowed[i]);
      g_free (borrowed);
    }

  std::vector<name_row> rows;
  for (const char *name : listed)
    if (row_wanted (name, false))
      rows.emplace_back (name);
  for (const char *name : activatable)
    if (row_wanted (name, true))
      rows.emplace_back (name, true);
  std::sort (rows.begin (), rows.end (),
             [] (const name_row &a, const name_row &b) { return std::strcmp (a.name, b.name) < 0; });
  /* A bus that lists a name twice shows it once. */
  rows.erase (std::unique (rows.begin (), rows.end (),
                           [] (const name_row &a, const name_row &b) { return std::strcmp (a.name, b.name) == 0; }),
              rows.end ());
  return rows;
}

/* Fills in the owners and their credentials, the calls of each round all
 * in flight at once: the owners of the well-known names and the
 * credentials of the unique names, then the credentials of owners not
 * met among those.  Returns false when a call failed otherwise than by a
 * name gone. */
bool fetch_owners (list_connection &connection, std::vector<name_row> &rows,
                   const credentials &bus_credentials)
{
  bool all_answered = true;
  std::vector<concurrent_call> calls;
  calls.reserve (rows.size ());
  for (const name_row &row : rows)
    if (row.activatable)
      continue;
    else if (row.name[0] == ':')
      calls.push_back (credentials_call (row.name));
    else
      calls.push_back (bus_call ("GetNameOwner", g_variant_new ("(s)", row.name), "(s)"));
  connection.make_calls (calls);

  std::map<std::string, credentials, std::less<>> known{ { BUS_NAME, bus_credentials } };
  std::size_t next = 0;
  for (name_row &row : rows)
    {
      if (row.activatable)
        continue;
      const concurrent_call &call = calls[next++];
      all_answered &= answered_or_gone (call);
      if (!call.reply)
        continue;
      if (row.name[0] == ':')
        {
          row.owner = row.name;
          known.emplace (row.name, read_credentials (call.reply.get ()));
        }
      else
        {
          const char *owner = nullptr;
          g_variant_get (call.reply.get (), "(&s)", &owner);
          row.owner = owner;
        }
    }

  /* A name acquired since the listing, or listed without its owner
   * (--acquired). */
  std::vector<std::string> unknown;
  for (const name_row &row : rows)
    if (!row.owner.empty () && known.find (row.owner) == known.end ()
        && std::find (unknown.begin (), unknown.end (), row.owner) == unknown.end ())
      unknown.push_back (row.owner);
  std::vector<concurrent_call> late;
  late.reserve (unknown.size ());
  for (const std::string &owner : unknown)
    late.push_back (credentials_call (owner.c_str ()));
  connection.make_calls (late);
  for (std::size_t i = 0; i < late.size (); i++)
    {
      all_answered &= answered_or_gone (late[i]);
      if (late[i].reply)
        known.emplace (unknown[i], read_credentials (late[i].reply.get ()));
    }

  for (name_row &row : rows)
    if (auto found = known.find (row.owner); found != known.end ())
      row.owner_credentials = found->second;
  return all_answered;
}

/* The terminal columns that text takes: wide characters two, combining
 * and other zero-width ones none.  text is valid UTF-8 (escaped). */
std::size_t text_columns (const char *text)
{
  std::size_t columns = 0;
  for (const char *p = text; *p != '\0'; p = g_utf8_next_char (p))
    {
      const gunichar c = g_utf8_get_char (p);
      columns += g_unichar_iszerowidth (c) ? 0 : g_unichar_iswide (c) ? 2 : 1;
    }
  return columns;
}

/* The cells of one row as the terminal shows them, escaped. */
struct row_cells
{
  std::string name, owner, pid, user, process;
};

std::string safe_text (const char *text)
{
  g_text storage;
  return terminal_safe (text, storage);
}

row_cells text_cells (const name_row &row, owner_details &details)
{
  row_cells cells;
  cells.name = safe_text (row.name);
  cells.owner = row.activatable ? "(activatable)" : row.owner.empty () ? "-" : safe_text (row.owner.c_str ());
  const credentials &owner = row.owner_credentials;
  cells.pid = owner.pid >= 0 ? std::to_string (owner.pid) : "-";
  const std::string *user = details.user (owner.uid);
  cells.user = user != nullptr ? safe_text (user->c_str ()) : "-";
  const process_record *process = details.process (owner.pid);
  if (process == nullptr)
    cells.process.assign (1, '-'); /* = "-" draws a false -Wrestrict of GCC 12 at -O3 */
  else if (process->unit.empty ())
    cells.process = safe_text (process->command.c_str ());
  else
    cells.process = safe_text ((process->command + " (" + process->unit + ")").c_str ());
  return cells;
}

void append_padded (GString *line, const std::string &cell, std::size_t width)
{
  g_string_append_len (line, cell.data (), cell.size ());
  for (std::size_t columns = text_columns (cell.c_str ()); columns < width; columns++)
    g_string_append_c (line, ' ');
  g_string_append (line, "  ");
}

/* The table: columns as wide as their widest cell, the process last and
 * not padded, since it may hold spaces; a header on a terminal. */
void print_rows_text (const std::vector<name_row> &rows, owner_details &details)
{
  std::vector<row_cells> table;
  table.reserve (rows.size () + 1);
  if (isatty (fileno (stdout)))
    table.push_back ({ _("NAME"), _("OWNER"), _("PID"), _("USER"), _("PROCESS") });
  for (const name_row &row : rows)
    table.push_back (text_cells (row, details));

  std::size_t widths[4] = {};
  for (const row_cells &cells : table)
    {
      widths[0] = std::max (widths[0], text_columns (cells.name.c_str ()));
      widths[1] = std::max (widths[1], text_columns (cells.owner.c_str ()));
      widths[2] = std::max (widths[2], text_columns (cells.pid.c_str ()));
      widths[3] = std::max (widths[3], text_columns (cells.user.c_str ()));
    }
  g_unique<GString> text (g_string_new (nullptr));
  for (const row_cells &cells : table)
    {
      append_padded (text.get (), cells.name, widths[0]);
      append_padded (text.get (), cells.owner, widths[1]);
      append_padded (text.get (), cells.pid, widths[2]);
      append_padded (text.get (), cells.user, widths[3]);
      g_string_append_len (text.get (), cells.process.data (), cells.process.size ());
      g_string_append_c (text.get (), '\n');
    }
  g_print ("%s", text->str);
}

void add_member (json_writer &writer, const char *name, const std::string *text)
{
  writer.member (name);
  if (text == nullptr || text->empty ())
    writer.null ();
  else
    {
      /* JSON is UTF-8; a process may name itself otherwise. */
      g_text valid (g_utf8_make_valid (text->c_str (), text->size ()));
      writer.string (valid.get ());
    }
}

void add_number_member (json_writer &writer, const char *name, gint64 number)
{
  writer.member (name);
  if (number < 0)
    writer.null ();
  else
    writer.integer (number);
}

/* --json: a line per row, the values as they came, null where the text
 * shows "-". */
void print_rows_json (const std::vector<name_row> &rows, owner_details &details)
{
  g_unique<GString> text (g_string_new (nullptr));
  json_writer writer (text.get ());
  for (const name_row &row : rows)
    {
      const credentials &owner = row.owner_credentials;
      const process_record *process = details.process (owner.pid);
      const std::string name = row.name;
      writer.begin_object ();
      add_member (writer, "name", &name);
      add_member (writer, "owner", &row.owner);
      writer.member ("activatable");
      writer.boolean (row.activatable);
      add_number_member (writer, "pid", owner.pid);
      add_number_member (writer, "uid", owner.uid);
      add_member (writer, "user", details.user (owner.uid));
      add_member (writer, "process", process != nullptr ? &process->command : nullptr);
      add_member (writer, "unit", process != nullptr ? &process->unit : nullptr);
      writer.end_object ();
      writer.end_line ();
    }
  write_output_unconverted (text->str, text->len);
}

bool list_work (handler_context &context)
{
  list_connection connection;
  if (!connection.open ())
    return false;
  if (*context.argc > 1)
    {
      g_printerr (_("Error: Too many arguments.\n"));
      return false;
    }

  /* The listings and the credentials of the bus and of our own
   * connection, which say whether the bus's PIDs are this machine's. */
  const bool want_activatable = list_activatable || (!list_unique && !list_acquired);
  const char *own_name = connection.unique_name ();
  std::vector<concurrent_call> calls;
  calls.push_back (bus_call ("ListNames", nullptr, "(as)"));
  calls.push_back (credentials_call (BUS_NAME));
  calls.push_back (credentials_call (own_name));
  if (want_activatable)
    calls.push_back (bus_call ("ListActivatableNames", nullptr, "(as)"));
  connection.make_calls (calls);
  if (report_failed_call (calls[0]) || (want_activatable && report_failed_call (calls[3])))
    return false;

  credentials bus_credentials, own_credentials;
  if (calls[1].reply)
    bus_credentials = read_credentials (calls[1].reply.get ());
  if (calls[2].reply)
    own_credentials = read_credentials (calls[2].reply.get ());

  std::vector<name_row> rows = make_rows (calls[0].reply.get (),
                                          want_activatable ? calls[3].reply.get () : nullptr);
  const bool all_answered = fetch_owners (connection, rows, bus_credentials);

  owner_details details;
  details.local = bus_is_local (connection.socket_pid (), bus_credentials, own_credentials);
  if (list_json)
    print_rows_json (rows, details);
  else
    print_rows_text (rows, details);
  return all_answered && !output_failed ();
}

/* The listing opens its own connection, the process's only one. */
bool list_connects_itself ()
{
  return true;
}

}  // namespace

const command_handler list_command = {
  list_entries, nullptr, N_("List the names on the bus."), nullptr, list_work, complete_list, nullptr,
  list_connects_itself,
};
