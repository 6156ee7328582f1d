/*
 * Works out what a tree of files asks of the machine it will run on, from the ELF data of its
 * files: interpreter, shared libraries, symbol versions and Linux version. read_tree_files turns a
 * directory, blob or packed file into TreeFile records, and analyze_needs looks up each file's
 * libraries in a TreeIndex and gathers a NeedsReport. That report is then printed as text or JSON,
 * or compared with limits by check_limits. needs_report and check_target_needs run these steps
 * from a path to the result. The index points into the list of files, which must stay unchanged
 * while it is used.
 */
#include "pack/needs.h"

#include <elf.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <map>
#include <set>

#include "pack/blob_listing.h"
#include "pack/blob_writer.h"
#include "pack/file_io.h"
#include "pack/machines.h"
#include "pack/pack_error.h"
#include "pack/stubs.h"
#include "pack/text_quoting.h"
#include "pack/tree_paths.h"
#include "payload/blob_format.h"

namespace {

// The version of glibc's interface between its own libraries: a file that needs it runs
// only with the glibc it was built with.
constexpr char GLIBC_PRIVATE[] = "GLIBC_PRIVATE";

// The most of one file that is kept while a compressed blob is decoded: the decoded
// bytes of an ELF file are held whole, and a small blob can claim any size.
constexpr uint64_t COMPRESSED_ELF_LIMIT = uint64_t{1} << 30;

// "lib/a/b.so" gives "lib/a". A name without a slash gives the empty string, which stands for the
// top of the tree here and in join.
std::string directory_of(const std::string& name) {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? "" : name.substr(0, slash);
}

std::string base_name(const std::string& name) {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// At the top of the tree no slash is added, since "/name" would be an absolute path.
std::string join(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

// Empty entries are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty entry.
// expand_search_path then counts them as outside the tree.
std::vector<std::string> split_path_list(const std::string& text) {
    std::vector<std::string> entries;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        // Without a further colon the count is far larger than the text, and substr cuts it to
        // what is left.
        entries.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos)
            return entries;
        start = colon + 1;
    }
}

// The files of a tree by name, with the directories their names imply, so that a path
// is looked up as the unpacked tree will answer it.
class TreeIndex {
  public:
    enum class Kind { file, directory, missing, outside };
    struct Resolved {
        Kind kind;
        std::string name; ///< the file or directory reached
    };

    // paths_ is built first because resolve, called in the second loop, reads it. Only names that
    // resolve to a file get into by_base_name_, so dangling links, links to directories and links
    // that leave the tree are not offered as libraries.
    explicit TreeIndex(const std::vector<TreeFile>& files) : paths_(path_entries(files)) {
        for (const TreeFile& file : files)
            by_name_.emplace(file.name, &file);
        for (const TreeFile& file : files) {
            Resolved found = resolve(file.name);
            if (found.kind == Kind::file)
                by_base_name_[base_name(file.name)].push_back(file.name);
        }
    }

    // An exact lookup that follows no links and returns null for an unknown name. To get the file
    // behind a link, pass the name that resolve returned.
    const TreeFile* file(const std::string& name) const {
        auto found = by_name_.find(name);
        return found == by_name_.end() ? nullptr : found->second;
    }

    /// The names (files or links to files) whose last component is base.
    std::vector<std::string> with_base_name(const std::string& base) const {
        auto found = by_base_name_.find(base);
        return found == by_base_name_.end() ? std::vector<std::string>{} : found->second;
    }

    /// Follows path, relative to the top of the tree, through the tree's directories
    /// and links as the kernel would in the unpacked tree.
    Resolved resolve(const std::string& path) const {
        // The seven outcomes are reduced to four. A path above the tree and an absolute link both
        // become outside, because the tree does not decide what lies there; a broken path, a file
        // used as a directory and too many links all become missing.
        TreePath reached = paths_.resolve(path);
        switch (reached.kind) {
        case TreePath::Kind::file:
            return {Kind::file, reached.name};
        case TreePath::Kind::directory:
            return {Kind::directory, reached.name};
        case TreePath::Kind::above_the_tree:
        case TreePath::Kind::absolute_link:
            return {Kind::outside, ""};
        case TreePath::Kind::missing:
        case TreePath::Kind::not_a_directory:
        case TreePath::Kind::too_many_links:
            break;
        }
        return {Kind::missing, ""};
    }

  private:
    static std::vector<TreePathEntry> path_entries(const std::vector<TreeFile>& files) {
        std::vector<TreePathEntry> entries;
        for (const TreeFile& file : files)
            entries.push_back({file.name, file.is_link, file.target});
        return entries;
    }

    TreePaths paths_;
    // The pointers lead into the vector given to the constructor, which is neither copied nor
    // owned.
    std::map<std::string, const TreeFile*> by_name_;
    std::map<std::string, std::vector<std::string>> by_base_name_;
};

// A version name split as the libraries name them: "GLIBC_2.35" is GLIBC and 2, 35.
struct VersionName {
    std::string prefix;
    std::vector<uint64_t> numbers; ///< empty: not a numbered version ("GLIBC_PRIVATE")
};

// "2.35" gives 2 and 35. An empty text, an empty part as in "2..3", a trailing dot or a character
// that is not a digit gives an empty list, which callers read as "not a numbered version".
std::vector<uint64_t> parse_numbers(const std::string& text) {
    std::vector<uint64_t> numbers;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('.', pos);
        std::string part = text.substr(pos, end == std::string::npos ? end : end - pos);
        // At most nine digits keep std::stoull from throwing and let analyze_needs narrow the
        // numbers to 32 bits without loss.
        if (part.empty() || part.size() > 9 ||
            part.find_first_not_of("0123456789") != std::string::npos)
            return {};
        numbers.push_back(std::stoull(part));
        if (end == std::string::npos)
            return numbers;
        pos = end + 1;
    }
    return {};
}

