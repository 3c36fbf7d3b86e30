# The Python package: one shared runtime library (cpp/core + cpp/python/runtime)
# and one extension module per binding source under cpp/python.
#
# Layout rule: cpp/python/<dir>/<name>.cpp (outside runtime/) builds the module
# nolu_camera_sdk.<dir>.<name>, installed as nolu_camera_sdk/<dir>/<name>*.so.
# Everything a module needs beyond its bindings lives in cpp/python/runtime and
# is compiled once into libnolu_runtime, so each C++ type exists once per process.

find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
find_package(pybind11 2.12 CONFIG REQUIRED)

set(NOLU_PKG nolu_camera_sdk)

file(GLOB_RECURSE NOLU_RUNTIME_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cpp/python/runtime/*.cpp)
add_library(nolu_runtime SHARED ${NOLU_RUNTIME_SOURCES} $<TARGET_OBJECTS:nolu_core>)
target_include_directories(nolu_runtime PUBLIC ${CMAKE_SOURCE_DIR}/cpp ${CMAKE_SOURCE_DIR}/cpp/python)
# No libpython: the Py* symbols resolve from the interpreter that loads us.
target_link_libraries(nolu_runtime PUBLIC nolu_core pybind11::headers Python::Module)
# Every file that sees Python.h sees it through this header first: reference
# drops by threads that interpreter exit is ending leave objects alone.
target_compile_options(nolu_runtime PUBLIC
  "SHELL:-include ${CMAKE_SOURCE_DIR}/cpp/python/runtime/refcount_at_exit.hpp")
set_target_properties(nolu_runtime PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS nolu_runtime LIBRARY DESTINATION ${NOLU_PKG})

file(GLOB_RECURSE NOLU_MODULE_SOURCES CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/cpp/python
     ${CMAKE_SOURCE_DIR}/cpp/python/*.cpp)
foreach(rel ${NOLU_MODULE_SOURCES})
  if(rel MATCHES "^runtime/")
    continue()
  endif()
  get_filename_component(name ${rel} NAME_WE)
  get_filename_component(dir ${rel} DIRECTORY)
  string(REPLACE "/" "_" target "mod_${dir}_${name}")
  pybind11_add_module(${target} MODULE ${CMAKE_SOURCE_DIR}/cpp/python/${rel})
  target_link_libraries(${target} PRIVATE nolu_runtime)
  # Each package folder gets its own output folder: two modules may share a
  # name in different folders (engines/base, calibration/base).
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name}
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/package/${dir})
  # rpath back to the package root, where libnolu_runtime lives
  set(rpath "$ORIGIN")
  if(dir)
    string(REPLACE "/" ";" parts ${dir})
    foreach(p ${parts})
      string(APPEND rpath "/..")
    endforeach()
    set(dest ${NOLU_PKG}/${dir})
  else()
    set(dest ${NOLU_PKG})
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}" BUILD_WITH_INSTALL_RPATH OFF)
  install(TARGETS ${target} LIBRARY DESTINATION ${dest})
endforeach()

# The Python files, the typing stubs of the extension modules and the py.typed
# marker (stubs are checked against the built modules by scripts/check_stubs.sh).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/${NOLU_PKG} DESTINATION .
        FILES_MATCHING PATTERN "*.py" PATTERN "*.pyi" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

# A wheel gets its metadata from scikit-build-core. A plain CMake install (the
# developer loop's .dev/site) gets a minimal one, so that importlib.metadata
# (nolu_camera_sdk.__version__) answers there too.
if(NOT SKBUILD)
  file(STRINGS ${CMAKE_SOURCE_DIR}/pyproject.toml NOLU_VERSION_LINE REGEX "^version = ")
  string(REGEX REPLACE "^version = \"([^\"]+)\".*" "\\1" NOLU_VERSION "${NOLU_VERSION_LINE}")
  set(NOLU_DIST_INFO ${CMAKE_BINARY_DIR}/nolu_camera_sdk-${NOLU_VERSION}.dist-info)
  file(WRITE ${NOLU_DIST_INFO}/METADATA "Metadata-Version: 2.1\nName: nolu-camera-sdk\nVersion: ${NOLU_VERSION}\n")
  install(DIRECTORY ${NOLU_DIST_INFO} DESTINATION .)
endif()
