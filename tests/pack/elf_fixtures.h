#pragma once

// Small ELF files built with the machine's C compiler for the tests of the ELF reader
// and of onefile needs: a library with two symbol versions and programs that use them.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

/// Returns the path of gcc in $PATH, or empty when there is none (the tests skip).
std::string find_compiler();

/// Compiles the C source text into output with gcc and args (which may link
/// libraries), in scratch. Returns empty on success, else the compiler's messages.
std::string compile_c(const std::string& scratch, const std::string& source,
                      const std::string& output, const std::vector<std::string>& args);

/// Builds the shared library output with soname whose version script defines V_1.0 with
/// v_old and V_2.0 with v_new. Returns empty on success, else why not.
std::string build_versioned_library(const std::string& scratch, const std::string& output,
                                    const std::string& soname = "libv.so.1");

/// The source of a program that calls v_old and v_new of the versioned library, or
/// v_old alone.
std::string program_using(bool new_version);

/// Returns the bytes of an ELF header of a 64-bit little-endian file for machine, of
/// type ET_EXEC, with no program or section headers.
std::string crafted_elf_header(unsigned machine);

/// What the machine's dynamic loader reports for path in its trace mode
/// (LD_TRACE_LOADED_OBJECTS with LD_VERBOSE), libraries looked up in library_path first.
struct LoaderTrace {
    bool ran = false;                          ///< the loader printed a trace
    std::map<std::string, std::string> loaded; ///< library name => path it was found at
    std::set<std::pair<std::string, std::string>> versions; ///< (library, version) of path itself
};
LoaderTrace trace_loader(const std::string& path, const std::string& library_path);

/// The machine's dynamic loader, or empty when it is not at its x86-64 path.
std::string find_loader();
