#pragma once

// What a tree needs from the machine it will run on: the ELF files of a tree, a blob or
// a packed file read with the CLI's own ELF reader, each library they name looked up in
// the tree as the dynamic loader would look, and the symbol versions and kernel that
// the target must provide. "onefile needs" prints it; --max-glibc and --max-glibcxx
// refuse a tree that needs more.

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "pack/elf_file.h"

/// The Linux version that the launcher itself needs; a tree may need a newer one.
inline constexpr const char* LAUNCHER_LINUX_FLOOR = "2.6.23";

/// The version of the JSON document of needs_report; it grows only by new fields
/// unless it changes.
inline constexpr int NEEDS_FORMAT_VERSION = 1;

/// One file of a tree, as the analysis takes it: a link with its target, or a regular
/// file with what its ELF header gave (nothing for a file without the ELF magic, an
/// error for one that has the magic and is not valid ELF).
struct TreeFile {
    std::string name; ///< relative to the tree, '/'-separated
    bool is_link = false;
    std::string target;
    std::optional<ElfFile> elf;
    std::string elf_error; ///< not empty: the ELF magic, but not a valid ELF file
};

/// Where a library that a file names is found.
enum class LibrarySource {
    tree,     ///< in the tree, through the file's own search path
    off_path, ///< the tree carries it, where the loader looks only through LD_LIBRARY_PATH
    target,   ///< nowhere in the tree: the target must provide it
};

struct NeededLibrary {
    std::string name;
    LibrarySource source = LibrarySource::target;
    std::vector<std::string> carried_at; ///< tree: the file found; off_path: those there are
};

/// One ELF file of the tree with what it asks for.
struct ElfReport {
    std::string name;
    ElfFile elf;
    bool matches_target = true;
    std::optional<std::string> interpreter_carried_at; ///< a tree file of the interpreter's name
    std::vector<std::string> search_path;              ///< RUNPATH, or RPATH when there is none
    std::vector<std::string> search_path_outside;      ///< its entries that lead out of the tree
    std::vector<NeededLibrary> needed;
};

/// One version that the target must provide, with the first file and symbol that ask
/// for it.
struct RequiredVersion {
    std::string library; ///< such as "libc.so.6"
    std::string version; ///< such as "GLIBC_2.34"
    std::string file;
    std::string symbol;
};

/// A line of the summary: the highest version of one family that the target must
/// provide ("glibc" with "GLIBC_2.35", "libstdc++" with "GLIBCXX_3.4.30" or
/// "CXXABI_1.3.13"), or a library that is needed without a version.
struct SummaryNeed {
    std::string what;    ///< "glibc", "libstdc++", "libgcc_s", else the library's name
    std::string version; ///< empty for a library needed without a version
    std::string file;
    std::string symbol;
};

/// A library the target must provide: the files that name it and the versions they
/// need, in version order.
struct TargetLibrary {
    std::string name;
    std::vector<std::string> needed_by;
    std::vector<RequiredVersion> versions;
};

struct NeedsReport {
    std::string target_arch;
    std::vector<ElfReport> files;                             ///< in tree order
    std::vector<std::pair<std::string, std::string>> not_elf; ///< name, what is wrong
    std::vector<TargetLibrary> target_libraries;              ///< by name
    std::vector<std::string> interpreters; ///< the target must provide them, by path
    std::vector<SummaryNeed> summary;
    std::string linux_floor = LAUNCHER_LINUX_FLOOR;
    std::string linux_floor_file; ///< empty: the launcher's own floor
};

/// Analyses the files of a tree for a launcher of target_arch: each ELF file's machine,
/// interpreter and libraries, searched for in the tree through its DT_RUNPATH (else
/// DT_RPATH) with $ORIGIN its own directory, as the dynamic loader searches; the versions
/// the target must provide and the summary. Files of another machine are reported and
/// left out of the target's needs. Never fails.
NeedsReport analyze_needs(const std::vector<TreeFile>& files, const std::string& target_arch);

/// Reads the tree, blob or packed file at path as analyze_needs takes it. Throws
/// PackError naming path (or a file in the tree) when it cannot be read, or when a
/// file is neither a directory, a payload blob nor a launcher, or its blob is malformed.
std::vector<TreeFile> read_tree_files(const std::string& path);

/// Returns the report for people: one paragraph per ELF file, the mismatches, the files
/// that are not valid ELF, the libraries and versions the target must provide, and the
/// summary line "needs from the target: glibc ≥ 2.35 (bin/python: symbol), ..., Linux ≥
/// 3.2.0".
std::string format_needs(const NeedsReport& report);

/// Returns the report as a JSON document with "format_version" NEEDS_FORMAT_VERSION (its
/// fields are described in the manual page).
std::string format_needs_json(const NeedsReport& report);

/// Returns the report of the tree, blob or packed file at path, as text or JSON, for a
/// launcher of the CLI's default machine. Throws PackError as read_tree_files does.
std::string needs_report(const std::string& path, bool json);

/// The newest library versions a packed tree may need from its target.
struct TargetLimits {
    std::optional<std::string> max_glibc;   ///< "2.31"
    std::optional<std::string> max_glibcxx; ///< "3.4.28"
};

/// Returns true when text is a version that --max-glibc or --max-glibcxx takes: numbers
/// joined by dots ("2.31", "3.4.28").
bool is_version_limit(const std::string& text);

/// Returns one error line's file and reason for each file of report that needs a
/// version newer than limits allow from a library the target provides, naming the
/// version, the library and the symbols. Empty when the tree keeps to limits.
std::vector<std::pair<std::string, std::string>> check_limits(const NeedsReport& report,
                                                              const TargetLimits& limits);

/// Checks the tree, blob or packed file at path against limits for a launcher of
/// target_arch; does nothing without limits. When a file needs more, writes one line
/// "onefile: error: <file>: <reason>" per such file to standard error and throws
/// PackError naming path; throws PackError as read_tree_files does.
void check_target_needs(const std::string& path, const std::string& target_arch,
                        const TargetLimits& limits);
