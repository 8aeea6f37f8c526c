# Install and package rules: headers under include/tarsen, the library, a CMake package
# (find_package(Tarsen) gives Tarsen::tarsen; COMPONENTS sim adds the virtual PLC, Tarsen::sim),
# a pkg-config file, and Debian packages of the library, the virtual PLC and the `tarsen` tool
# through CPack.
option(TARSEN_INSTALL "Generate the install and package rules" ${PROJECT_IS_TOP_LEVEL})
if(NOT TARSEN_INSTALL)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The exported include directory of the target (INSTALL_INTERFACE) is include/tarsen, so that a
# host keeps writing #include "link/AdsWrapper.h" against an install.
set(TARSEN_INSTALL_INCLUDEDIR include/tarsen)
set(TARSEN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarsen)

# What a host includes. Frame coding, sockets and text formatting stay private to the library.
set(TARSEN_PUBLIC_HEADERS
  ads/Ams.h
  ads/AsciiCase.h
  ads/Capture.h
  ads/NetIdText.h
  ads/RouterClient.h
  ads/Status.h
  ads/SubscriberList.h
  ads/TcpRouterClient.h
  link/AdsWrapper.h
  link/Callback.h
  link/LinkSupervisor.h
  link/PortUse.h
  link/ProgramCheck.h
  link/StageWatch.h)
# tarsen_install_headers(COMPONENT header...): each header, given from the source root, under
# the same path below include/tarsen.
function(tarsen_install_headers component)
  foreach(header IN LISTS ARGN)
    get_filename_component(subdir ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${header}
      DESTINATION ${TARSEN_INSTALL_INCLUDEDIR}/${subdir} COMPONENT ${component})
  endforeach()
endfunction()
tarsen_install_headers(devel ${TARSEN_PUBLIC_HEADERS})

get_target_property(tarsen_type tarsen TYPE)
set_target_properties(tarsen PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  WINDOWS_EXPORT_ALL_SYMBOLS ON)

install(TARGETS tarsen EXPORT TarsenTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(EXPORT TarsenTargets NAMESPACE Tarsen::
  DESTINATION ${TARSEN_INSTALL_CMAKEDIR} COMPONENT devel)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TarsenConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TarsenConfig.cmake
  INSTALL_DESTINATION ${TARSEN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TarsenConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TarsenConfig.cmake ${PROJECT_BINARY_DIR}/TarsenConfigVersion.cmake
  DESTINATION ${TARSEN_INSTALL_CMAKEDIR} COMPONENT devel)

# The virtual PLC, for a host's own tests: a static library (as it is built), its public headers
# (sim/CMakeLists.txt names them in TARSEN_SIM_PUBLIC_HEADERS) and its own export file, which
# the package config includes when the component sim is asked for.
if(TARGET tarsen_sim)
  if(NOT TARSEN_SIM_PUBLIC_HEADERS)
    message(FATAL_ERROR "sim/CMakeLists.txt names no public headers (TARSEN_SIM_PUBLIC_HEADERS)")
  endif()
  tarsen_install_headers(sim ${TARSEN_SIM_PUBLIC_HEADERS})
  set_target_properties(tarsen_sim PROPERTIES EXPORT_NAME sim)
  install(TARGETS tarsen_sim EXPORT TarsenSimTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sim)
  install(EXPORT TarsenSimTargets NAMESPACE Tarsen::
    DESTINATION ${TARSEN_INSTALL_CMAKEDIR} COMPONENT sim)
endif()

# pkg-config: the prefix is found from the file's own place, so the file stays right wherever
# the tree is installed (cmake --install --prefix, or the Debian package under /usr).
set(TARSEN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TARSEN_PC_TO_PREFIX /prefix/${TARSEN_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" TARSEN_PC_TO_PREFIX "${TARSEN_PC_TO_PREFIX}")
set(TARSEN_PC_SYSTEM_LIBS "-pthread")
if(WIN32)
  string(APPEND TARSEN_PC_SYSTEM_LIBS " -lws2_32")
endif()
if(tarsen_type STREQUAL "STATIC_LIBRARY")
  set(TARSEN_PC_LIBS "-L\${libdir} -ltarsen ${TARSEN_PC_SYSTEM_LIBS}")
  set(TARSEN_PC_LIBS_PRIVATE "")
else()
  set(TARSEN_PC_LIBS "-L\${libdir} -ltarsen")
  set(TARSEN_PC_LIBS_PRIVATE "${TARSEN_PC_SYSTEM_LIBS}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarsen.pc.in ${PROJECT_BINARY_DIR}/tarsen.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarsen.pc DESTINATION ${TARSEN_PC_DIR} COMPONENT devel)

# The `tarsen` command (virtual PLC, console, demo), when the tools are built.
set(TARSEN_PACKAGE_COMPONENTS devel)
if(NOT tarsen_type STREQUAL "STATIC_LIBRARY")
  list(APPEND TARSEN_PACKAGE_COMPONENTS runtime)
endif()
if(TARGET tarsen_sim)
  list(APPEND TARSEN_PACKAGE_COMPONENTS sim)
endif()
if(TARGET tarsen_app)
  install(TARGETS tarsen_app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  list(APPEND TARSEN_PACKAGE_COMPONENTS tool)
endif()

# Debian packages, one per component: libtarsen-dev (headers, library, CMake and pkg-config
# files), libtarsen-sim-dev (the virtual PLC's headers, library and export file), tarsen (the
# tool) and, for a shared build, libtarsen<major> (the shared object).
set(CPACK_PACKAGE_NAME tarsen)
set(CPACK_PACKAGE_VENDOR "Tarsen")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarsen developers")
set(CPACK_COMPONENTS_ALL ${TARSEN_PACKAGE_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_DEVEL_PACKAGE_NAME libtarsen-dev)
set(CPACK_DEBIAN_DEVEL_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtarsen${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_SIM_PACKAGE_NAME libtarsen-sim-dev)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME tarsen)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_DEVEL_DESCRIPTION
  "Tarsen library and headers: the ADS link to the PLC of an X/Y positioning stage")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Tarsen shared library")
set(CPACK_COMPONENT_SIM_DESCRIPTION
  "Tarsen virtual stage PLC: a library and headers for running a host's tests without hardware")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "The tarsen command: virtual stage PLC, operator console, demo and operator panel")
# The virtual PLC's package needs the library's development package, of the same version. In a
# shared build the development package and the tool need the shared-object package, of the same
# version; the shared object gets a shlibs file (and ldconfig triggers).
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_SIM_DEPENDS devel)
if(NOT tarsen_type STREQUAL "STATIC_LIBRARY")
  set(CPACK_COMPONENT_DEVEL_DEPENDS runtime)
  set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()
find_program(TARSEN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TARSEN_DPKG_SHLIBDEPS)
  # The tool's other dependencies (the C and C++ runtimes) from the libraries it links; our own
  # shared object is found in the build tree and comes as the package dependency above.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
endif()
include(CPack)
