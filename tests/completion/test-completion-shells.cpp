/* The completion scripts in real shells: bash's completion function called
 * with the completion variables set, and bash and zsh sessions under tmux
 * that type a partial command line, press Tab and read the screen. */
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "harness.h"

namespace {

const std::string script_dir = COMPLETION_SCRIPT_DIR;

std::string tool_dir ()
{
  std::string path = busquill_path ();
  return path.substr (0, path.rfind ('/'));
}

std::string search_path ()
{
  const char *path = g_getenv ("PATH");
  return tool_dir () + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

/* Single-quotes text for a shell. */
std::string quoted (const std::string &text)
{
  std::string result = "'";
  for (char c : text)
    result += c == '\'' ? std::string ("'\\''") : std::string (1, c);
  return result + "'";
}

/* Whether the dispatch knows the command word: every command is in the
 * build, so one that is not offered is a broken dispatch. */
bool command_offered (const char *word)
{
  return run_busquill ({ word, "--help" }).err.find ("Unknown command") == std::string::npos;
}

/* The service with the completion objects, for the whole binary. */
test_service &tree_service ()
{
  static std::unique_ptr<test_service> service = [] {
    auto s = std::make_unique<test_service> ();
    s->start (bus_environment::session ().address (), { "org.busquill.CompletionTree" });
    return s;
  }();
  return *service;
}

class ShellCompletion : public ::testing::Test
{
protected:
  void SetUp () override
  {
    ASSERT_TRUE (command_offered ("call")) << "the dispatch does not offer call";
    tree_service ();
  }
};

/* ---- bash's completion function, called directly ---- */

struct function_case
{
  std::string line;
  /* COMP_WORDS as bash splits the line, with ':' a word break. */
  std::vector<std::string> words;
  std::vector<std::string> reply;
};

/* Calls _busquill as readline would for line with the cursor at its end
 * and returns COMPREPLY, one entry per line in brackets. */
std::vector<std::string> call_bash_function (const function_case &c, const std::string &bus_address,
                                             const std::string &setup = "")
{
  std::string words;
  for (const std::string &word : c.words)
    words += quoted (word) + " ";
  std::string script = setup + "\nsource " + quoted (script_dir + "/busquill.bash") + "\n"
                       + "COMP_LINE=" + quoted (c.line) + "\n"
                       + "COMP_POINT=${#COMP_LINE}\n"
                       + "COMP_WORDS=(" + words + ")\n"
                       + "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                       + "_busquill busquill \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                       + "printf '[%s]\\n' \"${COMPREPLY[@]}\"\n";
  run_options options;
  options.environment = { { "PATH", search_path () }, { "LC_ALL", "C.UTF-8" },
                          { "DBUS_SESSION_BUS_ADDRESS", bus_address } };
  run_result r = run_program ({ "/bin/bash", "--norc", "--noprofile", "-c", script }, options);
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.err, "");
  std::vector<std::string> reply;
  for (const std::string &line : split_lines (r.out))
    if (line != "[]")
      reply.push_back (line.substr (1, line.size () - 2));
  return reply;
}

TEST_F (ShellCompletion, BashFunction)
{
  const std::string dest = "busquill call --session --dest org.busquill.CompletionTree";
  const std::vector<std::string> dest_words = { "busquill", "call", "--session", "--dest",
                                                "org.busquill.CompletionTree" };
  auto with = [] (std::vector<std::string> words, std::initializer_list<std::string> more) {
    words.insert (words.end (), more);
    return words;
  };
  const function_case cases[] = {
    { "busquill ", { "busquill", "" }, { "help ", "emit ", "call ", "introspect ", "monitor ", "wait ", "list ", "get ", "set ", "tree " } },
    { "busquill i", { "busquill", "i" }, { "introspect " } },
    { "busquill call --se", { "busquill", "call", "--se" }, { "--session " } },
    { "busquill call --", { "busquill", "call", "--" },
      { "--system ", "--session ", "--address ", "--dest ", "--object-path ", "--method ", "--timeout ",
        "--interactive ", "--json " } },
    /* Short options, and values after "--name=": with '=' a word break,
     * only what follows it is replaced. */
    { "busquill call -e -d org.busquill.Compl", { "busquill", "call", "-e", "-d", "org.busquill.Compl" },
      { "org.busquill.CompletionTree " } },
    { "busquill call --session --dest=org.busquill.Compl",
      { "busquill", "call", "--session", "--dest", "=", "org.busquill.Compl" }, { "org.busquill.CompletionTree " } },
    { dest + " --object-path=/org/busquill/Tree/Br", with (dest_words, { "--object-path", "=", "/org/busquill/Tree/Br" }),
      { "/org/busquill/Tree/Branch ", "/org/busquill/Tree/Branch/Leaf " } },
    { "busquill call --address=n", { "busquill", "call", "--address", "=", "n" }, { "nonce-tcp:" } },
    { "busquill call --session --dest org.busquill.Compl", with (dest_words, {}),
      { "org.busquill.CompletionTree " } },
    { dest + " --ob", with (dest_words, { "--ob" }), { "--object-path " } },
    { dest + " --object-path /org/busquill/Tree/Br", with (dest_words, { "--object-path", "/org/busquill/Tree/Br" }),
      { "/org/busquill/Tree/Branch ", "/org/busquill/Tree/Branch/Leaf " } },
    { dest + " --object-path /org/busquill/Tree/Members --method org.busquill.S",
      with (dest_words, { "--object-path", "/org/busquill/Tree/Members", "--method", "org.busquill.S" }),
      { "org.busquill.Second.Stop " } },
    /* Address transports: no space after them, and only what follows the
     * last ':' of the word is replaced. */
    { "busquill call --address ", { "busquill", "call", "--address", "" }, { "unix:", "tcp:", "nonce-tcp:" } },
    { "busquill call --address n", { "busquill", "call", "--address", "n" }, { "nonce-tcp:" } },
    { "busquill call --address unix:", { "busquill", "call", "--address", "unix", ":" }, {} },
    { "busquill call --address tc", { "busquill", "call", "--address", "tc" }, { "tcp:" } },
    /* Nothing fits. */
    { "busquill call --session --dest org.busquill.NoSuchName", with (dest_words, {}), {} },
    /* An unbalanced quote: the tool reads nothing. */
    { "busquill call --dest 'org", { "busquill", "call", "--dest", "'org" }, {} },
  };
  for (const function_case &c : cases)
    EXPECT_EQ (call_bash_function (c, bus_environment::session ().address ()), c.reply) << c.line;

  /* Without '=' among the word breaks the whole word is replaced, so
   * "--name=" is part of each candidate. */
  std::vector<std::string> whole = call_bash_function (
      { "busquill call --session --dest=org.busquill.Compl",
        { "busquill", "call", "--session", "--dest=org.busquill.Compl" }, {} },
      bus_environment::session ().address (), "COMP_WORDBREAKS=${COMP_WORDBREAKS//=}");
  EXPECT_EQ (whole, std::vector<std::string>{ "--dest=org.busquill.CompletionTree " });

  /* Unique names: the part up to the last ':' stays on the line. */
  const std::string unique = tree_service ().unique_name ();
  std::vector<std::string> reply = call_bash_function (
      { "busquill call --session --dest " + unique, { "busquill", "call", "--session", "--dest", ":", unique.substr (1) }, {} },
      bus_environment::session ().address ());
  EXPECT_NE (std::find (reply.begin (), reply.end (), unique.substr (1) + " "), reply.end ());
  for (const std::string &entry : reply)
    EXPECT_EQ (entry.rfind (unique.substr (1), 0), 0u) << entry;

  reply = call_bash_function ({ "busquill call --session --dest :", { "busquill", "call", "--session", "--dest", ":" }, {} },
                              bus_environment::session ().address ());
  EXPECT_NE (std::find (reply.begin (), reply.end (), unique.substr (1) + " "), reply.end ());
  for (const std::string &entry : reply)
    EXPECT_EQ (entry.find (':'), std::string::npos) << entry;
}

TEST_F (ShellCompletion, BashFunctionCountsTheCursorInBytes)
{
  /* bash gives the cursor in characters; the tool wants bytes.  With the
   * word "é" (two bytes) before it, a cursor read as bytes would land one
   * byte short, inside "--dest". */
  function_case c{ "busquill call --session é --dest org.busquill.Compl",
                   { "busquill", "call", "--session", "é", "--dest", "org.busquill.Compl" },
                   { "org.busquill.CompletionTree " } };
  EXPECT_EQ (call_bash_function (c, bus_environment::session ().address ()), c.reply);
}

/* ---- interactive sessions under tmux ---- */

using clock_type = std::chrono::steady_clock;

/* One shell in a tmux server of its own (its own socket), removed with it. */
class tmux_shell
{
public:
  /* shell is "bash" or "zsh"; bus_address becomes the session bus. */
  tmux_shell (const std::string &shell, const std::string &bus_address)
  {
    char directory[] = "/tmp/busquill-shell-XXXXXX";
    if (mkdtemp (directory) == nullptr)
      throw std::runtime_error ("mkdtemp");
    directory_ = directory;
    socket_ = directory_ + "/tmux";

    std::vector<std::string> command = { "env", "-i", "HOME=" + directory_, "TERM=xterm-256color",
                                         "PATH=" + search_path (), "LC_ALL=C.UTF-8",
                                         "DBUS_SESSION_BUS_ADDRESS=" + bus_address };
    if (shell == "bash")
      {
        write_file ("bashrc", "PS1='bq$ '\n"
                              "bind 'set bell-style none'\n"
                              "bind 'set completion-query-items 0'\n"
                              "bind 'set page-completions off'\n"
                              "source " + quoted (script_dir + "/busquill.bash") + "\n");
        command.insert (command.end (), { "bash", "--noprofile", "--rcfile", directory_ + "/bashrc", "-i" });
      }
    else
      {
        write_file (".zshrc", "PS1='bq$ '\n"
                              "unsetopt beep\n"
                              "LISTMAX=0\n"
                              "fpath=(" + quoted (script_dir) + " $fpath)\n"
                              "autoload -Uz compinit\n"
                              "compinit -u -D\n");
        command.insert (command.end (), { "ZDOTDIR=" + directory_, "zsh", "--no-globalrcs", "-i" });
      }
    std::vector<std::string> start = { "new-session", "-d", "-s", "completion", "-x", "200", "-y", "50", "--" };
    start.insert (start.end (), command.begin (), command.end ());
    run_result r = tmux (start);
    if (r.status != 0)
      throw std::runtime_error ("tmux: " + r.err);
    if (!wait_for ([] (const std::string &screen) { return screen.find ("bq$ ") != std::string::npos; }))
      throw std::runtime_error ("the shell did not start:\n" + screen ());
  }

