# GoogleTest and GoogleMock for the tests. A native build uses the installed package. A
# cross-build cannot link the build machine's libraries, so it compiles them from the sources
# that Debian's googletest package ships (or from TARSEN_GTEST_SOURCE_DIR); no download.
set(TARSEN_GTEST_SOURCE_DIR "" CACHE PATH "GoogleTest sources to build with the tests (empty: find_package)")
if(CMAKE_CROSSCOMPILING AND NOT TARSEN_GTEST_SOURCE_DIR AND EXISTS /usr/src/googletest/CMakeLists.txt)
  set(TARSEN_GTEST_SOURCE_DIR /usr/src/googletest)
endif()

if(NOT TARSEN_GTEST_SOURCE_DIR)
  find_package(GTest REQUIRED)
  return()
endif()

set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest along" FORCE)
add_subdirectory(${TARSEN_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Their headers are someone else's: keep our warning flags off them, as for an installed package.
foreach(target gtest gtest_main gmock gmock_main)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${dirs}")
endforeach()
