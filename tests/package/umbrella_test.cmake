# Consumers of the installed prefix that include <kelvane/kelvane.hpp> alone:
#   MODE=cmake       find_package, the version macros checked against the package version;
#   MODE=pkg-config  a plain compiler command with `pkg-config --cflags kelvane`, the version macros
#                    checked against `pkg-config --modversion`;
#   MODE=cxx17       the same header at -std=c++17 must stop with the message naming C++20.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DPREFIX=... -DMODE=... -DGENERATOR=... -DMAKE_PROGRAM=...
#         -DCXX_COMPILER=... [-DPKG_CONFIG=...] -P umbrella_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/steps.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(source ${CMAKE_CURRENT_LIST_DIR}/umbrella/umbrella.cpp)

function(expect_right program)
  execute_process(COMMAND ${program} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT output MATCHES "^kelvane [0-9]+\\.[0-9]+\\.[0-9]+: right\n$" OR NOT errors STREQUAL "")
    message(FATAL_ERROR "${program} exited with ${status}, printing '${output}' and '${errors}'")
  endif()
  message(STATUS "${output}")
endfunction()

if(MODE STREQUAL "cmake")
  kelvane_run("configure the umbrella consumer" ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/umbrella -B ${WORK_DIR}
              ${kelvane_configure_options} -DCMAKE_PREFIX_PATH=${PREFIX} "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror")
  kelvane_run("build the umbrella consumer" ${CMAKE_COMMAND} --build ${WORK_DIR})
  expect_right(${WORK_DIR}/umbrella)
elseif(MODE STREQUAL "pkg-config")
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/share/pkgconfig)
  set(ENV{PKG_CONFIG_LIBDIR} ${PREFIX}/share/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --cflags kelvane RESULT_VARIABLE status OUTPUT_VARIABLE cflags
                  ERROR_VARIABLE errors OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config --cflags kelvane failed: ${errors}")
  endif()
  string(REGEX MATCH "-I([^ ]+)" include_flag "${cflags}")
  file(REAL_PATH "${CMAKE_MATCH_1}" include_dir)
  file(REAL_PATH ${PREFIX}/include prefix_include)
  if(NOT include_dir STREQUAL prefix_include OR NOT cflags MATCHES "-ffp-contract=off")
    message(FATAL_ERROR "pkg-config --cflags kelvane gave '${cflags}', not the prefix's include path and -ffp-contract=off")
  endif()
  execute_process(COMMAND ${PKG_CONFIG} --modversion kelvane OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "." ";" parts "${version}")
  list(GET parts 0 major)
  list(GET parts 1 minor)
  list(GET parts 2 patch)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  kelvane_run("compile with pkg-config's flags" ${CXX_COMPILER} -std=c++20 -Wall -Wextra -Werror ${cflags}
              -DEXPECTED_MAJOR=${major} -DEXPECTED_MINOR=${minor} -DEXPECTED_PATCH=${patch}
              "-DEXPECTED_STRING=\"${version}\"" ${source} -o ${WORK_DIR}/umbrella)
  expect_right(${WORK_DIR}/umbrella)
elseif(MODE STREQUAL "cxx17")
  execute_process(COMMAND ${CXX_COMPILER} -std=c++17 -fsyntax-only -I${PREFIX}/include ${source}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0)
    message(FATAL_ERROR "<kelvane/kelvane.hpp> compiled at -std=c++17")
  endif()
  if(NOT output MATCHES "kelvane needs C\\+\\+20 or later")
    message(FATAL_ERROR "at -std=c++17 the compile failed without naming C++20:\n${output}")
  endif()
  # The message comes first, before any error of the headers' C++20 code.
  string(FIND "${output}" "error" first_error)
  string(SUBSTRING "${output}" ${first_error} 200 first)
  if(NOT first MATCHES "kelvane needs C\\+\\+20")
    message(FATAL_ERROR "at -std=c++17 the first error is not the one naming C++20:\n${output}")
  endif()
  message(STATUS "-std=c++17 stops with: kelvane needs C++20 or later")
else()
  message(FATAL_ERROR "MODE must be cmake, pkg-config or cxx17, not '${MODE}'")
endif()
