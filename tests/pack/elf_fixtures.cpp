/*
 * Builds small ELF programs and libraries by writing C text to a scratch directory and running gcc
 * on it, and reads back what the machine's dynamic loader says about a program.
 * build_versioned_library sends its source and linker flags through compile_c, and program_using
 * returns C text that compile_c can take. trace_loader runs the loader as a program and sorts its
 * printed lines into names, paths and versions. crafted_elf_header needs no compiler, as it fills
 * the header in memory.
 */
#include "pack/elf_fixtures.h"

#include <elf.h>
#include <string.h>
#include <unistd.h>

#include "pack/pack_test_support.h"

std::string find_compiler() {
    return find_in_path("gcc");
}

std::string compile_c(const std::string& scratch, const std::string& source,
                      const std::string& output, const std::vector<std::string>& args) {
    static int count = 0;
    // The static counter gives each call in this process its own file name, so a second compile in
    // the same scratch directory leaves the first source alone.
    std::string source_path = scratch + "/source" + std::to_string(count++) + ".c";
    write_file(source_path, source);
    make_parent_dirs(output);
    std::vector<std::string> command{"gcc", "-O1", "-o", output, source_path};
    // args follow the source because the linker works from left to right: a library named before
    // the code that needs it can be dropped.
    command.insert(command.end(), args.begin(), args.end());
    RunResult result = run_program(find_compiler(), command);
    if (result.exit_code != 0)
        return "gcc failed: " + result.err;
    return "";
}

std::string build_versioned_library(const std::string& scratch, const std::string& output,
                                    const std::string& soname) {
    std::string script = scratch + "/versions.map";
    // V_2.0 inherits from V_1.0, and "local: *" hides other symbols. A program that calls only
    // v_old thus needs V_1.0 alone.
    write_file(script, "V_1.0 { global: v_old; local: *; };\nV_2.0 { global: v_new; } V_1.0;\n");
    return compile_c(
        scratch, "int v_old(void) { return 1; }\nint v_new(void) { return 2; }\n", output,
        {"-shared", "-fPIC", "-Wl,-soname," + soname, "-Wl,--version-script," + script});
}

std::string program_using(bool new_version) {
    std::string calls = new_version ? "v_old() + v_new()" : "v_old()";
    return "int v_old(void);\nint v_new(void);\nint main(void) { return " + calls + "; }\n";
}

std::string crafted_elf_header(unsigned machine) {
    Elf64_Ehdr header;
    memset(&header, 0, sizeof header);
    memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = static_cast<uint16_t>(machine);
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

std::string find_loader() {
    const char* loader = "/lib64/ld-linux-x86-64.so.2";
    return access(loader, X_OK) == 0 ? loader : "";
}

LoaderTrace trace_loader(const std::string& path, const std::string& library_path) {
    RunResult result = run_program(find_loader(), {find_loader(), path},
                                   RunOptions()
                                       .set_env("LD_TRACE_LOADED_OBJECTS", "1")
                                       .set_env("LD_VERBOSE", "1")
                                       .set_env("LD_LIBRARY_PATH", library_path));
    LoaderTrace trace;
    // The output is parsed even after a failure, so callers must look at ran before they trust the
    // maps.
    trace.ran = result.exit_code == 0;
    bool versions = false;
    bool own = false;
    for (const std::string& line : split_lines(result.out)) {
        if (line == "\tVersion information:") {
            versions = true;
            continue;
        }
        if (!versions) {
            // "\tname => path (address)"
            size_t arrow = line.find(" => ");
            if (line.starts_with("\t") && arrow != std::string::npos) {
                size_t end = line.find(" (", arrow);
                // For "\tlibv.so.1 => /d/libv.so.1 (0x1)" arrow is 10, so the name is 9 characters
                // from 1 and the path starts at 14. Without " (", as in "=> not found", substr
                // clips the huge length and the rest of the line is stored.
                trace.loaded[line.substr(1, arrow - 1)] = line.substr(arrow + 4, end - arrow - 4);
            } else if (line.starts_with("\t/")) {
                // The loader itself, by its path: "\t/lib64/ld-linux-x86-64.so.2 (address)".
                std::string loader = line.substr(1, line.find(" (") - 1);
                trace.loaded[loader.substr(loader.rfind('/') + 1)] = loader;
            }
            continue;
        }
        // "\tfile:" starts a file's block, "\t\tlibrary (version) => path" is a line of it.
        if (line.starts_with("\t") && !line.starts_with("\t\t")) {
            // The loader prints the path as it was passed, so the comparison needs the same
            // spelling.
            own = line == "\t" + path + ":";
            continue;
        }
        size_t open = line.find(" (");
        size_t close = line.find(')', open);
        // In "\t\tlibv.so.1 (V_2.0) => ..." open is 11 and close 18, which gives "libv.so.1" and
        // the 5 characters of "V_2.0".
        if (own && open != std::string::npos && close != std::string::npos)
            trace.versions.emplace(line.substr(2, open - 2),
                                   line.substr(open + 2, close - open - 2));
    }
    return trace;
}
