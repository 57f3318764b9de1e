# The C++ user's path: configure the library with the Python module off, on a machine that may lack
# Python, build, install to a prefix; then check what the prefix holds and which versions it satisfies.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DMAKE_PROGRAM=... -DCXX_COMPILER=... -P install_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/steps.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
# Any attempt to find Python or pybind11 fails the configure.
set(no_python -DCMAKE_DISABLE_FIND_PACKAGE_Python=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_PythonInterp=ON -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON)

function(expect_no_python build)
  file(STRINGS ${build}/CMakeCache.txt python_entries REGEX "^(Python3?_|PYTHON_|pybind11_)")
  if(python_entries)
    message(FATAL_ERROR "the build in ${build} looked for Python: ${python_entries}")
  endif()
endfunction()

kelvane_run("configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build ${kelvane_configure_options}
            -DKELVANE_PYTHON=OFF ${no_python})
expect_no_python(${WORK_DIR}/build)
kelvane_run("build" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
kelvane_run("install" ${CMAKE_COMMAND} --install ${WORK_DIR}/build --prefix ${prefix})

# The C++ tests configure without Python too.
kelvane_run("configure with the C++ tests" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/tests
            ${kelvane_configure_options} -DKELVANE_PYTHON=OFF -DKELVANE_BUILD_TESTS=ON ${no_python})
expect_no_python(${WORK_DIR}/tests)

# The prefix holds every header, the package files and the license, and nothing else.
file(GLOB_RECURSE source_headers RELATIVE ${SOURCE_DIR}/include ${SOURCE_DIR}/include/*.hpp)
set(expected share/cmake/kelvane/kelvane-config.cmake share/cmake/kelvane/kelvane-config-version.cmake
    share/cmake/kelvane/kelvane-targets.cmake share/doc/kelvane/LICENSE share/pkgconfig/kelvane.pc
    include/kelvane/version.hpp)
foreach(header IN LISTS source_headers)
  list(APPEND expected include/${header})
endforeach()
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
list(SORT expected)
list(SORT installed)
if(NOT installed STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${installed})
  set(extra ${installed})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "the prefix ${prefix} lacks [${missing}] and holds unexpected [${extra}]")
endif()

kelvane_run("the version checks" ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/version_probe
            -B ${WORK_DIR}/version_probe ${kelvane_configure_options} -DCMAKE_PREFIX_PATH=${prefix})
message(STATUS "installed ${prefix}")
