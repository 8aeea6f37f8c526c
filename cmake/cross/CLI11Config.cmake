# CLI11 for a cross-build, where app/CMakeLists.txt looks when the target has no CLI11 package.
# CLI11 is header-only, so the build machine's copy (Debian's libcli11-dev) serves any target;
# but its own package file points the compiler at the whole of /usr/include, whose C headers
# would shadow the target's. This one offers a directory that holds nothing but the CLI/ headers.
set(TARSEN_CLI11_HEADERS /usr/include/CLI CACHE PATH "The CLI/ header directory of CLI11")
if(NOT EXISTS ${TARSEN_CLI11_HEADERS}/CLI.hpp)
  set(CLI11_FOUND FALSE)
  set(CLI11_NOT_FOUND_MESSAGE "no CLI.hpp in ${TARSEN_CLI11_HEADERS} (install libcli11-dev)")
  return()
endif()

if(NOT TARGET CLI11::CLI11)
  set(stage ${CMAKE_BINARY_DIR}/cross-include/cli11)
  file(MAKE_DIRECTORY ${stage})
  file(CREATE_LINK ${TARSEN_CLI11_HEADERS} ${stage}/CLI SYMBOLIC COPY_ON_ERROR)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_COMPILE_FEATURES cxx_std_11
    INTERFACE_INCLUDE_DIRECTORIES ${stage})
endif()
set(CLI11_FOUND TRUE)