  ~tmux_shell ()
  {
    tmux ({ "kill-server" });
    run_program ({ "/bin/rm", "-rf", directory_ });
  }

  run_result tmux (const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = { "/usr/bin/tmux", "-S", socket_, "-f", "/dev/null" };
    argv.insert (argv.end (), args.begin (), args.end ());
    return run_program (argv);
  }

  std::string screen ()
  {
    return tmux ({ "capture-pane", "-p", "-N", "-t", "completion" }).out;
  }

  /* Polls the screen until it satisfies done, with a deadline. */
  bool wait_for (const std::function<bool (const std::string &)> &done, int timeout_ms = 15000)
  {
    auto deadline = clock_type::now () + std::chrono::milliseconds (timeout_ms);
    while (clock_type::now () < deadline)
      {
        if (done (screen ()))
          return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (30));
      }
    return false;
  }

  /* The last line that holds the prompt, without its trailing blanks. */
  std::string prompt_line ()
  {
    std::vector<std::string> lines = split_lines (screen ());
    for (auto line = lines.rbegin (); line != lines.rend (); ++line)
      if (line->rfind ("bq$ ", 0) == 0)
        return *line;
    return "";
  }

  /* Clears the screen and the line, types text literally, then the keys
   * (tmux key names). */
  void type (const std::string &text, const std::vector<std::string> &keys)
  {
    tmux ({ "send-keys", "-t", "completion", "C-u" });
    tmux ({ "send-keys", "-t", "completion", "C-l" });
    wait_for ([] (const std::string &screen) {
      std::vector<std::string> lines = split_lines (screen);
      std::size_t filled = 0;
      for (const std::string &line : lines)
        filled += line.find_first_not_of (' ') != std::string::npos;
      return filled == 1 && lines.front ().rfind ("bq$", 0) == 0;
    });
    tmux ({ "send-keys", "-t", "completion", "-l", text });
    std::vector<std::string> send = { "send-keys", "-t", "completion" };
    send.insert (send.end (), keys.begin (), keys.end ());
    tmux (send);
  }

