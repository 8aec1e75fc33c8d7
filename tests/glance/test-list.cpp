/* The list command against private buses: the names, their owners and the
 * owners' credentials checked against the test processes themselves, the
 * activatable names, the filters, the table and its JSON, and the owners
 * that are not what the bus remembers. */
#include <algorithm>
#include <csignal>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

#include "fake-bus.h"
#include "harness.h"

namespace {

const char first_name[] = "org.busquill.ListFirst";
const char second_name[] = "org.busquill.ListSecond";

/* A row of the table in a pipe: the four padded columns, and the process
 * after them, which may hold spaces. */
struct list_row
{
  std::string name, owner, pid, user, process;
};

std::vector<list_row> parse_rows (const std::string &out)
{
  std::vector<list_row> rows;
  for (const std::string &line : split_lines (out))
    {
      std::istringstream words (line);
      list_row row;
      words >> row.name >> row.owner >> row.pid >> row.user;
      std::getline (words >> std::ws, row.process);
      rows.push_back (row);
    }
  return rows;
}

const list_row *find_row (const std::vector<list_row> &rows, const std::string &name)
{
  for (const list_row &row : rows)
    if (row.name == name)
      return &row;
  return nullptr;
}

std::string own_user ()
{
  struct passwd *entry = getpwuid (getuid ());
  return entry != nullptr ? entry->pw_name : std::to_string (getuid ());
}

class List : public service_suite<List>
{
public:
  static std::vector<std::string> service_names () { return { first_name, second_name }; }
};

TEST_F (List, RowsNameOwnersAndTheirProcesses)
{
  run_result r = run_busquill ({ "list", "--session" });
  ASSERT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.err, "");
  std::vector<list_row> rows = parse_rows (r.out);

  /* Sorted in byte order, every name once. */
  std::vector<std::string> names;
  for (const list_row &row : rows)
    names.push_back (row.name);
  EXPECT_TRUE (std::is_sorted (names.begin (), names.end ())) << r.out;
  EXPECT_EQ (std::adjacent_find (names.begin (), names.end ()), names.end ()) << r.out;

  const std::string unique = service->unique_name ();
  const std::string pid = std::to_string (service->process ().pid ());
  for (const std::string &name : { unique, std::string (first_name), std::string (second_name) })
    {
      const list_row *row = find_row (rows, name);
      ASSERT_NE (row, nullptr) << name << "\n" << r.out;
      EXPECT_EQ (row->owner, unique) << name;
      EXPECT_EQ (row->pid, pid) << name;
      EXPECT_EQ (row->user, own_user ()) << name;
      /* The command name as the kernel keeps it, cut at 15 bytes; a unit
       * after it when the test runs in one. */
      EXPECT_EQ (row->process.rfind ("busquill-test-s", 0), 0u) << row->process;
    }

  const list_row *bus = find_row (rows, "org.freedesktop.DBus");
  ASSERT_NE (bus, nullptr) << r.out;
  const std::vector<pid_t> bus_processes = bus_environment::session ().processes ();
  EXPECT_NE (std::find (bus_processes.begin (), bus_processes.end (), std::stoi (bus->pid)), bus_processes.end ())
      << bus->pid;
  EXPECT_EQ (bus->process.rfind (bus_environment::traits ().bus_credentials_command, 0), 0u) << bus->process;

  /* Our own connection is on the bus too. */
  EXPECT_TRUE (std::any_of (rows.begin (), rows.end (), [] (const list_row &row) {
    return row.name[0] == ':' && row.process.rfind ("busquill", 0) == 0 && row.process.rfind ("busquill-test", 0) != 0;
  })) << r.out;

  /* An activatable name without an owner. */
  const list_row *activatable = find_row (rows, "org.busquill.Activatable");
  ASSERT_NE (activatable, nullptr) << r.out;
  EXPECT_EQ (activatable->owner, "(activatable)");
  EXPECT_EQ (activatable->pid + activatable->user + activatable->process, "---");