// Splits at the last underscore: "CXXABI_1.3.9" gives CXXABI and 1, 3, 9. "GLIBC_PRIVATE" gives
// the prefix GLIBC without numbers, so code that treats it specially compares the whole name.
VersionName split_version(const std::string& version) {
    size_t underscore = version.rfind('_');
    if (underscore == std::string::npos)
        return {"", parse_numbers(version)};
    return {version.substr(0, underscore), parse_numbers(version.substr(underscore + 1))};
}

// Numbered versions in order of their numbers (2.9 < 2.10; 3.4 < 3.4.1), before the
// unnumbered ones.
bool version_less(const VersionName& a, const VersionName& b) {
    // True only when a has numbers and b has none. Two unnumbered versions are equal in both
    // directions, which the sorts that use this function require.
    if (a.numbers.empty() || b.numbers.empty())
        return !a.numbers.empty() && b.numbers.empty();
    size_t count = std::max(a.numbers.size(), b.numbers.size());
    for (size_t i = 0; i < count; i++) {
        // Missing parts count as zero, so 2.1 and 2.1.0 are equal and neither is less.
        uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
        uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
        if (x != y)
            return x < y;
    }
    return false;
}

// The product a version belongs to: glibc's libraries share their versions, and so do
// the C++ runtime's.
std::string version_family(const std::string& library, const std::string& prefix) {
    // Libraries with version prefixes of their own form a family each, under the library's name.
    if (prefix == "GLIBC")
        return "glibc";
    if (prefix == "GLIBCXX" || prefix == "CXXABI")
        return "libstdc++";
    if (prefix == "GCC")
        return "libgcc_s";
    return library;
}

std::string join_words(const std::vector<std::string>& words, const char* separator) {
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : separator) + word;
    return text;
}

std::string format_numbers(const std::vector<uint32_t>& numbers) {
    std::string text;
    for (uint32_t number : numbers)
        text += (text.empty() ? "" : ".") + std::to_string(number);
    return text;
}

// The directories of one file's search path inside the tree, and its entries that the
// loader would look for outside it.
void expand_search_path(const TreeIndex& index, const std::string& file_name,
                        const std::string& list, std::vector<std::string>& inside,
                        std::vector<std::string>& outside) {
    for (const std::string& entry : split_path_list(list)) {
        std::string rest;
        if (entry.starts_with("$ORIGIN"))
            rest = entry.substr(strlen("$ORIGIN"));
        else if (entry.starts_with("${ORIGIN}"))
            rest = entry.substr(strlen("${ORIGIN}"));
        else {
            // Absolute, relative to the working directory, or through $LIB or $PLATFORM:
            // nothing the tree decides.
            outside.push_back(entry);
            continue;
        }
        // More letters after the token make it a different word, as in "$ORIGINAL/lib", so the
        // entry is not taken as relative to the file.
        if (!rest.empty() && rest.front() != '/') {
            outside.push_back(entry);
            continue;
        }
        // For the file "app/bin/tool", the entry "$ORIGIN/../lib" becomes "app/bin/../lib" and
        // resolves to "app/lib". An entry that reaches a file or nothing goes into neither list,
        // as no library can be found there.
        TreeIndex::Resolved found = index.resolve(directory_of(file_name) + rest);
        if (found.kind == TreeIndex::Kind::outside)
            outside.push_back(entry);
        else if (found.kind == TreeIndex::Kind::directory)
            inside.push_back(found.name);
    }
}

// glibc's own libraries. A tree that carries one of them still runs it with the
// target's loader and libc.so.6, which it needs at their private version: the versions
// it provides are the target's glibc's, wherever it lies.
bool is_glibc_library(const std::string& name) {
    static const char* const NAMES[] = {"libc.so.6",
                                        "libm.so.6",
                                        "libpthread.so.0",
                                        "libdl.so.2",
                                        "librt.so.1",
                                        "libresolv.so.2",
                                        "libutil.so.1",
                                        "libanl.so.1",
                                        "libnsl.so.1",
                                        "libmvec.so.1",
                                        "libBrokenLocale.so.1",
                                        "libthread_db.so.1",
                                        "libc_malloc_debug.so.0",
                                        "ld-linux-x86-64.so.2",
                                        "ld-linux-aarch64.so.1",
                                        "ld-linux.so.2"};
    return std::any_of(std::begin(NAMES), std::end(NAMES),
                       [&](const char* known) { return name == known; });
}

// Keeps the order of first appearance. The reports rely on that when they show the front element
// as the example.
void add_unique(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
}

// The machine number alone is not enough: x32 files carry the number of x86-64 but are of the
// 32-bit class.
bool same_machine(const ElfFile& a, const ElfFile& b) {
    return a.machine == b.machine && a.is_64 == b.is_64 && a.big_endian == b.big_endian;
}

