# Renders the page with man's warnings on; any warning fails the test.
if(NOT MAN)
  message(FATAL_ERROR "neither mandoc nor man is installed")
endif()
execute_process(COMMAND ${MAN} --warnings -l ${PAGE}
                OUTPUT_QUIET ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "man reports:\n${warnings}")
endif()
