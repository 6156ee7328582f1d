#pragma once

// Linking a launcher: the blob goes into a read-only section of a small generated
// assembler file, which the system's compiler driver links with the prebuilt launcher
// runtime. The launcher's sources are never compiled here.

#include <string>
#include <vector>

class WorkDirectory;

/// The three prebuilt inputs of every launcher, in link order.
struct RuntimeFiles {
    std::string main_object; ///< onefile_main.o, which holds main()
    std::string archive;     ///< libonefile_runtime.a
    std::string zlib;        ///< libz.a
};

/// Returns the absolute path of this CLI's own executable, the target of /proc/self/exe.
/// Throws PackError when the link cannot be read.
std::string find_cli_path();

/// Returns the runtime directory of this CLI: <directory of /proc/self/exe>/../lib/onefile,
/// the same in the build tree and in an installed tree. Throws PackError when the link
/// cannot be read.
std::string find_runtime_dir();

/// Returns the runtime files in runtime_dir. Throws PackError naming the first one that
/// is not readable.
RuntimeFiles find_runtime_files(const std::string& runtime_dir);

/// Returns the compiler driver to link with: $CXX split on blanks, else "c++".
std::vector<std::string> compiler_command();

/// Returns text as the contents of an assembler string literal: '\' and '"' escaped,
/// control bytes as octal escapes.
std::string assembler_string(const std::string& text);

/// Links the launcher out (mode 0755) around the bytes of the file blob_path, which are
/// embedded verbatim. Uses work for the generated files. Prints nothing on success. On
/// failure the compiler's output is passed to standard error and PackError is thrown
/// naming blob_path (not a readable regular file) or out (compiler failed, output not
/// writable); no output file is left behind.
void link_launcher(const std::string& blob_path, const std::string& out,
                   const RuntimeFiles& runtime, WorkDirectory& work);