// Looks for one DT_NEEDED name of file as the loader would: a name with a slash is a
// path of the target; else each directory of the search path in turn, taking only a
// library of the file's own machine, as the loader skips others.
NeededLibrary find_library(const TreeIndex& index, const ElfFile& file,
                           const std::vector<std::string>& search, const std::string& name) {
    // The target is the starting answer and stays so for a name with a slash, which is not
    // searched for.
    NeededLibrary library{name, LibrarySource::target, {}};
    if (name.find('/') != std::string::npos)
        return library;
    for (const std::string& directory : search) {
        TreeIndex::Resolved found = index.resolve(join(directory, name));
        if (found.kind != TreeIndex::Kind::file)
            continue;
        // Not null, because resolve returned this name as a file of the tree. A candidate that is
        // no ELF file or is for another machine is passed over, and the search goes on with the
        // next directory.
        const TreeFile* candidate = index.file(found.name);
        if (candidate->elf && same_machine(*candidate->elf, file)) {
            library.source = LibrarySource::tree;
            library.carried_at = {found.name};
            return library;
        }
    }
    // No directory of the search path had a match. If the name exists elsewhere in the tree, all
    // its places are recorded as off_path; otherwise the target has to supply it.
    library.carried_at = index.with_base_name(name);
    if (!library.carried_at.empty())
        library.source = LibrarySource::off_path;
    return library;
}

void add_summary(NeedsReport& report) {
    // Maps a family and version prefix to an index in report.summary. Indexes stay right when the
    // vector grows, where pointers would not. GLIBCXX and CXXABI are both of the libstdc++ family
    // but have separate keys, so each gets its own entry.
    std::map<std::pair<std::string, std::string>, size_t> highest;
    for (const TargetLibrary& library : report.target_libraries) {
        for (const RequiredVersion& required : library.versions) {
            VersionName version = split_version(required.version);
            if (required.version == GLIBC_PRIVATE) {
                // emplace succeeds only the first time, so the private version appears once, with
                // the first file that needs it.
                if (highest.emplace(std::make_pair("glibc", GLIBC_PRIVATE), report.summary.size())
                        .second)
                    report.summary.push_back(
                        {"glibc", required.version, required.file, required.symbol});
                continue;
            }
            // Other versions without a number cannot be ranked, so they stay out of the summary;
            // they remain in the list of their library.
            if (version.numbers.empty())
                continue;
            std::string family = version_family(library.name, version.prefix);
            auto key = std::make_pair(family, version.prefix);
            auto found = highest.find(key);
            if (found == highest.end()) {
                highest.emplace(key, report.summary.size());
                report.summary.push_back(
                    {family, required.version, required.file, required.symbol});
            } else if (version_less(split_version(report.summary[found->second].version),
                                    version)) {
                // Replaced only by a strictly higher version: GLIBC_2.34 followed by GLIBC_2.38
                // leaves 2.38, while an equal version keeps the file met first.
                report.summary[found->second] = {family, required.version, required.file,
                                                 required.symbol};
            }
        }
    }
    // Has to come after the loop, because sorting makes the indexes in highest meaningless, and
    // before unversioned libraries are appended, so that these end up last.
    std::stable_sort(report.summary.begin(), report.summary.end(),
                     [](const SummaryNeed& a, const SummaryNeed& b) {
                         // The order is numbered glibc, private glibc, libstdc++, libgcc_s, then
                         // the rest. Entries of equal rank keep their order because the sort is
                         // stable.
                         auto rank = [](const SummaryNeed& need) {
                             if (need.what == "glibc")
                                 return need.version == GLIBC_PRIVATE ? 1 : 0;
                             return need.what == "libstdc++" ? 2 : need.what == "libgcc_s" ? 3 : 4;
                         };
                         return rank(a) < rank(b);
                     });
    // front() is valid because analyze_needs records a needing file whenever it enters a library.
    for (const TargetLibrary& library : report.target_libraries)
        if (library.versions.empty())
            report.summary.push_back({library.name, "", library.needed_by.front(), ""});
}

} // namespace

