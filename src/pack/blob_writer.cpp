#include "pack/blob_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "pack/directory_lister.h"
#include "pack/file_io.h"
#include "pack/pack_error.h"
#include "pack/text_quoting.h"
#include "pack/tree_paths.h"
#include "payload/blob_format.h"

namespace {

constexpr size_t MAX_TEXT_LENGTH = ENTRY_NAME_SIZE - 1;

std::string too_long(const char* what, size_t length) {
    return what + std::string(" is ") + std::to_string(length) + " bytes long, at most " +
           std::to_string(MAX_TEXT_LENGTH) + " fit in a payload entry";
}

// Drops empty and "." components, so "./bin//app" names the entry "bin/app"; a name that
// ends in '/' or "/." names a directory and is refused for --main. option names the
// option in messages; a destination of --add may be the pack's top (empty).
std::string normalize_name(const std::string& name, const std::string& option) {
    const bool main = option == "--main";
    const std::string takes =
        main ? " takes a path relative to the tree" : " takes a destination relative to the pack";
    if (!name.empty() && name.front() == '/')
        throw PackError(name, option + takes + ", not an absolute one");
    if (main && (name.ends_with("/") || name.ends_with("/.")))
        throw PackError(name, "--main names a directory, not a file");
    std::string normalized;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos)
            slash = name.size();
        std::string component = name.substr(start, slash - start);
        if (component == "..")
            throw PackError(name, option +
                                      (main ? " takes a path inside the tree"
                                            : " takes a destination inside the pack") +
                                      ", without '..'");
        if (!component.empty() && component != ".") {
            if (!normalized.empty())
                normalized += '/';
            normalized += component;
        }
        start = slash + 1;
    }
    if (main && normalized.empty())
        throw PackError(name, "--main names the tree itself, not a file in it");
    if (normalized.size() > MAX_TEXT_LENGTH)
        throw PackError(name, too_long("the destination", normalized.size()));
    return normalized;
}

