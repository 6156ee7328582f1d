# The C library of the launcher stub for arm64 Linux: musl for arm64 (Debian: musl-dev:arm64,
# with the architecture arm64 added to dpkg), linked statically by Debian's cross compilers
# (gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu) through musl's specs file, as for x86-64.
#
# arm64 kernels run with 4, 16 or 64 KiB pages, so every loaded segment is aligned for the
# largest: one stub then runs on all three.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

find_file(ONEFILE_MUSL_SPECS musl-gcc.specs
    PATHS /usr/lib/aarch64-linux-musl
    NO_DEFAULT_PATH)
if(NOT ONEFILE_MUSL_SPECS)
    message(FATAL_ERROR "musl-gcc.specs for aarch64 not found: install musl-dev:arm64")
endif()

find_program(CMAKE_C_COMPILER NAMES aarch64-linux-gnu-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES aarch64-linux-gnu-g++ REQUIRED)
set(CMAKE_C_FLAGS_INIT "-specs=${ONEFILE_MUSL_SPECS}")
set(CMAKE_CXX_FLAGS_INIT "-specs=${ONEFILE_MUSL_SPECS} -nostdinc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,-z,max-page-size=65536")
# As for x86-64: the compiler checks stop at the object file.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
