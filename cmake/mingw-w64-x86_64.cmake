# Cross-build for 64-bit Windows with Debian's MinGW-w64 (package g++-mingw-w64-x86-64-posix,
# the variant with POSIX threads, which std::thread and std::mutex need).
#   cmake --preset mingw        or   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
# The programs are linked statically (C++ runtime and winpthreads included), so that a built
# .exe runs on its own. When wine is installed it is the emulator that CTest runs them under.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARSEN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARSEN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARSEN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARSEN_MINGW_TRIPLE}-windres)

# Libraries and packages come from the MinGW-w64 tree only, never from the build machine's /usr;
# a host project adds the roots of its own Windows packages (or sets Tarsen_DIR).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TARSEN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

find_program(TARSEN_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TARSEN_WINE)
  # Through wine-run, which starts a program once more when wine did not start it at all.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${TARSEN_WINE})
endif()