NeedsReport analyze_needs(const std::vector<TreeFile>& files, const std::string& target_arch) {
    NeedsReport report;
    report.target_arch = target_arch;
    TreeIndex index(files);
    uint16_t target_machine = elf_machine(target_arch);
    std::map<std::string, TargetLibrary> target_libraries;
    std::set<std::string> interpreters;
    // The launcher has to run too, so its own Linux floor is the starting point that files can
    // only raise.
    std::vector<uint64_t> launcher_floor = parse_numbers(LAUNCHER_LINUX_FLOOR);
    std::vector<uint32_t> floor(launcher_floor.begin(), launcher_floor.end());
    for (const TreeFile& file : files) {
        // A file with an ELF header that could not be parsed is listed with the reason, then
        // skipped below like a file that is no ELF at all.
        if (!file.elf_error.empty())
            report.not_elf.emplace_back(file.name, file.elf_error);
        if (!file.elf)
            continue;
        ElfReport entry;
        entry.name = file.name;
        entry.elf = *file.elf;
        const ElfFile& elf = entry.elf;
        // The stubs run on little-endian 64-bit machines only.
        entry.matches_target = elf.machine == target_machine && elf.is_64 && !elf.big_endian;
        if (elf.interpreter) {
            std::vector<std::string> carried = index.with_base_name(base_name(*elf.interpreter));
            if (!carried.empty())
                entry.interpreter_carried_at = carried.front();
            else if (entry.matches_target)
                interpreters.insert(*elf.interpreter);
        }
        // The loader takes DT_RPATH only from a file without DT_RUNPATH.
        const std::optional<std::string>& list = elf.runpath ? elf.runpath : elf.rpath;
        if (list)
            expand_search_path(index, file.name, *list, entry.search_path,
                               entry.search_path_outside);
        // Remembers where each directly needed library was found, for the version needs further
        // down, which name their library but not its place.
        std::map<std::string, LibrarySource> sources;
        for (const std::string& name : elf.needed) {
            entry.needed.push_back(find_library(index, elf, entry.search_path, name));
            sources[name] = entry.needed.back().source;
            // Files for another machine are still described in the report, but their needs are not
            // charged to the target.
            if (entry.matches_target && entry.needed.back().source == LibrarySource::target) {
                TargetLibrary& library = target_libraries[name];
                library.name = name;
                add_unique(library.needed_by, file.name);
            }
        }
        if (entry.matches_target) {
            for (const ElfVersionNeed& need : elf.version_needs) {
                // A version from a library that the file does not name itself comes from
                // one that another file loads.
                auto source = sources.find(need.library);
                // Decided in three steps: glibc's own libraries count as the target's even when
                // carried; a library that the file names counts by where find_library found it;
                // one it does not name counts only when the tree has no file of that name.
                bool from_target =
                    is_glibc_library(need.library) ||
                    (source != sources.end() ? source->second == LibrarySource::target
                                             : index.with_base_name(need.library).empty());
                if (!from_target)
                    continue;
                TargetLibrary& library = target_libraries[need.library];
                library.name = need.library;
                add_unique(library.needed_by, file.name);
                // Each version is kept once per library, with the first file that needs it and its
                // first symbol. If two files need GLIBC_2.34 of libc.so.6, the report names the
                // first.
                bool known = std::any_of(library.versions.begin(), library.versions.end(),
                                         [&](const RequiredVersion& version) {
                                             return version.version == need.version;
                                         });
                if (!known)
                    library.versions.push_back({need.library, need.version, file.name,
                                                need.symbols.empty() ? "" : need.symbols.front()});
            }
            // Raised only by a higher version, compared number by number: 5.4 replaces 4.18, since
            // 5 > 4. While no file raises it, linux_floor_file stays empty, which the reports read
            // as the launcher's own floor.
            if (elf.linux_floor &&
                std::lexicographical_compare(floor.begin(), floor.end(), elf.linux_floor->begin(),
                                             elf.linux_floor->end())) {
                floor = *elf.linux_floor;
                report.linux_floor_file = file.name;
            }
        }
        // elf refers into entry, so this move has to be the last use of either.
        report.files.push_back(std::move(entry));
    }
    // The map hands out the libraries in order of their names, which makes the report independent
    // of the order of the files.
    for (auto& [name, library] : target_libraries) {
        // Groups the versions by prefix, lowest first and unnumbered last. format_needs relies on
        // this order to find the highest version by looking at the next one.
        std::stable_sort(library.versions.begin(), library.versions.end(),
                         [](const RequiredVersion& a, const RequiredVersion& b) {
                             VersionName x = split_version(a.version);
                             VersionName y = split_version(b.version);
                             if (x.prefix != y.prefix)
                                 return x.prefix < y.prefix;
                             return version_less(x, y);
                         });
        report.target_libraries.push_back(std::move(library));
    }
    report.interpreters.assign(interpreters.begin(), interpreters.end());
    report.linux_floor = format_numbers(floor);
    // Reads target_libraries, so it must run after they have been moved into the report.
    add_summary(report);
    return report;
}

namespace {

// A file without the ELF magic gets neither ELF data nor an error, so the analysis passes it by
// silently.
TreeFile read_elf_bytes(const std::string& name, std::span<const unsigned char> bytes) {
    TreeFile file;
    file.name = name;
    if (has_elf_magic(bytes)) {
        file.elf = parse_elf(bytes, file.elf_error);
        // Cleared on success because analyze_needs lists whatever has an error text as not ELF.
        if (file.elf)
            file.elf_error.clear();
    }
    return file;
}

std::vector<TreeFile> read_directory(const std::string& path) {
    std::vector<TreeFile> files;
    for (const Entry& entry : scan_tree_files(path).entries) {
        if ((entry.kind() == EntryKind::link)) {
            // Links are recorded by their target's text and not opened; TreeIndex follows them
            // later within the tree.
            files.push_back({entry.name, true, entry.target, std::nullopt, ""});
            continue;
        }
        // Mapped, so that only the pages that the headers and tables lie on are read.
        MappedFile mapped(entry.source);
        files.push_back(read_elf_bytes(entry.name, mapped.bytes()));
    }
    return files;
}

// The data of a compressed blob's files arrives frame by frame; each file's bytes are
// gathered only when they begin with the ELF magic.
class CompressedFiles {
  public:
    CompressedFiles(const Blob& blob, std::vector<TreeFile>& files) : blob_(blob), files_(files) {}

    // Frames and files need not end together, so a frame is cut into pieces at file boundaries. If
    // 10 bytes of a 100-byte file were taken before and a frame brings 150, the first piece is 90
    // bytes and finishes the file, and the remaining 60 go to the next one.
    void take(const unsigned char* data, size_t count) {
        while (count > 0) {
            const Entry& entry = next_file();
            // The minimum is found in 64 bits and is at most count, so the cast to size_t loses
            // nothing.
            size_t piece = static_cast<size_t>(std::min<uint64_t>(count, entry.size - taken_));
            if (keeping_) {
                // Tested before the bytes are added, so kept_ does not grow past the limit. The
                // rest of the file is still counted through taken_, or the files after it would
                // start at the wrong byte.
                if (kept_.size() + piece > COMPRESSED_ELF_LIMIT) {
                    keeping_ = false;
                    too_large_ = true;
                    kept_.clear();
                    // clear alone keeps the allocation, which may be near the limit by now; this
                    // asks for the memory to be given back.
                    kept_.shrink_to_fit();
                } else {
                    kept_.insert(kept_.end(), data, data + piece);
                    // Four bytes decide whether the rest is kept.
                    if (kept_.size() >= SELFMAG && !has_elf_magic(kept_))
                        keeping_ = false;
                }
            }
            taken_ += piece;
            data += piece;
            count -= piece;
            if (taken_ == entry.size)
                finish(entry);
        }
    }

