# Configures and builds one of the projects beside this script from scratch (a consumer that adds the
# source tree, or the headers compiled alone), then runs the examples, which a consumer puts in bin/.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DPROJECT=... -DGENERATOR=... -DMAKE_PROGRAM=... -DCXX_COMPILER=...
#         [-DPROJECT_OPTIONS=a|b|c] [-DRUN_EXAMPLES=ON] -P build_project.cmake
# With RUN_EXAMPLES the project is a consumer: it builds the examples and the C++ blocks of the guide
# into bin/ at C++23.
include(${CMAKE_CURRENT_LIST_DIR}/steps.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
string(REPLACE "|" ";" project_options "${PROJECT_OPTIONS}")
kelvane_run("configure ${PROJECT}" ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/${PROJECT} -B ${WORK_DIR}
            ${kelvane_configure_options} -DKELVANE_SOURCE_DIR=${SOURCE_DIR} ${project_options})
kelvane_run("build ${PROJECT}" ${CMAKE_COMMAND} --build ${WORK_DIR})
if(RUN_EXAMPLES)
  # Each compile keeps the consumer's C++23: kelvane asks for C++20 or later, not for C++20.
  file(READ ${WORK_DIR}/compile_commands.json commands)
  string(REGEX MATCHALL "\"file\":" compiles "${commands}")
  string(REGEX MATCHALL "-std=" standards "${commands}")
  string(REGEX MATCHALL "-std=c\\+\\+23" consumer_standards "${commands}")
  list(LENGTH compiles compile_count)
  list(LENGTH standards standard_count)
  list(LENGTH consumer_standards consumer_standard_count)
  if(compile_count EQUAL 0 OR NOT standard_count EQUAL compile_count OR NOT consumer_standard_count EQUAL compile_count)
    message(FATAL_ERROR "not every compile of ${PROJECT} used -std=c++23:\n${commands}")
  endif()
  foreach(example IN LISTS kelvane_examples)
    kelvane_check_example(${example} ${WORK_DIR}/bin/${example})
  endforeach()
  file(GLOB guide_blocks ${WORK_DIR}/bin/guide_block_*)
  foreach(block IN LISTS guide_blocks)
    kelvane_run("${block}, a program of docs/cpp.md," ${block})
  endforeach()
endif()
