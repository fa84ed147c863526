# The binding cross-built for Windows without a Windows CPython: the headers
# of any CPython 3.10+ (their limited API only) with src/python/windows/
# pyconfig.h in place of their own configuration, and an import library for
# python3.dll made from src/python/windows/python3.def. Stands in for
# FindPython's Python3::SABIModule and Python3_add_library.
set(QUILLON_PYTHON_INCLUDE "" CACHE PATH "Folder holding Python.h of a CPython 3.10 or newer")
if(NOT EXISTS "${QUILLON_PYTHON_INCLUDE}/Python.h")
  message(FATAL_ERROR "QUILLON_PYTHON_INCLUDE must name a folder holding Python.h")
endif()

# Python.h includes "pyconfig.h" from its own folder before any other: a
# folder of links to its headers, with ours in that one's place.
set(_headers ${CMAKE_BINARY_DIR}/python-include)
file(REMOVE_RECURSE ${_headers})
file(MAKE_DIRECTORY ${_headers})
file(GLOB _entries RELATIVE ${QUILLON_PYTHON_INCLUDE} ${QUILLON_PYTHON_INCLUDE}/*)
foreach(_entry IN LISTS _entries)
  if(NOT _entry STREQUAL "pyconfig.h")
    file(CREATE_LINK ${QUILLON_PYTHON_INCLUDE}/${_entry} ${_headers}/${_entry} SYMBOLIC)
  endif()
endforeach()
file(CREATE_LINK ${CMAKE_CURRENT_LIST_DIR}/../src/python/windows/pyconfig.h ${_headers}/pyconfig.h SYMBOLIC)

set(_def ${CMAKE_CURRENT_LIST_DIR}/../src/python/windows/python3.def)
set(_import ${CMAKE_BINARY_DIR}/libpython3.dll.a)
add_custom_command(OUTPUT ${_import}
  COMMAND x86_64-w64-mingw32-dlltool --input-def ${_def} --dllname python3.dll --output-lib ${_import}
  DEPENDS ${_def} VERBATIM)
add_custom_target(python3_import_library DEPENDS ${_import})

add_library(Python3::SABIModule INTERFACE IMPORTED)
target_include_directories(Python3::SABIModule INTERFACE ${_headers})
# Else GCC resolves the links of system headers, and with them the folder
# "pyconfig.h" is looked for in.
target_compile_options(Python3::SABIModule INTERFACE -fno-canonical-system-headers)
target_link_libraries(Python3::SABIModule INTERFACE ${_import})

# As FindPython's, for a Windows module: NAME.pyd, linked statically to the
# C++ runtime (by the toolchain), exporting its init function alone.
function(Python3_add_library name type)
  cmake_parse_arguments(PARSE_ARGV 2 arg "WITH_SOABI" "USE_SABI" "")
  add_library(${name} ${type} ${arg_UNPARSED_ARGUMENTS})
  add_dependencies(${name} python3_import_library)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".pyd")
  target_link_libraries(${name} PRIVATE Python3::SABIModule)
endfunction()
