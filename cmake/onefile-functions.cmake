# onefile_add_executable(<target> DIRECTORY <dir> MAIN <name> [OUTPUT <file>]
#                        [COMPRESS [<level>]] [CACHE] [TARGET <arch>] [MAX_GLIBC <version>]
#                        [MAX_GLIBCXX <version>] [DEPENDS <target-or-file>...])
#
# Adds <target>, built by default, that packs the tree <dir> with `onefile pack` into
# the single executable <file>, which runs <name> (a path relative to <dir>) when
# started. With COMPRESS the payload is compressed with zstd, at <level> (1 to 19) when
# one follows, else at onefile's default. With CACHE the executable keeps its unpacked
# tree in the user's cache between runs (`onefile pack --cache`). TARGET names the
# machine the executable runs on (`onefile pack --target`). MAX_GLIBC and
# MAX_GLIBCXX fail the build when the tree needs a newer glibc or libstdc++ than
# <version> from the machine it runs on (`onefile pack --max-glibc`, `--max-glibcxx`),
# naming the files and symbols that do. A relative <dir> is
# taken from the current source directory, a relative
# <file> from the current binary directory; <file> defaults to <target>.run there. The
# target property ONEFILE_OUTPUT holds the absolute path of <file>.
#
# <file> is packed again exactly when a file below <dir> changes, an entry is added or
# removed, the onefile CLI or its runtime changes, or one of DEPENDS changes. DEPENDS
# takes what add_custom_command's DEPENDS takes: the targets and files that make <dir>
# (an executable or library target is a file dependency too, a custom target only orders
# the build). The files below <dir> come from the depfile that `onefile pack` writes.
#
# The packing tool is the target onefile::onefile: the imported executable of the
# installed package, or the CLI being built inside the onefile project itself.

include_guard(GLOBAL)

function(onefile_add_executable target)
    # Quoted, so that set() takes no argument (CACHE) for a keyword of its own.
    set(args "${ARGN}")
    # COMPRESS takes a level only when a number follows it.
    set(compress "")
    list(FIND args COMPRESS at)
    if(at GREATER_EQUAL 0)
        list(REMOVE_AT args ${at})
        set(compress --compress)
        list(LENGTH args count)
        if(at LESS count)
            list(GET args ${at} level)
            if(level MATCHES "^[0-9]+$")
                list(REMOVE_AT args ${at})
                set(compress --compress=${level})
            endif()
        endif()
    endif()
    cmake_parse_arguments(arg "CACHE" "DIRECTORY;MAIN;OUTPUT;TARGET;MAX_GLIBC;MAX_GLIBCXX"
        "DEPENDS" ${args})
    set(cache "")
    if(arg_CACHE)
        set(cache --cache)
    endif()
    set(target_option "")
    if(arg_TARGET)
        set(target_option --target ${arg_TARGET})
    endif()
    set(limits "")
    if(arg_MAX_GLIBC)
        list(APPEND limits --max-glibc ${arg_MAX_GLIBC})
    endif()
    if(arg_MAX_GLIBCXX)
        list(APPEND limits --max-glibcxx ${arg_MAX_GLIBCXX})
    endif()
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR
            "onefile_add_executable(${target}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
    endif()
    foreach(keyword IN ITEMS DIRECTORY MAIN)
        if(NOT arg_${keyword})
            message(FATAL_ERROR "onefile_add_executable(${target}): ${keyword} is missing")
        endif()
    endforeach()
    if(NOT TARGET onefile::onefile)
        message(FATAL_ERROR "onefile_add_executable(${target}): there is no target "
            "onefile::onefile; call find_package(onefile) first")
    endif()
    if(NOT arg_OUTPUT)
        set(arg_OUTPUT ${target}.run)
    endif()
    cmake_path(ABSOLUTE_PATH arg_DIRECTORY BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    cmake_path(ABSOLUTE_PATH arg_OUTPUT BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE)
    set(depfile ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.onefile.d)

    set(commands COMMAND onefile::onefile pack ${compress} ${cache} ${target_option} ${limits} --main ${arg_MAIN} -o ${arg_OUTPUT}
        --depfile ${depfile} -- ${arg_DIRECTORY})
    if(CMAKE_GENERATOR MATCHES "Makefiles")
        # The Makefile generators add each new depfile to the dependencies they recorded
        # before instead of replacing them (seen up to CMake 3.25), so a file removed
        # from the tree would stay a missing prerequisite and re-pack on every build.
        # Dropping that record after a pack makes the next build read the new depfile
        # alone.
        list(APPEND commands COMMAND ${CMAKE_COMMAND} -E rm -f
            ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/compiler_depend.internal)
    endif()

    add_custom_command(
        OUTPUT ${arg_OUTPUT}
        ${commands}
        DEPENDS onefile::onefile ${arg_DEPENDS}
        DEPFILE ${depfile}
        COMMENT "Packing ${arg_DIRECTORY} into ${arg_OUTPUT}"
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${arg_OUTPUT})
    set_target_properties(${target} PROPERTIES ONEFILE_OUTPUT ${arg_OUTPUT})
endfunction()
