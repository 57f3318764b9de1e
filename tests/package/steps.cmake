# Shared steps of the package tests, which run as `cmake -P` scripts: running a command that must
# succeed, and running an example and comparing what it prints with its expected output.

# kelvane_run(WHAT command args...): runs the command; on failure stops with WHAT and its output.
function(kelvane_run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${ARGN}\n${output}")
  endif()
endfunction()

# The examples, and the arguments each is run with.
set(kelvane_examples custom_graph stream_analyses weighted_custom_graph weighted_paths checkpoint)
set(kelvane_example_args_stream_analyses ${SOURCE_DIR}/examples/sample_stream.txt 50 12)

# kelvane_check_example(NAME PROGRAM): PROGRAM must exit with 0, print nothing on standard error and
# print exactly tests/package/expected/NAME.txt; on a difference its output is kept beside it.
function(kelvane_check_example name program)
  execute_process(COMMAND ${program} ${kelvane_example_args_${name}} RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  file(READ ${SOURCE_DIR}/tests/package/expected/${name}.txt expected)
  if(NOT status EQUAL 0 OR NOT errors STREQUAL "" OR NOT output STREQUAL expected)
    file(WRITE ${program}.output.txt "${output}")
    message(FATAL_ERROR "${name} exited with ${status}, printing '${errors}' on standard error and on "
                        "standard output:\n${output}\n(kept in ${program}.output.txt); expected:\n${expected}")
  endif()
  message(STATUS "${name}: the expected output")
endfunction()

# Options for every configure: the build's generator and tools, and no package registries, so that
# nothing is found but what a test points at.
set(kelvane_configure_options -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