  /* Types text, presses Tab, then types a marker: the line shows what the
   * completion inserted, and whether it added a space. */
  std::string complete_once (const std::string &text)
  {
    type (text, { "Tab", "@" });
    wait_for ([] (const std::string &screen) { return screen.find ('@') != std::string::npos; });
    std::string line = prompt_line ();
    std::size_t end = line.find_last_not_of (' ');
    return end == std::string::npos ? line : line.substr (0, end + 1);
  }

  /* Types text and asks for the list of candidates; returns the screen
   * once all of expected are on it (or at the deadline). */
  std::string list (const std::string &text, const std::vector<std::string> &keys,
                    const std::vector<std::string> &expected)
  {
    type (text, keys);
    wait_for ([&] (const std::string &screen) {
      for (const std::string &item : expected)
        if (screen.find (item) == std::string::npos)
          return false;
      return true;
    });
    return screen ();
  }

private:
  void write_file (const std::string &name, const std::string &text)
  {
    std::ofstream (directory_ + "/" + name) << text;
  }

  std::string directory_;
  std::string socket_;
};

/* The words of a screen (listed candidates are separated by blanks). */
std::vector<std::string> screen_words (const std::string &screen)
{
  std::vector<std::string> words;
  g_unique<char *> split (g_strsplit_set (screen.c_str (), " \n", -1));
  for (gchar **word = split.get (); *word != nullptr; word++)
    if (**word != '\0')
      words.emplace_back (*word);
  return words;
}

