# Installs the build into two scratch roots, with the prefixes /usr and
# /usr/local, and compares what lands there with the expected files.  The
# zsh function is the one that differs: Debian's zsh looks in
# vendor-completions for packaged software and in site-functions under any
# other prefix.
foreach(variable BUILD_DIR WORK_DIR READELF)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

set(common
  bin/busquill
  libexec/busquill/launchling-helper
  libexec/busquill/launchling-helper-console
  share/bash-completion/completions/busquill
  share/man/man1/busquill.1)
set(programs bin/busquill libexec/busquill/launchling-helper libexec/busquill/launchling-helper-console)

set(failures "")
foreach(prefix /usr /usr/local)
  if(prefix STREQUAL "/usr")
    set(zsh_dir share/zsh/vendor-completions)
  else()
    set(zsh_dir share/zsh/site-functions)
  endif()
  set(root ${WORK_DIR}${prefix})
  file(REMOVE_RECURSE ${root})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${root}
            ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --strip
    OUTPUT_QUIET ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "install with prefix ${prefix} failed:\n${errors}")
  endif()

  set(expected ${common} ${zsh_dir}/_busquill)
  list(SORT expected)
  file(GLOB_RECURSE found RELATIVE ${root}${prefix} ${root}/*)
  list(SORT found)
  if(NOT found STREQUAL expected)
    string(APPEND failures "prefix ${prefix}: installed\n  ${found}\nexpected\n  ${expected}\n")
  endif()

  foreach(program ${programs})
    execute_process(COMMAND ${READELF} --section-headers --wide ${root}${prefix}/${program}
                    OUTPUT_VARIABLE sections RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      string(APPEND failures "prefix ${prefix}: ${program} is not a readable ELF file\n")
    elseif(sections MATCHES "\\.debug_|\\.symtab")
      string(APPEND failures "prefix ${prefix}: ${program} is not stripped\n")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
