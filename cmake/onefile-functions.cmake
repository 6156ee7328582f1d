# onefile_add_executable(<target> DIRECTORY <dir> MAIN <name> [OUTPUT <file>]
#                        [ADD <source> <destination> [<source> <destination>...]]
#                        [COMPRESS [<level>]] [CACHE] [TARGET <arch>] [MAX_GLIBC <version>]
#                        [MAX_GLIBCXX <version>] [DEPENDS <target-or-file>...])
#
# Adds <target>, built by default, that packs the tree <dir> with `onefile pack` into
# the single executable <file>, which runs <name> (a path in the pack) when started.
# ADD places further sources in the pack (`onefile pack --add`): each <source> is an
# executable or library target, whose file goes to <destination>, or a file or
# directory (relative: from the current source directory), whose entries go below
# <destination>. With COMPRESS the payload is compressed with zstd, at <level> (1 to 19) when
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
# the build). Every build runs `onefile stamp` on <dir> once, after DEPENDS: it examines
# each entry of <dir> and rewrites a stamp only when one has changed, and the stamp is
# the prerequisite that stands for <dir>.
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
        "DEPENDS;ADD" ${args})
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
    list(LENGTH arg_ADD add_count)
    math(EXPR odd "${add_count} % 2")
    if(odd)
        message(FATAL_ERROR "onefile_add_executable(${target}): ADD takes pairs of a source "
            "and its destination")
    endif()
    set(adds "")
    set(add_depends "")
    while(arg_ADD)
        list(POP_FRONT arg_ADD source destination)
        if(TARGET ${source})
            list(APPEND add_depends ${source})
            set(source $<TARGET_FILE:${source}>)
        else()
            cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
            list(APPEND add_depends ${source})
        endif()
        list(APPEND adds --add ${source}=${destination})
    endwhile()
    cmake_path(ABSOLUTE_PATH arg_OUTPUT BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE)
    # The tree is one prerequisite, its stamp, instead of one per file: a build tool that
    # reads a prerequisite per file pays for each one at every build (Ninja reads a
    # depfile in time that grows with the square of its length). The check runs at every
    # build, after DEPENDS, and rewrites the stamp only when the tree has changed since it
    # was last written, so that a build with nothing to do packs nothing. It runs at
    # every build because it makes a file that never exists: Ninja runs a command whose
    # output is missing, and restat then finds the stamp unchanged; make runs the command
    # of a file whose prerequisite is phony and finds the same after it has run.
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.onefile-stamp)
    set(always ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.onefile-check)
    set(check_command COMMAND onefile::onefile stamp -o ${stamp} ${adds} -- ${arg_DIRECTORY}
        COMMENT "Checking ${arg_DIRECTORY} for changes" VERBATIM)
    if(CMAKE_GENERATOR MATCHES "Ninja")
        # Ninja takes a phony edge whose output is missing as up to date, so the check
        # itself makes the missing file.
        add_custom_command(OUTPUT ${always} BYPRODUCTS ${stamp} ${check_command}
            DEPENDS onefile::onefile ${arg_DEPENDS} ${add_depends})
        set(checks ${always})
    else()
        # make would run a phony prerequisite of the pack in parallel with the pack, and
        # the check must come first: the stamp is the check's own output.
        add_custom_command(OUTPUT ${always} DEPENDS onefile::onefile)
        add_custom_command(OUTPUT ${stamp} ${check_command}
            DEPENDS ${always} onefile::onefile ${arg_DEPENDS} ${add_depends})
        set(checks "")
    endif()
    set_source_files_properties(${always} PROPERTIES SYMBOLIC TRUE)
    add_custom_command(
        OUTPUT ${arg_OUTPUT}
        COMMAND onefile::onefile pack ${compress} ${cache} ${target_option} ${limits} --main ${arg_MAIN} -o ${arg_OUTPUT}
            ${adds} -- ${arg_DIRECTORY}
        DEPENDS onefile::onefile ${stamp} ${arg_DEPENDS} ${add_depends}
        COMMENT "Packing ${arg_DIRECTORY} into ${arg_OUTPUT}"
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${checks} ${arg_OUTPUT})
    set_target_properties(${target} PROPERTIES ONEFILE_OUTPUT ${arg_OUTPUT})
endfunction()