  /* The columns line up: the owner stands at the same place in every
   * line. */
  const std::vector<std::string> lines = split_lines (r.out);
  const std::size_t owner_column = lines[0].find (rows[0].owner, rows[0].name.size ());
  for (std::size_t i = 0; i < lines.size (); i++)
    EXPECT_EQ (lines[i].compare (owner_column, rows[i].owner.size (), rows[i].owner), 0) << lines[i];
}

TEST_F (List, FiltersKeepTheirSets)
{
  struct filter_case
  {
    std::vector<std::string> options;
    bool unique, acquired, activatable;
  };
  const filter_case cases[] = {
    { { "--unique" }, true, false, false },
    { { "--acquired" }, false, true, false },
    { { "--activatable" }, false, false, true },
    { { "--unique", "--activatable" }, true, false, true },
    { {}, true, true, true },
  };
  for (const filter_case &c : cases)
    {
      std::vector<std::string> args{ "list", "--session" };
      args.insert (args.end (), c.options.begin (), c.options.end ());
      run_result r = run_busquill (args);
      ASSERT_EQ (r.status, 0) << r.err;
      bool seen_unique = false, seen_acquired = false, seen_activatable = false;
      for (const list_row &row : parse_rows (r.out))
        {
          const bool activatable = row.owner == "(activatable)";
          seen_unique |= row.name[0] == ':';
          seen_acquired |= row.name[0] != ':' && !activatable;
          seen_activatable |= activatable;
          if (row.name == first_name)
            {
              EXPECT_EQ (row.owner, service->unique_name ());
            }
        }
      const std::string label = c.options.empty () ? "(all)" : c.options[0];
      EXPECT_EQ (seen_unique, c.unique) << label << "\n" << r.out;
      EXPECT_EQ (seen_acquired, c.acquired) << label << "\n" << r.out;
      EXPECT_EQ (seen_activatable, c.activatable) << label << "\n" << r.out;
    }

  /* Completion offers the options not given yet. */
  for (const auto &[line, out] : std::initializer_list<std::pair<std::string, std::string>>{
           { "busquill list --session ", "--unique \n--acquired \n--activatable \n--json \n" },
           { "busquill list --session --acquired -", "--unique \n--activatable \n--json \n" },
           { "busquill list ", "--system \n--session \n--address \n" } })
    {
      run_result r = run_busquill ({ "complete", line, std::to_string (line.size ()) });
      EXPECT_EQ (r.out, out) << line;
    }

  run_result extra = run_busquill ({ "list", "--session", "word" });
  EXPECT_EQ (extra.status, 1);
  EXPECT_EQ (extra.out, "");
  EXPECT_EQ (extra.err, "Error: Too many arguments.\n");
}

TEST_F (List, HeaderOnlyOnATerminal)
{
  run_options terminal;
  terminal.terminal = true;
  run_result r = run_busquill ({ "list", "--session", "--acquired" }, terminal);
  ASSERT_EQ (r.status, 0) << r.out;
  std::vector<std::string> lines = split_lines (r.out);
  ASSERT_GE (lines.size (), 3u) << r.out;
  /* The header's words stand at the columns of the rows. */
  const std::string &header = lines[0];
  ASSERT_EQ (header.rfind ("NAME ", 0), 0u) << header;
  const std::size_t owner = header.find ("OWNER"), pid = header.find ("PID"), user = header.find ("USER"),
                    process = header.find ("PROCESS");
  ASSERT_TRUE (owner < pid && pid < user && user < process) << header;
  for (std::size_t i = 1; i < lines.size (); i++)
    {
      const std::string &line = lines[i];
      for (std::size_t column : { owner, pid, user, process })
        {
          ASSERT_GT (line.size (), column) << line;
          EXPECT_NE (line[column], ' ') << line;
          EXPECT_EQ (line.substr (column - 2, 2), "  ") << line;
        }
    }

  run_result pipe = run_busquill ({ "list", "--session", "--acquired" });
  EXPECT_EQ (pipe.out.find ("NAME"), std::string::npos) << pipe.out;
}