    // To be called after the last frame. next_file runs only while data comes, so links and empty
    // files at the end of the list would otherwise be left out.
    void finish_all() {
        while (entry_ < blob_.entries.size()) {
            const Entry& entry = blob_.entries[entry_];
            if (entry.kind() == EntryKind::link)
                files_.push_back({entry.name, true, entry.target, std::nullopt, ""});
            else
                files_.push_back({entry.name, false, "", std::nullopt, ""});
            entry_++;
        }
    }

  private:
    // The entry whose data comes next: links and empty files before it are recorded.
    // parse_blob has checked that the frames hold exactly the files' data, so there is
    // one while data comes.
    const Entry& next_file() {
        for (;;) {
            const Entry& entry = blob_.entries[entry_];
            if (entry.kind() == EntryKind::link) {
                files_.push_back({entry.name, true, entry.target, std::nullopt, ""});
                entry_++;
            } else if (entry.size == 0) {
                files_.push_back({entry.name, false, "", std::nullopt, ""});
                entry_++;
            } else {
                return entry;
            }
        }
    }

    // Records the file and resets the state for the next one. Without the reset, one oversized
    // file would make the following ones look oversized too.
    void finish(const Entry& entry) {
        if (too_large_) {
            files_.push_back({entry.name, false, "", std::nullopt,
                              "larger than the " + std::to_string(COMPRESSED_ELF_LIMIT >> 20) +
                                  " MiB that are read of a file in a compressed blob"});
        } else {
            // For a file given up early, kept_ still holds the first bytes without the ELF magic,
            // so this makes a plain record with no error.
            files_.push_back(read_elf_bytes(entry.name, kept_));
        }
        entry_++;
        taken_ = 0;
        keeping_ = true;
        too_large_ = false;
        kept_.clear();
    }

    // Both references are borrowed: the blob and the result list must outlive this object.
    const Blob& blob_;
    std::vector<TreeFile>& files_;
    size_t entry_ = 0;
    // Bytes of the current entry seen so far, kept or not; it reaches the entry's size just before
    // finish sets it back to 0.
    uint64_t taken_ = 0;
    bool keeping_ = true;
    bool too_large_ = false;
    std::vector<unsigned char> kept_;
};

// The frames are decoded one after the other: the analysis reads little of each file,
// so the decoding is most of the work either way.
std::vector<TreeFile> read_compressed_blob(const Blob& blob, std::span<const unsigned char> bytes,
                                           const std::string& path) {
    std::vector<TreeFile> files;
    CompressedFiles stream(blob, files);
    std::vector<unsigned char> frame;
    uint64_t pos = blob.frames_offset;
    for (uint64_t i = 0; i < blob.frame_count; i++) {
        // parse_blob has checked the index, the frames' bounds and their sizes.
        size_t index_entry =
            PAYLOAD_HEADER_SIZE + 3 * PAYLOAD_LENGTH_FIELD_SIZE + i * COMPRESSED_INDEX_ENTRY_SIZE;
        // An index entry holds the frame's stored size, then the size of its decoded data.
        uint64_t frame_size = read_le64(bytes, index_entry);
        uint64_t data_size = read_le64(bytes, index_entry + PAYLOAD_LENGTH_FIELD_SIZE);
        // The one buffer is reused from frame to frame; take copies what it keeps, so overwriting
        // it is fine.
        frame.resize(data_size);
        size_t decoded =
            ZSTD_decompress(frame.data(), frame.size(), bytes.data() + pos, frame_size);
        // ZSTD_decompress returns either an error code or the number of bytes written, so a frame
        // that decodes to fewer bytes than the index says is refused as well.
        if (ZSTD_isError(decoded) || decoded != data_size)
            throw PackError(path, "data frame " + std::to_string(i) + " " + describe_offset(pos) +
                                      " does not decode to its " + std::to_string(data_size) +
                                      " bytes");
        stream.take(frame.data(), frame.size());
        // The index holds no positions: each frame starts where the one before it ends.
        pos += frame_size;
    }
    stream.finish_all();
    return files;
}

std::vector<TreeFile> read_blob_file(const std::string& path) {
    MappedFile file(path);
    if (file.bytes().empty())
        throw PackError(path, "empty, neither a directory, a payload blob nor a packed file");
    Blob blob;
    std::span<const unsigned char> bytes = file.bytes();
    try {
        // Bytes that begin with the compressed header are the blob itself; for others locate_blob
        // narrows the span to the blob. The size is tested first so that the comparison stays
        // within the file.
        if (bytes.size() < PAYLOAD_HEADER_SIZE ||
            memcmp(bytes.data(), COMPRESSED_PAYLOAD_HEADER, PAYLOAD_HEADER_SIZE) != 0)
            bytes = locate_blob(bytes);
        // Must parse the narrowed span, because the offsets used below count from the start of the
        // blob, not of the file.
        blob = parse_blob(bytes);
        check_entry_names(blob);
    } catch (const BlobFormatError& error) {
        // The format error knows no file name, so it is thrown again with the path.
        throw PackError(path, error.what());
    }
    if (blob.compressed)
        return read_compressed_blob(blob, bytes, path);
    std::vector<TreeFile> files;
    for (const Entry& entry : blob.entries) {
        if (entry.kind() == EntryKind::link)
            files.push_back({entry.name, true, entry.target, std::nullopt, ""});
        else
            files.push_back(
                read_elf_bytes(entry.name, bytes.subspan(entry.data_offset, entry.size)));
    }
    return files;
}

// These words are the values of "found" in the JSON report, so changing one changes that format
// for its readers.
const char* describe_source(LibrarySource source) {
    switch (source) {
    case LibrarySource::tree:
        return "tree";
    case LibrarySource::off_path:
        return "tree, off the search path";
    case LibrarySource::target:
        return "target";
    }
    return "target";
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::vector<std::string> quoted;
    for (const std::string& name : names)
        quoted.push_back(quote_name(name));
    return join_words(quoted, ", ");
}

// Makes texts such as "glibc ≥ 2.35 (bin/app: symbol)". The private version gets its own wording,
// because it asks for one particular glibc and not for a minimum.
std::string describe_need(const SummaryNeed& need) {
    if (need.version == GLIBC_PRIVATE)
        return "the very glibc that " + quote_name(need.file) + " was built with (" +
               GLIBC_PRIVATE + ": " + quote_name(need.symbol) + ")";
    std::string text = need.what;
    // An empty version means a library needed without one, which is shown by name and file alone.
    // For glibc the prefix is cut, so "GLIBC_2.35" reads 2.35; others stay whole, as in
    // "GLIBCXX_3.4.30".
    if (!need.version.empty())
        text +=
            " ≥ " + (need.what == "glibc" ? need.version.substr(strlen("GLIBC_")) : need.version);
    if (!need.symbol.empty())
        text += " (" + quote_name(need.file) + ": " + quote_name(need.symbol) + ")";
    else
        text += " (" + quote_name(need.file) + ")";
    return text;
}

std::string json_string(const std::string& text) {
    return "\"" + readable_json_string(text) + "\"";
}

std::string json_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); i++)
        out += (i ? ", " : "") + json_string(texts[i]);
    return out + "]";
}

