# The include names a host writes: <tarsen/link/AdsWrapper.h>, <tarsen/ads/TcpRouterClient.h>,
# <tarsen/sim/VirtualPlc.h>. Inside the tree the project root stays the include root
# ("link/AdsWrapper.h"); this file gives the host's spelling on top of it, three ways:
#
#   build tree   include/tarsen/H              forwards to the source's H, so that a host
#                                              through add_subdirectory writes <tarsen/H>
#   install      include/tarsen/H              H itself, its includes of other public headers
#                                              written <tarsen/...>
#                include/tarsen/deprecated/H   the old spelling "H", kept for one release: says
#                                              that it is deprecated and includes <tarsen/H>
#
# The installed target's include directories are include and include/tarsen/deprecated.
# Called from the top-level list once every layer named its public headers.

# What a host includes of the library. Frame coding, sockets and text formatting stay private to
# the library; the virtual PLC's public headers are named in sim/CMakeLists.txt
# (TARSEN_SIM_PUBLIC_HEADERS).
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
  link/RealFormat.h
  link/StageWatch.h)
# Where the installed headers are written, for the install rules (cmake/TarsenInstall.cmake).
set(TARSEN_INSTALLED_HEADERS_DIR ${PROJECT_BINARY_DIR}/installed-headers)

# Public headers of this tree that another public header may include: the layers a host sees.
set(TARSEN_HEADER_LAYERS_REGEX "(ads|link|sim)/[A-Za-z0-9_]+\\.h")

# Writes TEXT into FILE unless FILE holds it already (so that its time stays when nothing changed).
function(tarsen_write_if_changed file text)
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${file} "${text}")
endfunction()

# tarsen_generate_headers(TARGET header...): the three files of each header, the build tree's
# include directory given to TARGET (and so to what links it).
function(tarsen_generate_headers target)
  set(forwards ${PROJECT_BINARY_DIR}/include)
  set(installed ${TARSEN_INSTALLED_HEADERS_DIR})
  foreach(header IN LISTS ARGN)
    set(source ${PROJECT_SOURCE_DIR}/${header})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    tarsen_write_if_changed(${forwards}/tarsen/${header}
      "#pragma once\n#include \"${source}\"\n")

    file(READ ${source} text)
    string(REGEX REPLACE "#include \"(${TARSEN_HEADER_LAYERS_REGEX})\"" "#include <tarsen/\\1>"
      text "${text}")
    tarsen_write_if_changed(${installed}/tarsen/${header} "${text}")

    tarsen_write_if_changed(${installed}/tarsen/deprecated/${header}
"#pragma once
// Deprecated: this include name goes in the next release. Write #include <tarsen/${header}>.
#pragma message(\"\\\"${header}\\\" is deprecated: include <tarsen/${header}>\")
#include <tarsen/${header}>
")
  endforeach()
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${forwards}>)
endfunction()
