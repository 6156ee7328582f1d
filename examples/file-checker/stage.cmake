# Stages the file program for packing, run as
#   cmake -DPROGRAM=<file> -DMAGIC=<magic.mgc> -DENTRY=<script> -DLDD=<ldd> -DSTAGE=<dir>
#         -P stage.cmake
# and lays out <dir> anew, as the entry script expects:
#   file-checker      the entry script, the program that runs
#   bin/file          the program
#   lib/<soname>      each shared library it loads, transitively, except the C library
#                     and the dynamic loader, which every target machine has
#   share/magic.mgc   the compiled magic database

foreach(variable IN ITEMS PROGRAM MAGIC ENTRY LDD STAGE)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "stage.cmake: -D${variable}=... is missing")
    endif()
endforeach()

execute_process(COMMAND ${LDD} ${PROGRAM}
    OUTPUT_VARIABLE ldd_output
    ERROR_VARIABLE ldd_error
    RESULT_VARIABLE ldd_result)
if(NOT ldd_result EQUAL 0)
    message(FATAL_ERROR "${LDD} ${PROGRAM} failed (${ldd_result}): ${ldd_error}")
endif()

file(REMOVE_RECURSE ${STAGE})
# configure_file follows links, so each library lands under the name the program asks
# for, with the bytes of the file that name resolves to.
configure_file(${ENTRY} ${STAGE}/file-checker COPYONLY)
configure_file(${PROGRAM} ${STAGE}/bin/file COPYONLY)
configure_file(${MAGIC} ${STAGE}/share/magic.mgc COPYONLY)

# Lines look like "<tab>libmagic.so.1 => /lib/x86_64-linux-gnu/libmagic.so.1 (0x...)";
# the vDSO and the loader have no "=>" and are passed over.
string(REPLACE "\n" ";" ldd_lines "${ldd_output}")
set(copied 0)
foreach(line IN LISTS ldd_lines)
    if(line MATCHES "=> not found")
        message(FATAL_ERROR "${PROGRAM} needs a library that is not installed: ${line}")
    endif()
    if(NOT line MATCHES "^[ \t]*([^ \t]+) => ([^ \t]+) \\(0x[0-9a-f]+\\)$")
        continue()
    endif()
    set(soname ${CMAKE_MATCH_1})
    set(library ${CMAKE_MATCH_2})
    if(soname STREQUAL "libc.so.6" OR soname MATCHES "^ld-linux")
        continue()
    endif()
    configure_file(${library} ${STAGE}/lib/${soname} COPYONLY)
    math(EXPR copied "${copied} + 1")
endforeach()
message(STATUS "Staged ${PROGRAM}, ${copied} libraries and ${MAGIC} in ${STAGE}")
