# Cross-builds the 32-bit Windows console program with Debian's MinGW-w64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(mediadrop_mingw i686-w64-mingw32)
# The POSIX thread model: GoogleTest needs std::mutex, which the win32 model
# of GCC 12 lacks. -static links its winpthread into each exe.
set(CMAKE_C_COMPILER ${mediadrop_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mediadrop_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${mediadrop_mingw}-windres)
set(MEDIADROP_WIDL ${mediadrop_mingw}-widl CACHE FILEPATH "Wine's IDL compiler for MinGW")

set(CMAKE_FIND_ROOT_PATH /usr/${mediadrop_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
