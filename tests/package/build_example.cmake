# Builds one example of examples/cpp as its user would, from a copy of its folder, against the
# installed prefix alone; runs it and compares its output.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DPREFIX=... -DEXAMPLE=... -DGENERATOR=... -DMAKE_PROGRAM=...
#         -DCXX_COMPILER=... -DWARNING_FLAGS=... -P build_example.cmake
include(${CMAKE_CURRENT_LIST_DIR}/steps.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(COPY ${SOURCE_DIR}/examples/cpp/${EXAMPLE}/ DESTINATION ${WORK_DIR}/source)
kelvane_run("configure ${EXAMPLE}" ${CMAKE_COMMAND} -S ${WORK_DIR}/source -B ${WORK_DIR}/build
            ${kelvane_configure_options} -DCMAKE_PREFIX_PATH=${PREFIX}
            -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "-DCMAKE_CXX_FLAGS=${WARNING_FLAGS}")

file(STRINGS ${WORK_DIR}/build/CMakeCache.txt package_dir REGEX "^kelvane_DIR:")
if(NOT package_dir STREQUAL "kelvane_DIR:PATH=${PREFIX}/share/cmake/kelvane")
  message(FATAL_ERROR "${EXAMPLE} found the package elsewhere than in ${PREFIX}: ${package_dir}")
endif()
kelvane_run("build ${EXAMPLE}" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)

# The installed target alone carries the include path and the floating-point flag.
file(READ ${WORK_DIR}/build/compile_commands.json commands)
string(FIND "${commands}" "${SOURCE_DIR}/include" source_include)
if(NOT source_include EQUAL -1)
  message(FATAL_ERROR "${EXAMPLE} was compiled with the source tree's headers:\n${commands}")
endif()
foreach(needed "${PREFIX}/include" "-ffp-contract=off")
  string(FIND "${commands}" "${needed}" position)
  if(position EQUAL -1)
    message(FATAL_ERROR "${EXAMPLE} was compiled without ${needed}:\n${commands}")
  endif()
endforeach()

kelvane_check_example(${EXAMPLE} ${WORK_DIR}/build/${EXAMPLE})
