/* Where busquill's code goes in the program: the code that most runs use,
 * in one stretch at the front, ahead of the rest of .text.
 *
 * The kernel maps up to 64 KiB of a program around each page that a run
 * touches, so code that runs together and lies together is fewer resident
 * pages: laid out by file, as the linker does by default, a tree or an
 * introspect touched seven of the eight 64 KiB windows of the text, since
 * every window held some piece of the start-up, the walk or the C++
 * runtime.
 *
 * The stretch holds, in this order: what every run does (start-up, the
 * command table, options, the connection, output), then the object walk
 * (tree, introspect, path completion), then the one-call commands and
 * their --json.  What
 * it names by file is all of that file's code but the parts the compiler
 * split off as unlikely (.text.unlikely.*), which stay with the other cold
 * code.  A file that is not named here, or no longer exists, goes where
 * the linker puts it anyway: this file changes where code lies, never what
 * is linked.  Keep a new file that most runs use in its group. */
SECTIONS
{
  .text.common :
  {
    /* The C start-up code, static constructors and main, with which every
       run starts, and the C library's code run at exit (.fini), which the
       linker would otherwise put after all the rest. */
    *crt1.o(.text .text.*)
    *crtbegin*.o(.text .text.*)
    *(.text.startup .text.startup.*)
    KEEP (*(SORT_NONE(.fini)))

    /* Every run. */
    *busquill-tool.cpp.o(.text .text.[!u]*)
    *commands.cpp.o(.text .text.[!u]*)
    *command-handler.cpp.o(.text .text.[!u]*)
    *option-reading.cpp.o(.text .text.[!u]*)
    *connection-options.cpp.o(.text .text.[!u]*)
    *standard-output.cpp.o(.text .text.[!u]*)
    *terminal-text.cpp.o(.text .text.[!u]*)
    *wait.cpp.o(.text .text.[!u]*)
    *failcritical-error-mode.cpp.o(.text .text.[!u]*)
    *win32-error-mode-posix.cpp.o(.text .text.[!u]*)
    *win32-platform-posix.cpp.o(.text .text.[!u]*)
    *libstdc++.a:new_op.o(.text .text.[!u]*)
    *libstdc++.a:del_op.o(.text .text.[!u]*)
    *libstdc++.a:del_ops.o(.text .text.[!u]*)
    *libstdc++.a:eh_alloc.o(.text .text.[!u]*)
    *libstdc++.a:system_error.o(.text .text.[!u]*)
    *libstdc++.a:guard.o(.text .text.[!u]*)

    /* The object walk: tree first (with the path planner of completion),
     then what introspect and completion add. */
    *walk-scheduler.cpp.o(.text .text.[!u]*)
    *walk-cursor.cpp.o(.text .text.[!u]*)
    *walk-limits.cpp.o(.text .text.[!u]*)
    *object-walk.cpp.o(.text .text.[!u]*)
    *reply-clock.cpp.o(.text .text.[!u]*)
    *object-path.cpp.o(.text .text.[!u]*)
    *introspection-xml.cpp.o(.text .text.[!u]*)
    *libstdc++.a:tree.o(.text .text.[!u]*)
    *libstdc++.a:hashtable_c++0x.o(.text .text.[!u]*)
    *libstdc++.a:hash_bytes.o(.text .text.[!u]*)
    *completion.cpp.o(.text .text.[!u]*)
    *tree.cpp.o(.text .text.[!u]*)
    *introspection-fetch.cpp.o(.text .text.[!u]*)
    *introspection-printer.cpp.o(.text .text.[!u]*)
    *outline-writer.cpp.o(.text .text.[!u]*)
    *introspect.cpp.o(.text .text.[!u]*)
    *completion-line.cpp.o(.text .text.[!u]*)

    /* The commands of one call, or a few. */
    *call.cpp.o(.text .text.[!u]*)
    *parameters.cpp.o(.text .text.[!u]*)
    *concurrent-calls.cpp.o(.text .text.[!u]*)
    *get.cpp.o(.text .text.[!u]*)
    *set.cpp.o(.text .text.[!u]*)
    *emit.cpp.o(.text .text.[!u]*)

    /* --json of those, and of introspect. */
    *json-value.cpp.o(.text .text.[!u]*)
    *introspection-json-writer.cpp.o(.text .text.[!u]*)
  }
}
INSERT BEFORE .text;
