# Install and package rules: headers under include/tarsen, the library, a CMake package
# (find_package(Tarsen) gives Tarsen::tarsen), a pkg-config file, and Debian packages of the
# library and of the `tarsen` tool through CPack.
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
  ads/RouterClient.h
  ads/Status.h
  ads/TcpRouterClient.h
  link/AdsWrapper.h
  link/Delegate.h
  link/StageMonitor.h)
foreach(header IN LISTS TARSEN_PUBLIC_HEADERS)
  get_filename_component(subdir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
    DESTINATION ${TARSEN_INSTALL_INCLUDEDIR}/${subdir} COMPONENT devel)
endforeach()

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
if(TARGET tarsen_app)
  install(TARGETS tarsen_app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  list(APPEND TARSEN_PACKAGE_COMPONENTS tool)
endif()

# Debian packages, one per component: libtarsen-dev (headers, library, CMake and pkg-config
# files), tarsen (the tool) and, for a shared build, libtarsen<major> (the shared object).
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
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME tarsen)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_DEVEL_DESCRIPTION
  "Tarsen library and headers: the ADS link to the PLC of an X/Y positioning stage")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Tarsen shared library")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "The tarsen command: virtual stage PLC, operator console, demo and operator panel")
# In a shared build the development package and the tool need the shared-object package, of
# the same version; the shared object gets a shlibs file (and ldconfig triggers).
if(NOT tarsen_type STREQUAL "STATIC_LIBRARY")
  set(CPACK_COMPONENT_DEVEL_DEPENDS runtime)
  set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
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