bool has_word (const std::string &screen, const std::string &word)
{
  std::vector<std::string> words = screen_words (screen);
  return std::find (words.begin (), words.end (), word) != words.end ();
}

class InteractiveShell : public ShellCompletion, public ::testing::WithParamInterface<const char *>
{
protected:
  /* The keys that show the candidates.  A first Tab inserts what the
   * candidates have in common; bash lists on a Tab that follows one which
   * changed nothing, zsh on the next Tab (which may also start its menu;
   * the list stays on the screen). */
  std::vector<std::string> list_keys () const
  {
    return std::string (GetParam ()) == "bash" ? std::vector<std::string>{ "Tab", "Tab", "Tab" }
                                               : std::vector<std::string>{ "Tab", "Tab" };
  }
};

const std::string tree_dest = "busquill call --session --dest org.busquill.CompletionTree ";

TEST_P (InteractiveShell, CompletesWordsOptionsNamesPathsAndMembers)
{
  tmux_shell shell (GetParam (), bus_environment::session ().address ());
  const std::pair<std::string, std::string> cases[] = {
    /* Command words and options. */
    { "busquill intro", "bq$ busquill introspect @" },
    { "busquill call --sess", "bq$ busquill call --session @" },
    { "busquill call --session --de", "bq$ busquill call --session --dest @" },
    { tree_dest + "--obj", "bq$ " + tree_dest + "--object-path @" },
    /* Well-known bus names. */
    { "busquill call --session --dest org.busquill.Compl", "bq$ " + tree_dest + "@" },
    /* Object paths below the typed parent. */
    { tree_dest + "--object-path /org/busquill/Tree/Me", "bq$ " + tree_dest + "--object-path /org/busquill/Tree/Members @" },
    /* Methods. */
    { tree_dest + "--object-path /org/busquill/Tree/Members --method org.busquill.First.A",
      "bq$ " + tree_dest + "--object-path /org/busquill/Tree/Members --method org.busquill.First.Add @" },
    /* Address transports: no space after them. */
    { "busquill call --address u", "bq$ busquill call --address unix:@" },
    { "busquill call --address no", "bq$ busquill call --address nonce-tcp:@" },
  };
  for (const auto &[typed, shown] : cases)
    EXPECT_EQ (shell.complete_once (typed), shown) << shell.screen ();

  /* Lists. */
  std::string names = shell.list ("busquill call --session --dest ", list_keys (),
                                  { "org.busquill.CompletionTree", "org.freedesktop.DBus" });
  EXPECT_TRUE (has_word (names, "org.busquill.CompletionTree")) << names;
  EXPECT_TRUE (has_word (names, "org.busquill.Activatable")) << names;
  EXPECT_EQ (names.find (":1."), std::string::npos) << names;

  std::string paths = shell.list ("busquill call --session --dest org.busquill.CompletionTree --object-path /org/",
                                  list_keys (), { "/org/busquill/Tree/Branch/Leaf" });
  for (const char *path : { "/org/busquill", "/org/busquill/Test", "/org/busquill/Tree", "/org/busquill/Tree/Members",
                            "/org/busquill/Tree/Bare", "/org/busquill/Tree/Branch/Leaf" })
    EXPECT_TRUE (has_word (paths, path)) << path << "\n" << paths;

  std::string methods = shell.list (tree_dest + "--object-path /org/busquill/Tree/Members --method ", list_keys (),
                                    { "org.busquill.Second.Stop" });
  for (const char *method : { "org.busquill.First.Start", "org.busquill.First.Add", "org.busquill.Second.Stop" })
    EXPECT_TRUE (has_word (methods, method)) << method << "\n" << methods;
  EXPECT_FALSE (has_word (methods, "org.busquill.First.Changed")) << methods;

  std::string prefixes = shell.list ("busquill call --address ", list_keys (), { "nonce-tcp:" });
  for (const char *prefix : { "unix:", "tcp:", "nonce-tcp:" })
    EXPECT_TRUE (has_word (prefixes, prefix)) << prefixes;
}