// An absent value becomes null, which a reader can tell from an empty string.
std::string json_optional(const std::optional<std::string>& text) {
    return text ? json_string(*text) : "null";
}

} // namespace

std::vector<TreeFile> read_tree_files(const std::string& path) {
    struct stat st;
    // stat follows links, so a link to a directory is read as that directory. Whatever is not a
    // directory is handed on as a blob or packed file.
    if (stat(path.c_str(), &st) != 0)
        throw PackError(path, error_text(errno));
    if (S_ISDIR(st.st_mode))
        return read_directory(path);
    return read_blob_file(path);
}

// Writes a block for each ELF file, then the sections for mismatched files, damaged ELF files and
// the target's share, leaving out those that are empty, and ends with the summary on one line.
std::string format_needs(const NeedsReport& report) {
    std::string out;
    for (const ElfReport& file : report.files) {
        const ElfFile& elf = file.elf;
        out += quote_name(file.name) + ": " + elf_machine_name(elf.machine) + " " +
               (elf.is_64 ? "64-bit " : "32-bit ") + describe_elf_type(elf);
        if (elf.soname)
            out += " " + quote_name(*elf.soname);
        out += "\n";
        if (!file.matches_target)
            out += "  not for the target: " + elf_machine_name(elf.machine) +
                   (elf.is_64 ? " 64-bit" : " 32-bit") + (elf.big_endian ? " big-endian" : "") +
                   ", the launcher runs on " + report.target_arch + "\n";
        if (elf.interpreter)
            out += "  interpreter " + quote_name(*elf.interpreter) +
                   (file.interpreter_carried_at
                        ? ": the tree carries " + quote_name(*file.interpreter_carried_at) +
                              ", but the kernel loads the target's"
                        : ": from the target") +
                   "\n";
        // Shows the runpath when there is one, the same choice that analyze_needs makes for the
        // search.
        if (elf.runpath || elf.rpath)
            out += std::string("  ") + (elf.runpath ? "runpath " : "rpath ") +
                   quote_name(elf.runpath ? *elf.runpath : *elf.rpath) + "\n";
        for (const std::string& entry : file.search_path_outside)
            out += "  search path entry " + quote_name(entry) + ": outside the tree\n";
        for (const NeededLibrary& library : file.needed) {
            out += "  needs " + quote_name(library.name) + ": ";
            if (library.source == LibrarySource::tree)
                out += "in the tree, " + quote_name(library.carried_at.front());
            else if (library.source == LibrarySource::off_path)
                out += "the tree carries " + quoted_list(library.carried_at) +
                       ", off the file's search path (found only through LD_LIBRARY_PATH)";
            else
                out += "from the target";
            out += "\n";
        }
    }
    // Pointers into report.files, valid because the report does not change here.
    std::vector<const ElfReport*> mismatched;
    for (const ElfReport& file : report.files)
        if (!file.matches_target)
            mismatched.push_back(&file);
    if (!mismatched.empty()) {
        out += "\nnot for " + report.target_arch + ":\n";
        for (const ElfReport* file : mismatched)
            out += "  " + quote_name(file->name) + ": " + elf_machine_name(file->elf.machine) +
                   (file->elf.is_64 ? " 64-bit" : " 32-bit") + "\n";
    }
    if (!report.not_elf.empty()) {
        out += "\nnot ELF (an ELF header, but not a valid ELF file):\n";
        for (const auto& [name, why] : report.not_elf)
            out += "  " + quote_name(name) + ": " + why + "\n";
    }
    if (!report.target_libraries.empty() || !report.interpreters.empty()) {
        out += "\nfrom the target:\n";
        for (const std::string& interpreter : report.interpreters)
            out += "  " + quote_name(interpreter) + ": the interpreter\n";
        for (const TargetLibrary& library : report.target_libraries) {
            // needed_by has at least one name, so the subtraction cannot wrap.
            size_t others = library.needed_by.size() - 1;
            out += "  " + quote_name(library.name) + ": needed by " +
                   quote_name(library.needed_by.front()) +
                   (others == 0 ? ""
                                : " and " + std::to_string(others) +
                                      (others == 1 ? " more file" : " more files"));
            // The highest version of each family, and every version without a number;
            // the JSON document has them all.
            const std::vector<RequiredVersion>& versions = library.versions;
            for (size_t i = 0; i < versions.size(); i++) {
                VersionName version = split_version(versions[i].version);
                // Skips a version when the next has the same prefix and a number too: of
                // GLIBC_2.17 and GLIBC_2.34 just the second is shown. A following unnumbered
                // version does not hide the numbered one before it.
                if (!version.numbers.empty() && i + 1 < versions.size() &&
                    split_version(versions[i + 1].version).prefix == version.prefix &&
                    !split_version(versions[i + 1].version).numbers.empty())
                    continue;
                out += "\n    " + quote_name(versions[i].version) + " (" +
                       quote_name(versions[i].file) +
                       (versions[i].symbol.empty() ? "" : ": " + quote_name(versions[i].symbol)) +
                       ")";
            }
            out += "\n";
        }
    }
    std::vector<std::string> needs;
    for (const SummaryNeed& need : report.summary)
        needs.push_back(describe_need(need));
    for (const std::string& interpreter : report.interpreters)
        needs.push_back(quote_name(interpreter));
    // Added in every case, so the summary line is never empty.
    needs.push_back("Linux ≥ " + report.linux_floor +
                    (report.linux_floor_file.empty()
                         ? " (the launcher)"
                         : " (" + quote_name(report.linux_floor_file) + ")"));
    out += "\nneeds from the target: " + join_words(needs, ", ") + "\n";
    return out;
}

