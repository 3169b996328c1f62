# Static x86-64 Windows console executable, built with Debian's MinGW-w64
# cross compiler (posix thread model, for std::thread and std::mutex), and
# tested under wine through scripts/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_STRIP x86_64-w64-mingw32-strip CACHE FILEPATH "")

# Windows 10 declarations; what older systems lack is looked up at run time.
# Beast's websocket code holds more sections than the plain COFF format
# allows, hence big objects.
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -Wa,-mbig-obj")
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
# No MinGW runtime DLL (libstdc++, libgcc, winpthread) next to the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost is header-only and the host's headers serve, but "-isystem
# /usr/include" would put the host's C library ahead of MinGW's. A folder
# that holds nothing but a `boost` link gives the compiler Boost alone.
# (Configure only: try_compile projects read this file too.)
if(NOT CMAKE_BINARY_DIR MATCHES "/CMakeFiles/")
  set(_cindraBoostLinkDir "${CMAKE_BINARY_DIR}/boost-include")
  if(NOT EXISTS "${_cindraBoostLinkDir}/boost")
    file(MAKE_DIRECTORY "${_cindraBoostLinkDir}")
    file(CREATE_LINK /usr/include/boost "${_cindraBoostLinkDir}/boost" SYMBOLIC)
  endif()
  set(CINDRA_BOOST_INCLUDE_DIR "${_cindraBoostLinkDir}" CACHE PATH "Folder that holds the boost/ headers")
endif()

# Unit tests run under wine, in a wine prefix of this build's own.
cmake_path(ABSOLUTE_PATH CMAKE_CURRENT_LIST_DIR NORMALIZE OUTPUT_VARIABLE _cindraToolchainDir)
cmake_path(APPEND _cindraToolchainDir ../../scripts/wine-run OUTPUT_VARIABLE _cindraWineRun)
cmake_path(NORMAL_PATH _cindraWineRun)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_cindraWineRun};--prefix;${CMAKE_BINARY_DIR}/wineprefix")
