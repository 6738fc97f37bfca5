# Toolchain file: 64-bit Windows programs from MinGW-w64's g++ (Debian
# package g++-mingw-w64-x86-64). QOB_MINGW_CXX, when set, names the compiler.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

if(QOB_MINGW_CXX)
  set(CMAKE_CXX_COMPILER ${QOB_MINGW_CXX})
else()
  set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
endif()

# Headers and libraries come from the Windows side only; tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