// Builds the document by hand: a comma goes before each element but the first, so an empty list
// stays valid JSON. Strings from the tree pass through json_string or base64.
std::string format_needs_json(const NeedsReport& report) {
    std::string out = "{\n  \"format_version\": " + std::to_string(NEEDS_FORMAT_VERSION) +
                      ",\n  \"target\": " + json_string(report.target_arch) + ",\n  \"files\": [";
    for (size_t i = 0; i < report.files.size(); i++) {
        const ElfReport& file = report.files[i];
        const ElfFile& elf = file.elf;
        // The literal is wrapped in std::string because two C strings cannot be joined with +. The
        // base64 form carries the exact bytes of the name, whatever the readable form makes of
        // them.
        out += std::string(i ? "," : "") + "\n    {\"name\": " + json_string(file.name) +
               ", \"name_base64\": \"" + base64_encode(file.name) +
               "\", \"machine\": " + json_string(elf_machine_name(elf.machine)) +
               ", \"class\": " + (elf.is_64 ? "64" : "32") +
               ", \"big_endian\": " + (elf.big_endian ? "true" : "false") +
               ", \"type\": " + json_string(describe_elf_type(elf)) +
               ", \"matches_target\": " + (file.matches_target ? "true" : "false") +
               ",\n     \"interpreter\": " + json_optional(elf.interpreter) +
               ", \"interpreter_carried_at\": " + json_optional(file.interpreter_carried_at) +
               ", \"soname\": " + json_optional(elf.soname) +
               ",\n     \"runpath\": " + json_optional(elf.runpath) +
               ", \"rpath\": " + json_optional(elf.rpath) +
               ", \"search_path\": " + json_list(file.search_path) +
               ", \"search_path_outside\": " + json_list(file.search_path_outside) +
               ",\n     \"needed\": [";
        for (size_t k = 0; k < file.needed.size(); k++) {
            const NeededLibrary& library = file.needed[k];
            out += std::string(k ? ", " : "") + "{\"name\": " + json_string(library.name) +
                   ", \"found\": " + json_string(describe_source(library.source)) +
                   ", \"carried_at\": " + json_list(library.carried_at) + "}";
        }
        out += "],\n     \"versions\": [";
        for (size_t k = 0; k < elf.version_needs.size(); k++) {
            const ElfVersionNeed& need = elf.version_needs[k];
            out += std::string(k ? ", " : "") + "{\"library\": " + json_string(need.library) +
                   ", \"version\": " + json_string(need.version) +
                   ", \"symbols\": " + json_list(need.symbols) + "}";
        }
        // null means that the file states no Linux version of its own.
        out += "],\n     \"linux_floor\": " +
               (elf.linux_floor ? json_string(format_numbers(*elf.linux_floor)) : "null") + "}";
    }
    out += "\n  ],\n  \"not_elf\": [";
    for (size_t i = 0; i < report.not_elf.size(); i++)
        out += std::string(i ? ", " : "") + "{\"name\": " + json_string(report.not_elf[i].first) +
               ", \"reason\": " + json_string(report.not_elf[i].second) + "}";
    out += "],\n  \"target_libraries\": [";
    for (size_t i = 0; i < report.target_libraries.size(); i++) {
        const TargetLibrary& library = report.target_libraries[i];
        out += std::string(i ? "," : "") + "\n    {\"name\": " + json_string(library.name) +
               ", \"needed_by\": " + json_list(library.needed_by) + ", \"versions\": [";
        for (size_t k = 0; k < library.versions.size(); k++) {
            const RequiredVersion& version = library.versions[k];
            out += std::string(k ? ", " : "") + "{\"version\": " + json_string(version.version) +
                   ", \"file\": " + json_string(version.file) +
                   ", \"symbol\": " + json_string(version.symbol) + "}";
        }
        out += "]}";
    }
    out += "\n  ],\n  \"interpreters\": " + json_list(report.interpreters) + ",\n  \"needs\": [";
    for (size_t i = 0; i < report.summary.size(); i++) {
        const SummaryNeed& need = report.summary[i];
        out += std::string(i ? "," : "") + "\n    {\"what\": " + json_string(need.what) +
               ", \"version\": " + json_string(need.version) +
               ", \"file\": " + json_string(need.file) +
               ", \"symbol\": " + json_string(need.symbol) + "}";
    }
    // A null file means that the launcher itself sets the Linux version.
    out += "\n  ],\n  \"linux\": {\"version\": " + json_string(report.linux_floor) +
           ", \"file\": " +
           (report.linux_floor_file.empty() ? "null" : json_string(report.linux_floor_file)) +
           "}\n}\n";
    return out;
}

