# Cross-building for 64-bit Windows with Debian's mingw-w64 (the posix
# threads flavour, for std::thread and std::mutex), running what it builds
# under Wine: `cmake --preset windows` (scripts/windows-test.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers only from the cross tree: nothing of the build
# machine's /usr/include reaches the cross compiler (the header-only
# libraries are handed over one by one, cmake/windows.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC cannot align the stack beyond 16 bytes on 64-bit Windows, yet spills
# AVX registers with aligned moves: the assembler makes every aligned vector
# move an unaligned one (as fast on aligned data), so that simdjson's AVX2
# and AVX-512 kernels and the codec's wide steps run where the CPU has them.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")

# Static runtime (libstdc++, libgcc, winpthread): the programs run as they
# are, under Wine or on Windows, without DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the test programs under Wine.
find_program(VARDO_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(VARDO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARDO_WINE})
endif()