std::string read_link_target(const std::string& path) {
    std::string target(4096, '\0');
    for (;;) {
        ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length < 0)
            throw PackError(path, error_text(errno));
        if (static_cast<size_t>(length) < target.size()) {
            target.resize(static_cast<size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Returns the entry of the file or link at full, examined as st, packed as relative.
Entry scanned_entry(const std::string& full, const std::string& relative, const EntryStat& st) {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        throw PackError(full, std::string(describe_file_type(st.st_mode)) +
                                  " cannot be carried, only regular files and symbolic links");
    if (relative.size() > MAX_TEXT_LENGTH)
        throw PackError(full, too_long("the name", relative.size()));
    Entry tree_entry;
    tree_entry.name = relative;
    tree_entry.source = full;
    if (S_ISLNK(st.st_mode)) {
        tree_entry.flags = ENTRY_SYMLINK;
        tree_entry.target = read_link_target(full);
        if (tree_entry.target.size() > MAX_TEXT_LENGTH)
            throw PackError(full, too_long("the link target", tree_entry.target.size()));
    } else {
        tree_entry.flags = (st.st_mode & S_IXUSR) != 0 ? ENTRY_EXECUTABLE : 0;
        tree_entry.size = static_cast<uint64_t>(st.st_size);
    }
    return tree_entry;
}

using Listing = std::map<std::string, std::vector<ListedEntry>>;

// Adds the directory at path, listed in listing, and everything below it to scan, as
// names below prefix.
void scan_directory(const Listing& listing, const std::string& path, const std::string& prefix,
                    TreeScan& scan) {
    scan.directories.push_back(path);
    const std::vector<ListedEntry>& entries = listing.at(path);
    if (entries.empty() && !prefix.empty())
        scan.empty_directories.push_back(path);
    for (const ListedEntry& entry : entries) {
        std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        std::string full = join_path(path, entry.name);
        if (S_ISDIR(entry.st.st_mode))
            scan_directory(listing, full, relative, scan);
        else
            scan.entries.push_back(scanned_entry(full, relative, entry.st));
    }
}

// Refuses entries of different sources that a launcher could not unpack side by side:
// one name packed twice, or a name below another entry, which is a file or a link.
// entries are sorted by name.
void check_collisions(const std::vector<Entry>& entries) {
    std::map<std::string, const Entry*> by_name;
    for (const Entry& entry : entries) {
        auto [at, added] = by_name.emplace(entry.name, &entry);
        if (!added)
            throw PackError(entry.source, "collides with " + quote_name(at->second->source, true) +
                                              ": both would be packed as " +
                                              quote_name(entry.name, true));
    }
    for (const Entry& entry : entries)
        for (size_t slash = entry.name.find('/'); slash != std::string::npos;
             slash = entry.name.find('/', slash + 1)) {
            auto above = by_name.find(entry.name.substr(0, slash));
            if (above != by_name.end())
                throw PackError(entry.source, "would be packed as " + quote_name(entry.name, true) +
                                                  ", below " +
                                                  quote_name(above->second->source, true) +
                                                  ", which is packed as a file or link there");
        }
}

// Follows the main entry through the links of the tree as the unpacked tree will hold
// them, and returns the file it leads to. Throws PackError naming main_path when the
// way leaves the tree or ends at nothing, a directory or a loop.
const Entry& resolve_main_link(const TreeScan& scan, const Entry& main_entry,
                               const std::string& main_path) {
    std::vector<TreePathEntry> entries;
    std::map<std::string, const Entry*> by_name;
    for (const Entry& entry : scan.entries) {
        entries.push_back({entry.name, entry.kind() == EntryKind::link, entry.target});
        by_name.emplace(entry.name, &entry);
    }
    auto refuse = [&](const std::string& why) {
        return PackError(main_path, "--main is a symbolic link that does not lead to a file "
                                    "inside the tree: " +
                                        why);
    };
    TreePath reached = TreePaths(entries).resolve(main_entry.name);
    switch (reached.kind) {
    case TreePath::Kind::file:
        return *by_name.at(reached.name);
    case TreePath::Kind::directory:
        throw refuse("it leads to a directory");
    case TreePath::Kind::missing:
        throw refuse(quote_name(reached.name, true) + " is not in the tree");
    case TreePath::Kind::not_a_directory:
        throw refuse(quote_name(reached.name, true) + " is not a directory");
    case TreePath::Kind::above_the_tree:
        throw refuse("the way leads above the tree");
    case TreePath::Kind::absolute_link:
        throw refuse(quote_name(reached.name, true) + " leads to the absolute path " +
                     quote_name(reached.target, true) + ", outside the unpacked tree");
    case TreePath::Kind::too_many_links:
        throw refuse("too many levels of symbolic links");
    }
    throw refuse("it leads nowhere");
}

// What a file is refused with that is not the file that was scanned, or whose bytes as
// read are not the size that went into the blob.
constexpr const char* FILE_CHANGED = "the file changed while it was packed";

// How many unreadable files one error names, the first included.
constexpr size_t MAX_UNREADABLE_NAMED = 10;

// The files of a scanned tree, as a writer reads them: one after the other, or in pieces
// on several threads, each piece from a descriptor of its own. Their sizes went into the
// blob before their data is read, so the change of a file while it is packed is decided
// from what is read: a size at open that is not the scanned one, an end before that size,
// or a byte after it.
class TreeFiles : public EntryData {
  public:
    TreeFiles(const std::vector<Entry>& entries, Progress* progress)
        : entries_(entries), progress_(progress) {}

    void begin(const Entry& entry) override {
        file_.reset();
        file_.emplace(open_entry(entry));
        source_ = &entry.source;
    }

    void read_piece(const Entry& entry, uint64_t offset, unsigned char* out,
                    size_t count) override {
        RegularFile file = open_entry(entry);
        for (size_t done = 0; done < count;) {
            ssize_t got =
                pread(file.fd.get(), out + done, count - done, static_cast<off_t>(offset + done));
            if (got == 0)
                throw PackError(entry.source, FILE_CHANGED);
            if (got < 0 && errno != EINTR)
                throw PackError(entry.source, error_text(errno));
            if (got > 0)
                done += static_cast<size_t>(got);
        }
        if (progress_ != nullptr)
            progress_->add_bytes(count);
        if (offset + count < entry.size)
            return;
        char byte;
        for (;;) {
            ssize_t got = pread(file.fd.get(), &byte, 1, static_cast<off_t>(entry.size));
            if (got > 0)
                throw PackError(entry.source, FILE_CHANGED);
            if (got == 0)
                break;
            if (errno != EINTR)
                throw PackError(entry.source, error_text(errno));
        }
        if (progress_ != nullptr)
            progress_->add_file();
    }

    void read(unsigned char* out, size_t count) override {
        while (count > 0) {
            size_t got = read_some(file_->fd.get(), out, count, *source_, FILE_CHANGED);
            out += got;
            count -= got;
            if (progress_ != nullptr)
                progress_->add_bytes(got);
        }
    }

    void copy_to(int fd, uint64_t count, const std::string& out_name) override {
        copy_file_data(file_->fd.get(), fd, count, *source_, out_name, FILE_CHANGED);
        if (progress_ != nullptr)
            progress_->add_bytes(count);
    }

    void end() override {
        if (!at_end_of_file(file_->fd.get(), *source_))
            throw PackError(*source_, FILE_CHANGED);
        file_.reset();
        if (progress_ != nullptr)
            progress_->add_file();
    }

  private:
    // Opens the file of entry, which must still have the size the scan saw. O_NOFOLLOW and
    // O_NONBLOCK: a file swapped for a link or a fifo since the scan is refused instead of
    // followed or waited on.
    RegularFile open_entry(const Entry& entry) const {
        try {
            RegularFile file = open_regular_file(entry.source, O_NOFOLLOW, FILE_CHANGED);
            if (file.size != entry.size)
                throw PackError(entry.source, FILE_CHANGED);
            return file;
        } catch (const PackError& error) {
            if (error.reason() != error_text(EACCES))
                throw;
            throw PackError(entry.source,
                            error.reason() + also_unreadable(&entry - entries_.data() + 1));
        }
    }

    // Returns ", as are 'b', 'c' and 4 more files" for the files from entry first on that
    // cannot be read either, so that one run names them all, up to a bound; "" for none.
    // Only a failure to open one costs the look at the rest.
    std::string also_unreadable(size_t first) const {
        std::vector<std::string> named;
        size_t more = 0;
        for (size_t i = first; i < entries_.size(); i++) {
            const Entry& entry = entries_[i];
            if (entry.kind() == EntryKind::link ||
                faccessat(AT_FDCWD, entry.source.c_str(), R_OK, AT_EACCESS) == 0 || errno != EACCES)
                continue;
            if (named.size() + 1 < MAX_UNREADABLE_NAMED)
                named.push_back(quote_name(entry.source, true));
            else
                more++;
        }
        if (named.empty())
            return "";
        std::string text = ", as are ";
        for (size_t i = 0; i < named.size(); i++)
            text += (i == 0 ? "" : i + 1 == named.size() && more == 0 ? " and " : ", ") + named[i];
        if (more > 0)
            text += " and " + std::to_string(more) + " more " + (more == 1 ? "file" : "files");
        return text;
    }

    const std::vector<Entry>& entries_;
    Progress* progress_;
    std::optional<RegularFile> file_;
    const std::string* source_ = nullptr;
};

} // namespace

namespace {

void check_tree_directory(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        throw PackError(dir, error_text(errno));
    if (!S_ISDIR(st.st_mode))
        throw PackError(dir, "not a directory");
}

} // namespace

TreeScan scan_tree_files(const std::string& dir) {
    check_tree_directory(dir);
    Listing listing = list_directories({dir});
    TreeScan scan;
    scan_directory(listing, dir, "", scan);
    std::sort(scan.entries.begin(), scan.entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::sort(scan.directories.begin(), scan.directories.end());
    return scan;
}

TreeScan scan_tree(const std::string& dir, const std::string& main_name,
                   const std::vector<Placement>& adds) {
    check_tree_directory(dir);
    struct stat st;
    std::string main_entry = normalize_name(main_name, "--main");
    // The main file is looked for in the source whose destination holds it: the last
    // such --add, else the tree.
    std::string main_path = join_path(dir, main_entry);
    std::vector<std::string> destinations;
    for (const Placement& add : adds) {
        destinations.push_back(normalize_name(add.destination, "--add"));
        const std::string& destination = destinations.back();
        if (destination.empty() || main_entry == destination)
            main_path = destination.empty() ? join_path(add.source, main_entry) : add.source;
        else if (main_entry.starts_with(destination + "/"))
            main_path = join_path(add.source, main_entry.substr(destination.size() + 1));
    }
    if (lstat(main_path.c_str(), &st) != 0)
        throw PackError(main_path, error_text(errno));
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        throw PackError(main_path, std::string(describe_file_type(st.st_mode)) +
                                       ", --main must name a regular file or a symbolic link");

    // The directories of every source are listed at once, on several threads; the
    // entries are then made from the listing in order.
    std::vector<struct stat> add_stats;
    std::vector<std::string> roots{dir};
    for (const Placement& add : adds) {
        if (lstat(add.source.c_str(), &st) != 0)
            throw PackError(add.source, error_text(errno));
        add_stats.push_back(st);
        if (S_ISDIR(st.st_mode))
            roots.push_back(add.source);
    }
    Listing listing = list_directories(roots);
    TreeScan scan;
    scan_directory(listing, dir, "", scan);
    for (size_t i = 0; i < adds.size(); i++) {
        const std::string& source = adds[i].source;
        st = add_stats[i];
        if (S_ISDIR(st.st_mode))
            scan_directory(listing, source, destinations[i], scan);
        else if (destinations[i].empty())
            throw PackError(source, "--add of a file needs a destination that names it");
        else
            scan.entries.push_back(scanned_entry(source, destinations[i], entry_stat(st)));
    }
    std::sort(scan.entries.begin(), scan.entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::sort(scan.directories.begin(), scan.directories.end());
    std::sort(scan.empty_directories.begin(), scan.empty_directories.end());
    if (!adds.empty())
        check_collisions(scan.entries);
    auto main_it = std::find_if(scan.entries.begin(), scan.entries.end(),
                                [&](const Entry& e) { return e.name == main_entry; });
    if (main_it == scan.entries.end())
        throw PackError(main_path,
                        "lies outside the tree: a directory above it is a symbolic link");
    const Entry& program = main_it->kind() == EntryKind::link
                               ? resolve_main_link(scan, *main_it, main_path)
                               : *main_it;
    // Its launcher could only fail with "Permission denied" at every start.
    if (program.kind() != EntryKind::exec_file)
        throw PackError(main_path, program.name == main_entry
                                       ? "--main names a file whose owner-execute bit is not set"
                                       : "--main leads to " + quote_name(program.name, true) +
                                             ", a file whose owner-execute bit is not set");
    std::rotate(scan.entries.begin(), main_it, main_it + 1);
    return scan;
}

uint64_t write_tree_blob(const std::vector<Entry>& entries, const PayloadFormat& format, int fd,
                         const std::string& out_name, Progress* progress) {
    TreeFiles files(entries, progress);
    return format.write(entries, files, fd, out_name);
}
