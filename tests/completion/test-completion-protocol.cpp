/* The "complete" command end to end: reading the request, the second
 * dispatch, and the candidates of the commands' completion runs. */
#include <algorithm>
#include <span>
#include <string>

#include "harness.h"

namespace {

const char command_words[] = "help \nemit \ncall \nintrospect \nmonitor \nwait \nlist \nget \nset \ntree \n";
const char endpoint_options[] = "--system \n--session \n--address \n";
const char address_prefixes[] = "unix:\ntcp:\nnonce-tcp:\n";

/* Completes line with the cursor at its end. */
run_result complete (const std::string &line)
{
  return run_busquill ({ "complete", line, std::to_string (line.size ()) });
}

/* Completes each line, with the cursor at its end, and expects exactly its
 * candidates, at once, with status 0 and nothing on standard error. */
void expect_candidates (std::span<const std::pair<std::string, std::string>> cases)
{
  for (const auto &[line, out] : cases)
    {
      run_result r = complete (line);
      EXPECT_EQ (r.status, 0) << line;
      EXPECT_FALSE (r.timed_out) << line;
      EXPECT_EQ (r.out, out) << line;
      EXPECT_EQ (r.err, "") << line;
    }
}

TEST (CompleteCommand, UnreadableRequestsEndWithOneAndNoOutput)
{
  const std::pair<std::string, std::string> cases[] = {
    /* The cursor. */
    { "busquill ", "9x" },
    { "busquill ", "" },
    { "busquill ", "x" },
    { "busquill ", " " },
    { "busquill ", "+" },
    { "busquill ", "0x1" },
    { "busquill ", "9 " },
    /* A number outside the line. */
    { "busquill ", "10" },
    { "busquill ", "-1" },
    { "busquill ", "99999999999999999999999" },
    { "", "0" },
    /* The line. */
    { "   ", "1" },
    { "busquill call --dest \"org.busquill", "20" },
    { "busquill call --dest 'org", "20" },
    { "busquill call \\", "14" },
  };
  for (const auto &[line, cursor] : cases)
    {
      run_result r = run_busquill ({ "complete", line, cursor });
      EXPECT_EQ (r.status, 1) << "line \"" << line << "\", cursor \"" << cursor << "\"";
      EXPECT_EQ (r.out, "");
      EXPECT_EQ (r.err, "");
    }
}

TEST (CompleteCommand, LinesWithoutACommandOfTheirOwn)
{
  struct line_case
  {
    std::string line;
    std::string cursor;
    std::string out;
  } cases[] = {
    { "busquill", "8", command_words },
    { "busquill ", "9", command_words },
    /* Leading blanks and a sign are read as strtol reads them. */
    { "busquill ", " 9", command_words },
    { "busquill ", "+9", command_words },
    { "busquill ", "0", command_words },
    { "busquill ", "-0", command_words },
    { "busquill xyz", "12", command_words },
    { "busquill CALL", "13", command_words },
    /* "complete" is not taken a second time. */
    { "busquill complete 'busquill call' 13", "36", command_words },
    { "busquill help", "13", "" },
    { "busquill help call", "18", "" },
    { "busquill --help", "15", "" },
    { "busquill --version", "18", "" },
    { "busquill --vers", "15", command_words },
    /* A whole path as the program name. */
    { "/usr/bin/busquill ", "18", command_words },
  };
  for (const line_case &c : cases)
    {
      run_result r = run_busquill ({ "complete", c.line, c.cursor });
      EXPECT_EQ (r.status, 0) << c.line;
      EXPECT_EQ (r.out, c.out) << c.line;
      EXPECT_EQ (r.err, "") << c.line;
    }
}

TEST (CompleteCommand, EndpointCandidatesWhenNoConnectionOpens)
{
  const std::string unreachable = "unix:path=/nonexistent/busquill-no-bus";
  const std::pair<std::string, std::string> cases[] = {
    { "busquill wait ", endpoint_options },
    { "busquill wait --address ", address_prefixes },
    { "busquill wait --address un", address_prefixes },
    { "busquill wait --address " + unreachable + " ", endpoint_options },
    { "busquill wait -a ", endpoint_options },
    { "busquill wait --session --system ", endpoint_options },
  };
  expect_candidates (cases);

  /* The cursor decides the word before it, wherever the line ends. */
  const std::string line = "busquill wait --address  --session";
  run_result r = run_busquill ({ "complete", line, "24" });
  EXPECT_EQ (r.out, address_prefixes);
}

/* Whether the dispatch knows the command word: every command is in the
 * build, so one that is not offered is a broken dispatch. */
bool command_offered (const char *word)
{
  return run_busquill ({ word, "--help" }).err.find ("Unknown command") == std::string::npos;
}

class CallCompletion : public service_suite<CallCompletion>
{
public:
  static std::vector<std::string> service_names () { return { "org.busquill.CompletionTree" }; }

protected:
  void SetUp () override
  {
    ASSERT_TRUE (command_offered ("call")) << "the dispatch does not offer call";
  }
};

const std::string call_tree = "busquill call --session --dest org.busquill.CompletionTree ";
const std::string tree_paths = "/org/busquill/Tree \n"
                               "/org/busquill/Tree/Members \n"
                               "/org/busquill/Tree/Bare \n"
                               "/org/busquill/Tree/Branch \n"
                               "/org/busquill/Tree/Branch/Leaf \n"
                               "/org/busquill/Tree/Last \n";
const std::string members_methods =
    "org.busquill.First.Start \norg.busquill.First.Add \norg.busquill.Second.Stop \n";

TEST_F (CallCompletion, Rows)
{
  const std::string members = call_tree + "--object-path /org/busquill/Tree/Members ";
  const std::string above_tree = "/org/busquill \n/org/busquill/Test \n" + tree_paths;
  struct row_case
  {
    std::string line;
    std::string out;
    /* Walks of the tree report its missing and its broken child. */
    std::size_t error_lines = 0;
  } cases[] = {
    { "busquill call --session ", "--dest \n" },
    { "busquill call --session --object-path ", "--dest \n" },
    { call_tree, "--object-path \n" },
    { call_tree + "--method ", "--object-path \n" },
    { call_tree + "--object-path /org/busquill/Tree/B", tree_paths, 2 },
    { call_tree + "--object-path /org/busquill/Tree/", tree_paths, 2 },
    { call_tree + "--object-path /org/busquill/Tree", above_tree, 2 },
    { call_tree + "--object-path /", "/ \n" },
    { call_tree + "--object-path ", "/ \n" },
    { members, "--method \n" },
    { members + "--method ", members_methods },
    { members + "--method org.busquill.Fi", members_methods },
    { members + "--method org", members_methods },
    { members + "--method org.busquill.First.Start ", "" },
    { members + "--method org.busquill.First.Start 42 ", "" },
    { call_tree + "--object-path /org/busquill/Tree/Bare --method ", "" },
    /* After "--" every word is a parameter word: no option, no value. */
    { "busquill call --session -- ", "" },
    { "busquill call --session -- --dest ", "" },
    { call_tree + "-- --object-path ", "" },
    { members + "-- ", "" },
    { members + "--method org.busquill.First.Start -- 42 ", "" },
  };
  for (const row_case &c : cases)
    {
      run_result r = complete (c.line);
      EXPECT_EQ (r.status, 0) << c.line;
      EXPECT_EQ (r.out, c.out) << c.line;
      EXPECT_EQ (split_lines (r.err).size (), c.error_lines) << c.line << "\n" << r.err;
    }
}

TEST_F (CallCompletion, BusNames)
{
  /* After a final --dest: well-known names only. */
  run_result wanted = complete ("busquill call --session --dest ");
  EXPECT_EQ (wanted.status, 0);
  EXPECT_NE (wanted.out.find ("org.busquill.CompletionTree \n"), std::string::npos) << wanted.out;
  EXPECT_NE (wanted.out.find ("org.busquill.Activatable \n"), std::string::npos) << wanted.out;
  EXPECT_EQ (wanted.out.find (":"), std::string::npos) << wanted.out;
  EXPECT_EQ (wanted.err, "");

  /* Typing a name: unique names too exactly when it begins with ':'. */
  run_result typed = complete ("busquill call --session --dest org.busquill.Compl");
  EXPECT_EQ (typed.out, wanted.out);
  run_result unique = complete ("busquill call --session --dest :");
  EXPECT_NE (unique.out.find (service->unique_name () + " \n"), std::string::npos) << unique.out;
  EXPECT_NE (unique.out.find ("org.busquill.CompletionTree \n"), std::string::npos);
  run_result unique_typed = complete ("busquill call --session --dest :1.");
  EXPECT_EQ (unique_typed.out.find (":"), 0u) << unique_typed.out;
  /* Every unique name offered is still there once the run is over: the
   * completing process's own name is not offered. */
  g_ref<GDBusConnection> client = connect_test_client (bus_environment::session ().address ());
  g_unique<GError> error;
  g_ref<GVariant> listed = adopt_ref (g_dbus_connection_call_sync (
      client.get (), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE ("(as)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, out_ptr (error)));
  ASSERT_TRUE (listed) << error->message;
  g_ref<GVariant> names = adopt_ref (g_variant_get_child_value (listed.get (), 0));
  std::vector<std::string> present;
  GVariantIter iter;
  g_variant_iter_init (&iter, names.get ());
  const char *present_name = nullptr;
  while (g_variant_iter_next (&iter, "&s", &present_name))
    present.emplace_back (present_name);
  for (const std::string &line : split_lines (unique.out))
    {
      std::string name = line.substr (0, line.size () - 1);
      if (name[0] == ':')
        {
          EXPECT_NE (std::find (present.begin (), present.end (), name), present.end ()) << name << " is gone";
        }
    }

  /* The cursor inside the --dest value of a longer line: that value is
   * being typed, whatever follows it. */
  const std::string line = call_tree + "--object-path /org/busquill/Tree --method org.busquill.Tree.Ping";
  const std::size_t inside_dest = line.find ("Completion");
  run_result inside = run_busquill ({ "complete", line, std::to_string (inside_dest) });
  EXPECT_EQ (inside.out, wanted.out);
  /* On the blank after the path: the path is the word under the cursor. */
  const std::size_t after_path = line.find (" --method");
  run_result on_blank = run_busquill ({ "complete", line, std::to_string (after_path) });
  EXPECT_EQ (on_blank.out, "/org/busquill \n/org/busquill/Test \n" + tree_paths);
  /* Cursor 0: no word before it, so only the options still missing. */
  run_result at_start = run_busquill ({ "complete", line, "0" });
  EXPECT_EQ (at_start.status, 0);
  EXPECT_EQ (at_start.out, "");
}

TEST_F (CallCompletion, ListerErrorsGoToStandardError)
{
  /* A path word without '/' is used as it stands and reported. */
  run_result no_slash = complete (call_tree + "--object-path org");
  EXPECT_EQ (no_slash.status, 0);
  EXPECT_EQ (no_slash.out, "");
  EXPECT_EQ (no_slash.err, "Error: org is not a valid object path\n");

  run_result nobody = complete ("busquill call --session --dest org.busquill.CompletionNobody --object-path /o");
  EXPECT_EQ (nobody.status, 0);
  EXPECT_EQ (nobody.out, "");
  EXPECT_EQ (nobody.err.rfind ("Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: ", 0), 0u)
      << nobody.err;

  /* A tree that never ends stops at the depth limit with one note. */
  run_result endless = complete (call_tree + "--object-path /org/busquill/Endless/");
  EXPECT_EQ (endless.status, 0);
  EXPECT_FALSE (endless.timed_out);
  std::vector<std::string> lines = split_lines (endless.out);
  ASSERT_EQ (lines.size (), 62u);
  EXPECT_EQ (lines.front (), "/org/busquill/Endless ");
  std::vector<std::string> notes = split_lines (endless.err);
  ASSERT_EQ (notes.size (), 1u) << endless.err;
  EXPECT_EQ (notes[0], "Warning: not descending below " + lines.back ().substr (0, lines.back ().size () - 1)
                           + ": the object tree is deeper than 64 levels");
}

/* The short forms, the attached forms (--name=VALUE, whose values are
 * printed bare, for the shell puts "--name=" back) and the option groups
 * complete as the long forms do. */
TEST_F (CallCompletion, ShortAndAttachedFormsAsTheLongOnes)
{
  const std::string short_tree = "busquill call -e -d org.busquill.CompletionTree ";
  const std::string members = call_tree + "--object-path /org/busquill/Tree/Members ";
  const std::pair<std::string, std::string> cases[] = {
    { "busquill call -e -d ", "busquill call --session --dest " },
    { "busquill call -ed ", "busquill call --session --dest " },
    /* The group's other letters stay in force after the value's letter goes. */
    { "busquill introspect -erd ", "busquill introspect --session --recurse --dest " },
    { "busquill call --session --dest=", "busquill call --session --dest " },
    { "busquill call -e -d org.busquill.Compl", "busquill call --session --dest org.busquill.Compl" },
    { "busquill call -e --dest=org.busquill.Compl", "busquill call --session --dest org.busquill.Compl" },
    { "busquill call -e --dest=:", "busquill call --session --dest :" },
    { short_tree + "-o ", call_tree + "--object-path " },
    { short_tree + "--object-path=", call_tree + "--object-path " },
    { short_tree + "-o /org/busquill/Tree/B", call_tree + "--object-path /org/busquill/Tree/B" },
    { short_tree + "--object-path=/org/busquill/Tree/B", call_tree + "--object-path /org/busquill/Tree/B" },
    { short_tree + "-o /org/busquill/Tree/Members -m ", members + "--method " },
    { short_tree + "-o /org/busquill/Tree/Members --method=", members + "--method " },
    { short_tree + "-o /org/busquill/Tree/Members --method=org.busquill.Fi", members + "--method org.busquill.Fi" },
    { "busquill emit -e -o /org/busquill/Tree/Members -s ", "busquill emit --session --object-path /org/busquill/Tree/Members --signal " },
  };
  for (const auto &[line, long_line] : cases)
    {
      run_result r = complete (line);
      run_result reference = complete (long_line);
      EXPECT_EQ (r.status, 0) << line;
      EXPECT_EQ (r.out, reference.out) << line;
      EXPECT_EQ (r.err, reference.err) << line;
    }
  EXPECT_EQ (complete (short_tree + "-o ").out, "/ \n");
  EXPECT_EQ (complete (short_tree + "-o /org/busquill/Tree/Members -m ").out, members_methods);

  const std::pair<std::string, std::string> values[] = {
    /* The beginnings of an address, before any connection is tried. */
    { "busquill call -a ", address_prefixes },
    { "busquill call --address=", address_prefixes },
    { "busquill call --session --address=un", address_prefixes },
    /* In wait, -a is --activate: no endpoint, so the endpoint options. */
    { "busquill wait -a ", endpoint_options },
    /* A number has no candidates, whatever else is missing. */
    { "busquill call --session --timeout ", "" },
    { "busquill call --session -t ", "" },
    { "busquill call --session --timeout=", "" },
    /* Only values after "--name=": no option words. */
    { "busquill call --session --object-path=", "" },
    { "busquill call --dest=", "" },
    { "busquill call --session --interactive=", "" },
  };
  expect_candidates (values);
}

/* On a word that begins with '-', the options not given yet follow the
 * command's own candidates, in the table's order; the endpoint options
 * only while no endpoint is given. */
TEST_F (CallCompletion, OptionsOnADashWord)
{
  const std::string members = call_tree + "--object-path /org/busquill/Tree/Members ";
  const std::string call_options = "--dest \n--object-path \n--method \n--timeout \n--interactive \n--json \n";
  const std::pair<std::string, std::string> cases[] = {
    { "busquill call -", std::string (endpoint_options) + call_options },
    { "busquill call --", std::string (endpoint_options) + call_options },
    { "busquill call --session -", call_options },
    { "busquill call -e -t 5 -i --json --de", "--dest \n--object-path \n--method \n" },
    { members + "--method org.busquill.First.Start -", "--timeout \n--interactive \n--json \n" },
    /* The option under the cursor, typed in full, is offered: Tab then
     * adds its space. */
    { members + "--method org.busquill.First.Start --json --interactive", "--timeout \n--interactive \n" },
    { "busquill call --session --dest", call_options },
    /* Words after the separator are no options. */
    { call_tree + "-- -", "" },
    { "busquill introspect --session -d org.busquill.CompletionTree -o /org/busquill/Tree -",
      "--recurse \n--only-properties \n--xml \n--json \n" },
    { "busquill introspect --session -d org.busquill.CompletionTree -o /org/busquill/Tree -r -x -",
      "--only-properties \n--json \n" },
    { "busquill emit --session -", "--dest \n--object-path \n--signal \n" },
    { "busquill monitor --session -d org.busquill.CompletionTree -",
      "--object-path \n--json \n--all \n--match \n--limit \n--stats \n--pcap \n--quiet \n" },
    { "busquill wait -", std::string (endpoint_options) + "--activate \n--timeout \n" },
    { "busquill wait --address=unix:path=/nonexistent -", std::string (endpoint_options) + "--activate \n--timeout \n" },
    { "busquill wait --session -", "--activate \n--timeout \n" },
    { "busquill wait --session --activate -", "--timeout \n" },
  };
  expect_candidates (cases);

  /* A value is no option, whatever it begins with. */
  EXPECT_EQ (complete ("busquill call --session --dest -").out, complete ("busquill call --session --dest ").out);

  /* Options given after the cursor count too. */
  const std::string line = "busquill call --session - --dest org.busquill.CompletionTree";
  run_result r = run_busquill ({ "complete", line, std::to_string (line.find (" --dest")) });
  EXPECT_EQ (r.out, "--object-path \n--method \n--timeout \n--interactive \n--json \n");
}

/* wait completes the name to wait for and the service to activate with
 * the well-known names, owned or activatable, and never waits. */
TEST_F (CallCompletion, WaitNames)
{
  run_result names = complete ("busquill call --session --dest ");
  ASSERT_NE (names.out.find ("org.busquill.CompletionTree \n"), std::string::npos) << names.out;
  ASSERT_NE (names.out.find ("org.busquill.Activatable \n"), std::string::npos) << names.out;
  const std::pair<std::string, std::string> cases[] = {
    { "busquill wait --session ", names.out },
    { "busquill wait --session org.busquill.Nobody", names.out },
    { "busquill wait --session :1.", names.out },
    { "busquill wait --session --timeout 0 --bogus ", names.out },
    { "busquill wait -e --activate=", names.out },
    { "busquill wait -e --activate=org.busquill.Act", names.out },
    { "busquill wait -e --activate ", names.out },
    { "busquill wait -e -a org.busquill.Act", names.out },
    { "busquill wait -e --activate=org.busquill.Activatable ", names.out },
    /* One name is all wait takes. */
    { "busquill wait --session org.busquill.CompletionTree ", "" },
    { "busquill wait -e -a org.busquill.Activatable org.busquill.CompletionTree ", "" },
    { "busquill wait --session --timeout ", "" },
  };
  expect_candidates (cases);
}

TEST_F (CallCompletion, EndpointCandidates)
{
  const std::pair<std::string, std::string> cases[] = {
    { "busquill call --dest ", endpoint_options },
    { "busquill call --address ", address_prefixes },
    { "busquill call --address --dest ", endpoint_options },
    { "busquill call --system --session --dest org.x --object-path ", endpoint_options },
  };
  expect_candidates (cases);
}

}  // namespace