/* The short options and the --name=VALUE forms, typed as users type them,
 * and the names of wait. */
TEST_P (InteractiveShell, CompletesShortAndAttachedForms)
{
  tmux_shell shell (GetParam (), bus_environment::session ().address ());
  const std::string short_dest = "busquill call -e -d org.busquill.CompletionTree ";
  const std::string members = short_dest + "-o /org/busquill/Tree/Members ";
  const std::pair<std::string, std::string> cases[] = {
    { "busquill call -e -d org.busquill.Compl", "bq$ " + short_dest + "@" },
    { "busquill call -e --dest=org.busquill.Compl", "bq$ busquill call -e --dest=org.busquill.CompletionTree @" },
    { short_dest + "-o /org/busquill/Tree/Me", "bq$ " + members + "@" },
    { short_dest + "--object-path=/org/busquill/Tree/Me",
      "bq$ " + short_dest + "--object-path=/org/busquill/Tree/Members @" },
    { members + "-m org.busquill.First.A", "bq$ " + members + "-m org.busquill.First.Add @" },
    { members + "--method=org.busquill.Second.S", "bq$ " + members + "--method=org.busquill.Second.Stop @" },
    { members + "-m org.busquill.First.Add --inter", "bq$ " + members + "-m org.busquill.First.Add --interactive @" },
    { "busquill call --address=u", "bq$ busquill call --address=unix:@" },
    { "busquill wait --session org.busquill.Compl", "bq$ busquill wait --session org.busquill.CompletionTree @" },
    { "busquill wait --session --activate=org.busquill.Activ",
      "bq$ busquill wait --session --activate=org.busquill.Activatable @" },
    { "busquill wait --session --act", "bq$ busquill wait --session --activate @" },
  };
  for (const auto &[typed, shown] : cases)
    EXPECT_EQ (shell.complete_once (typed), shown) << shell.screen ();

  std::string options = shell.list ("busquill introspect --session -d org.busquill.CompletionTree -o / -", list_keys (),
                                    { "--only-properties" });
  for (const char *option : { "--recurse", "--only-properties", "--xml" })
    EXPECT_TRUE (has_word (options, option)) << option << "\n" << options;
  /* An endpoint is given: no other is offered. */
  EXPECT_FALSE (has_word (options, "--system")) << options;
}