TEST_F (List, JsonRowsCarryTheValues)
{
  run_result r = run_busquill ({ "list", "--session", "--json" });
  ASSERT_EQ (r.status, 0) << r.err;
  const std::string unique = service->unique_name ();
  const std::string expected_tail = std::string (",\"activatable\":false,\"pid\":")
                                    + std::to_string (service->process ().pid ()) + ",\"uid\":"
                                    + std::to_string (getuid ()) + ",\"user\":\"" + own_user () + "\"";
  bool seen = false, seen_activatable = false;
  for (const std::string &line : split_lines (r.out))
    {
      const std::string canonical = canonical_json (line);
      EXPECT_EQ (canonical, line) << "not one compact JSON document: " << line;
      if (line.rfind (std::string ("{\"name\":\"") + first_name + "\"", 0) == 0)
        {
          seen = true;
          EXPECT_EQ (line.rfind (std::string ("{\"name\":\"") + first_name + "\",\"owner\":\"" + unique + "\""
                                     + expected_tail + ",\"process\":\"busquill-test-s",
                                 0),
                     0u)
              << line;
        }
      if (line.rfind ("{\"name\":\"org.busquill.Activatable\"", 0) == 0)
        {
          seen_activatable = true;
          EXPECT_EQ (line, "{\"name\":\"org.busquill.Activatable\",\"owner\":null,\"activatable\":true,\"pid\":null,"
                           "\"uid\":null,\"user\":null,\"process\":null,\"unit\":null}");
        }
    }
  EXPECT_TRUE (seen) << r.out;
  EXPECT_TRUE (seen_activatable) << r.out;
}

/* A client started by list-client: READY, its unique name, its PID and,
 * after a hand-over, its child's. */
struct list_client
{
  background_process process;
  std::vector<std::string> ready;
  pid_t child = -1;

  void start (const std::string &name, std::vector<std::string> extra = {})
  {
    std::vector<std::string> argv{ LIST_CLIENT_BINARY, bus_environment::session ().address (), name };
    argv.insert (argv.end (), extra.begin (), extra.end ());
    process.start (argv);
    ASSERT_TRUE (process.wait_for_lines (1)) << process.output ();
    std::istringstream words (process.lines ()[0]);
    std::string word;
    while (words >> word)
      ready.push_back (word);
    ASSERT_GE (ready.size (), 3u) << process.output ();
    if (ready.size () > 3)
      child = std::stoi (ready[3]);
  }
  ~list_client ()
  {
    if (child > 0)
      kill (child, SIGKILL);
  }
};

/* The process column holds what a process calls itself: escaped, never
 * cut, and last, whatever spaces it holds. */
TEST (ListOwners, ProcessTextIsEscaped)
{
  list_client client;
  client.start ("org.busquill.ListEscaped", { "--comm", "a\x1b[2J\xff b" });
  run_result r = run_busquill ({ "list", "--session", "--acquired" });
  ASSERT_EQ (r.status, 0) << r.err;
  const std::vector<list_row> rows = parse_rows (r.out);
  const list_row *row = find_row (rows, "org.busquill.ListEscaped");
  ASSERT_NE (row, nullptr) << r.out;
  EXPECT_EQ (row->pid, client.ready[2]);
  EXPECT_EQ (row->process.rfind ("a\\u001b[2J\\xff b", 0), 0u) << row->process;

  run_result json = run_busquill ({ "list", "--session", "--acquired", "--json" });
  EXPECT_NE (json.out.find ("\"process\":\"a\\u001b[2J\xef\xbf\xbd b\""), std::string::npos) << json.out;
}

/* The bus keeps the credentials of the process that connected; after it
 * handed its socket to a child and exited, the row shows that PID and no
 * process, not an error. */
TEST (ListOwners, StaleCredentialsNameNoProcess)
{
  list_client client;
  client.start ("org.busquill.ListHandedOver", { "--hand-over" });
  ASSERT_EQ (client.process.wait_for_exit (10000), 0);
  ASSERT_GT (client.child, 0);
  run_result r = run_busquill ({ "list", "--session" });
  ASSERT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.err, "");
  std::vector<list_row> rows = parse_rows (r.out);
  for (const std::string &name : { std::string ("org.busquill.ListHandedOver"), client.ready[1] })
    {
      const list_row *row = find_row (rows, name);
      ASSERT_NE (row, nullptr) << name << "\n" << r.out;
      EXPECT_EQ (row->owner, client.ready[1]);
      EXPECT_EQ (row->pid, client.ready[2]);
      EXPECT_EQ (row->user, own_user ());
      EXPECT_EQ (row->process, "-");
    }
}

