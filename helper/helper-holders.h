/* What the helpers own, held in the type: the helpers have no GLib, so
 * their memory is standard-library memory or the block that
 * CommandLineToArgvW hands out, and nothing is freed by hand. */
#pragma once

#include "win32-spawn.h"

#include <memory>

/* Holds the block that CommandLineToArgvW returns and gives it back with
 * LocalFree; indexed like the vector it is. */
struct local_free_deleter
{
  void operator() (LPWSTR *block) const
  {
    if (block != nullptr)
      LocalFree (block);
  }
};
using wide_argv_block = std::unique_ptr<LPWSTR[], local_free_deleter>;

/* A null-terminated UTF-16 string the helper made itself. */
using wide_string = std::unique_ptr<WCHAR[]>;
