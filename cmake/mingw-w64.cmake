# Cross build for Windows x86-64 with Debian's mingw-w64 (posix threads, for std::thread and
# std::mutex). Libraries come from the prefix that scripts/build-windows-deps.sh fills; Boost's
# headers are linked into that prefix from the build machine's /usr/include.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(OSTRELLD_WINDOWS_DEPS "/var/cache/ostrelld-windows/current"
    CACHE PATH "Prefix with the Windows builds of the dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${OSTRELLD_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static, the compiler's runtime and winpthread included: the .exe then needs no DLL
# beyond the system's own, under wine as on Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(PKG_CONFIG_ARGN --static CACHE STRING "Arguments to supply to pkg-config")
set(ENV{PKG_CONFIG_LIBDIR} "${OSTRELLD_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