TEST_P (InteractiveShell, CompletesSignals)
{
  ASSERT_TRUE (command_offered ("emit")) << "the dispatch does not offer emit";
  tmux_shell shell (GetParam (), bus_environment::session ().address ());
  const std::string emit = "busquill emit --session --dest " + tree_service ().unique_name ()
                           + " --object-path /org/busquill/Tree/Members --signal ";
  EXPECT_EQ (shell.complete_once (emit + "org.busquill.Second.G"), "bq$ " + emit + "org.busquill.Second.Gone @")
      << shell.screen ();
  std::string signals = shell.list (emit, list_keys (), { "org.busquill.Second.Arrived" });
  for (const char *signal : { "org.busquill.First.Changed", "org.busquill.Second.Gone", "org.busquill.Second.Arrived" })
    EXPECT_TRUE (has_word (signals, signal)) << signal << "\n" << signals;
  EXPECT_FALSE (has_word (signals, "org.busquill.First.Start")) << signals;
}

TEST_P (InteractiveShell, CompletesUniqueNames)
{
  /* A bus of its own, so that no other connection's name begins with the
   * service's. */
  test_bus bus;
  bus.start ();
  test_service service;
  service.start (bus.address (), { "org.busquill.OnItsOwnBus" });
  tmux_shell shell (GetParam (), bus.address ());

  const std::string unique = service.unique_name ();
  EXPECT_EQ (shell.complete_once ("busquill call --session --dest " + unique),
             "bq$ busquill call --session --dest " + unique + " @")
      << shell.screen ();
  EXPECT_EQ (shell.complete_once ("busquill call --session --dest org.busquill.OnIts"),
             "bq$ busquill call --session --dest org.busquill.OnItsOwnBus @")
      << shell.screen ();
  EXPECT_EQ (shell.complete_once ("busquill call --session --dest=" + unique),
             "bq$ busquill call --session --dest=" + unique + " @")
      << shell.screen ();
  /* Unique names come only once a ':' is typed. */
  std::string names = shell.list ("busquill call --session --dest :", list_keys (), { unique.substr (1) });
  EXPECT_EQ (names.find ("org.busquill.OnItsOwnBus"), std::string::npos) << names;
}

INSTANTIATE_TEST_SUITE_P (Shells, InteractiveShell, ::testing::Values ("bash", "zsh"),
                          [] (const ::testing::TestParamInfo<const char *> &info) { return std::string (info.param); });

}  // namespace
