# Run at every build (cmake -P): writes OUTPUT with the commit that SOURCE is checked
# out at, its first 8 hexadecimal digits, or a mark that the tree is no git checkout.
# The file is rewritten only when that changes, so nothing is compiled again for nothing.
find_package(Git QUIET)
set(revision "")
if(GIT_FOUND)
  # A source tree unpacked inside some other checkout is no checkout of its own.
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE}" rev-parse --verify HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH "${SOURCE}" source_path)
  if(top)
    file(REAL_PATH "${top}" top)
  endif()
  if(status EQUAL 0 AND top STREQUAL source_path AND head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${head}" 0 8 revision)
  endif()
endif()
set(content "// Written at build time by cmake/revision.cmake.\n#define ORMELID_REVISION \"${revision}\"\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
