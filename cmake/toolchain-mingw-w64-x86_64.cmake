# Cross-building the spawn helpers for 64-bit Windows with Debian's
# mingw-w64 (g++-mingw-w64-x86-64): the win32 thread variant of the
# compiler (no libwinpthread-1.dll), the C++ runtime linked in statically
# (no libstdc++-6.dll or libgcc_s_seh-1.dll), and the Universal C Runtime
# instead of the old msvcrt.dll, as on every supported Windows.  Used with
# -DBUSQUILL_HELPERS_ONLY=ON (scripts/windows-helpers): no GLib exists for
# this target here.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(busquill_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${busquill_mingw}-gcc-win32)
set(CMAKE_CXX_COMPILER ${busquill_mingw}-g++-win32)
set(CMAKE_RC_COMPILER ${busquill_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${busquill_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config would otherwise find the Linux GLib and hand its flags to a
# Windows build.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${busquill_mingw}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The compiler's driver links -lmsvcrt; a specs file made from its own,
# with -lucrt in its place, links the UCRT (ucrtbase.dll through the
# api-ms-win-crt-* sets), and _UCRT gives the headers that match it.
if(CMAKE_BINARY_DIR)
  set(busquill_ucrt_specs ${CMAKE_BINARY_DIR}/mingw-ucrt.specs)
  if(NOT EXISTS ${busquill_ucrt_specs})
    execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpspecs
      OUTPUT_VARIABLE busquill_specs RESULT_VARIABLE busquill_specs_result)
    if(NOT busquill_specs_result EQUAL 0)
      message(FATAL_ERROR "${CMAKE_C_COMPILER} -dumpspecs failed: is g++-mingw-w64-x86-64 installed?")
    endif()
    string(REPLACE "-lmsvcrt" "-lucrt" busquill_specs "${busquill_specs}")
    file(WRITE ${busquill_ucrt_specs} "${busquill_specs}")
  endif()
  # No link time in the header either: the same sources give the same
  # executables.
  set(CMAKE_EXE_LINKER_FLAGS_INIT
      "-specs=${busquill_ucrt_specs} -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")
endif()
set(CMAKE_C_FLAGS_INIT "-D_UCRT")
set(CMAKE_CXX_FLAGS_INIT "-D_UCRT")

# The Windows tests run under Wine (tests/windows).
find_program(BUSQUILL_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(BUSQUILL_WINE64 wine64)
if(BUSQUILL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BUSQUILL_WINE64})
endif()
