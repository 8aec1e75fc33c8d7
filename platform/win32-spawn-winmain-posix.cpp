/* The process entry of a GUI-subsystem program on POSIX: Windows calls
 * WinMain itself, here main stands in for that.  The helpers read their
 * command line with GetCommandLineW, so the narrow text passed here is
 * left empty. */
#include "win32-spawn.h"

int main (int argc, char **argv)
{
  (void) argc;
  (void) argv;
  static char no_command_line[] = "";
  return WinMain (nullptr, nullptr, no_command_line, SW_SHOWDEFAULT);
}
