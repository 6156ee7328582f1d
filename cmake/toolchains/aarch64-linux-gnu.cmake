# The onefile CLI for arm64 Linux, so that arm64 machines pack natively: Debian's cross
# compilers with glibc for arm64 (gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu), linked
# statically like the x86-64 CLI. The stubs it carries are those of the host's build, and
# zstd is compiled from its sources (ONEFILE_ZSTD_SOURCE_DIR): Debian's libzstd.a is for
# the host.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
find_program(CMAKE_C_COMPILER NAMES aarch64-linux-gnu-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES aarch64-linux-gnu-g++ REQUIRED)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