/* A service that quits between the listing and the questions about its
 * names: its rows are shown without an owner, and the run succeeds. */
TEST (ListOwners, NamesGoneMidListingHaveNoOwner)
{
  test_service service;
  service.start (bus_environment::session ().address (), { "org.busquill.ListGone" });
  const std::string unique = service.unique_name ();
  run_options probe = preloaded (LIST_PROBE_LIBRARY);
  probe.environment.push_back ({ "BUSQUILL_PROBE_QUIT", "org.busquill.ListGone" });
  run_result r = run_busquill ({ "list", "--session" }, probe);
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.err, "");
  std::vector<list_row> rows = parse_rows (r.out);
  for (const std::string &name : { std::string ("org.busquill.ListGone"), unique })
    {
      const list_row *row = find_row (rows, name);
      ASSERT_NE (row, nullptr) << name << "\n" << r.out;
      EXPECT_EQ (row->owner + row->pid + row->user + row->process, "----") << name;
    }
  EXPECT_EQ (service.process ().wait_for_exit (10000), 0);
}


/* The command name of this process, as /proc gives it. */
std::string own_command ()
{
  std::ifstream comm ("/proc/self/comm");
  std::string command;
  std::getline (comm, command);
  return command;
}

/* A bus that knows no PIDs of this machine's (tcp:) is listed over
 * GDBus, and its PIDs name no process; over its Unix socket the kernel
 * names the process that listens, which is the one the bus says it is,
 * and the process is shown. */
TEST (ListFakeBus, ProcessesOnlyWhereTheSocketSaysTheBusIsLocal)
{
  const std::string pid = std::to_string (getpid ());
  struct transport_case
  {
    const char *listen;
    std::string process;
  } cases[] = {
    { "unix:tmpdir=/tmp", own_command () },
    { "tcp:host=127.0.0.1", "-" },
  };
  for (const transport_case &c : cases)
    {
      SCOPED_TRACE (c.listen);
      fake_bus bus (":1.1", {}, {}, c.listen);
      run_result r = run_busquill ({ "list", "--address", bus.address () });
      ASSERT_EQ (r.status, 0) << r.err;
      EXPECT_EQ (r.err, "");
      const std::vector<list_row> rows = parse_rows (r.out);
      ASSERT_EQ (rows.size (), 3u) << r.out;
      EXPECT_EQ (rows[0].name, ":1.1");
      EXPECT_EQ (rows[1].name, "org.busquill.Fake");
      for (int i : { 0, 1 })
        {
          EXPECT_EQ (rows[i].owner, ":1.1");
          EXPECT_EQ (rows[i].pid, pid);
          EXPECT_EQ (rows[i].user, own_user ());
          EXPECT_EQ (rows[i].process, c.process);
        }
      EXPECT_EQ (rows[2].name + " " + rows[2].owner + rows[2].pid + rows[2].user + rows[2].process,
                 "org.busquill.Sleeper (activatable)---");
    }
}

/* A bus that never answers a call: each such call ends after the tool's
 * time-out with GIO's words, the rows are still shown, and the status is
 * 1; a listing never answered shows nothing. */
TEST (ListFakeBus, UnansweredCallsTimeOut)
{
  struct unanswered_case
  {
    const char *member;
    std::size_t rows;
  } cases[] = {
    { "GetNameOwner", 3 },
    { "ListNames", 0 },
  };
  for (const unanswered_case &c : cases)
    {
      SCOPED_TRACE (c.member);
      fake_bus bus (":1.1", {}, { c.member });
      run_result r = run_busquill ({ "list", "--address", bus.address () });
      EXPECT_EQ (r.status, 1);
      EXPECT_EQ (r.err, "Error: Timeout was reached\n");
      EXPECT_EQ (parse_rows (r.out).size (), c.rows) << r.out;
    }
}

}  // namespace
