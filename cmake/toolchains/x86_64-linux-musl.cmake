# The C library of the launcher stub for x86-64 Linux: musl, linked statically, through
# the host's GCC and musl's specs file (Debian: musl-tools and musl-dev). The stub is plain
# C-style C++ that needs no C++ runtime, so g++ compiles it against musl's headers alone
# and the C driver links it.
#
# Another architecture is one more file like this one (the same compilers for that target
# and its musl specs), handed to one more stub build in src/launcher/CMakeLists.txt.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

find_file(ONEFILE_MUSL_SPECS musl-gcc.specs
    PATHS /usr/lib/x86_64-linux-musl /usr/lib/musl/lib /usr/local/musl/lib
    NO_DEFAULT_PATH)
if(NOT ONEFILE_MUSL_SPECS)
    message(FATAL_ERROR "musl-gcc.specs for x86_64 not found: install musl-tools and musl-dev")
endif()

find_program(CMAKE_C_COMPILER NAMES x86_64-linux-gnu-gcc gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES x86_64-linux-gnu-g++ g++ REQUIRED)
set(CMAKE_C_FLAGS_INIT "-specs=${ONEFILE_MUSL_SPECS}")
set(CMAKE_CXX_FLAGS_INIT "-specs=${ONEFILE_MUSL_SPECS} -nostdinc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# A C++ test program would be linked against the host's C++ runtime, which the stub never
# uses; the compiler checks stop at the object file.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