std::string needs_report(const std::string& path, bool json) {
    // The target is the machine of the first embedded stub, so there must be at least one.
    NeedsReport report = analyze_needs(read_tree_files(path), embedded_stubs().front().arch);
    return json ? format_needs_json(report) : format_needs(report);
}

// Uses the parser that check_limits applies, so a text accepted here can be compared there: "2.35"
// passes, while "", "2." and "v2" do not.
bool is_version_limit(const std::string& text) {
    return !parse_numbers(text).empty();
}

std::vector<std::pair<std::string, std::string>> check_limits(const NeedsReport& report,
                                                              const TargetLimits& limits) {
    // value refers to the caller's limits and is used within this call only.
    struct Limit {
        const std::optional<std::string>& value;
        const char* prefix;
        const char* option;
    };
    const Limit checks[] = {{limits.max_glibc, "GLIBC", "--max-glibc"},
                            {limits.max_glibcxx, "GLIBCXX", "--max-glibcxx"}};
    // The libraries that the target supplies to at least one file of the tree; version needs on
    // others are not limited.
    std::set<std::string> from_target;
    for (const TargetLibrary& library : report.target_libraries)
        from_target.insert(library.name);
    std::vector<std::pair<std::string, std::string>> refusals;
    for (const ElfReport& file : report.files) {
        if (!file.matches_target)
            continue;
        std::vector<std::string> reasons;
        for (const Limit& check : checks) {
            if (!check.value)
                continue;
            // The value must be one that is_version_limit accepts: a limit without numbers is not
            // below any version, so version_less would find nothing newer.
            VersionName limit{check.prefix, parse_numbers(*check.value)};
            for (const ElfVersionNeed& need : file.elf.version_needs) {
                VersionName version = split_version(need.version);
                // No limit allows the private version: it ties the file to one release.
                bool private_glibc =
                    check.prefix == std::string("GLIBC") && need.version == GLIBC_PRIVATE;
                // With a limit of 2.31, GLIBC_2.34 is refused and GLIBC_2.31 passes, because
                // version_less is strict. The limit for GLIBCXX does not touch CXXABI versions,
                // whose prefix differs.
                if ((!private_glibc && (version.prefix != check.prefix || version.numbers.empty() ||
                                        !version_less(limit, version))) ||
                    from_target.count(need.library) == 0)
                    continue;
                // Only libraries the target provides count: one the tree carries comes
                // with it, unless it is glibc's.
                bool carried = !is_glibc_library(need.library) &&
                               std::any_of(file.needed.begin(), file.needed.end(),
                                           [&](const NeededLibrary& library) {
                                               return library.name == need.library &&
                                                      library.source != LibrarySource::target;
                                           });
                // from_target speaks for the whole tree: another file may take this library from
                // the target while this one finds a copy in the tree, and then the need is met.
                if (carried)
                    continue;
                // Keeps messages short: of five symbols three are named, followed by "and 2 more".
                constexpr size_t SHOWN = 3;
                std::vector<std::string> symbols;
                for (size_t i = 0; i < std::min(need.symbols.size(), SHOWN); i++)
                    symbols.push_back(quote_name(need.symbols[i]));
                std::string reason =
                    "needs " + quote_name(need.version) + " from " + quote_name(need.library);
                if (!symbols.empty())
                    reason += " (" + join_words(symbols, ", ") +
                              (need.symbols.size() > SHOWN
                                   ? " and " + std::to_string(need.symbols.size() - SHOWN) + " more"
                                   : "") +
                              ")";
                reason += private_glibc
                              ? ", which only the glibc it was built with provides"
                              : ", newer than " + std::string(check.option) + " " + *check.value;
                reasons.push_back(reason);
            }
        }
        // One entry per file with all its reasons joined, so the number of refusals is the number
        // of files.
        if (!reasons.empty())
            refusals.emplace_back(file.name, join_words(reasons, "; "));
    }
    return refusals;
}

void check_target_needs(const std::string& path, const std::string& target_arch,
                        const TargetLimits& limits) {
    // Without limits the path is not read at all, which saves parsing the whole tree.
    if (!limits.max_glibc && !limits.max_glibcxx)
        return;
    NeedsReport report = analyze_needs(read_tree_files(path), target_arch);
    std::vector<std::pair<std::string, std::string>> refusals = check_limits(report, limits);
    if (refusals.empty())
        return;
    struct stat st;
    // Needed only for the wording of the messages; if stat fails here, the bare entry names are
    // printed.
    bool tree = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // Prints the refusals for all files before throwing, so that one run shows everything that has
    // to change.
    for (const auto& [name, reason] : refusals) {
        // A tree's file is named by its path, a blob's by its entry.
        std::string file = tree ? (path.ends_with("/") ? path : path + "/") + name : name;
        fprintf(stderr, "onefile: error: %s: %s\n", quote_name(file).c_str(), reason.c_str());
    }
    // Says that nothing was written, so callers have to make this check before they create output.
    throw PackError(path, std::to_string(refusals.size()) +
                              (refusals.size() == 1 ? " file needs" : " files need") +
                              " more of the target than the limits allow; nothing was written");
}
