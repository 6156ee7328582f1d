/*
 * Prepares stress runs and inspects what they leave behind. payload_tree passes the caller's
 * generator by reference to random_bytes, so the same seed and the same order of calls build the
 * same tree again. Process checks read /proc directly, while tree checks turn a directory into
 * text, in which digest stands for each file's content. SharedDir and NoCoreFiles make their
 * change in the constructor and undo it in the destructor, so their scope decides how long it
 * lasts.
 */
#include "stress_support.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace stress {

void report_figures(const std::string& text) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test == nullptr ? std::string("?")
                                       : std::string(test->test_suite_name()) + "." + test->name();
    std::printf("[ FIGURES  ] %s: %s\n", name.c_str(), text.c_str());
    // Flushed at once so that the line survives if the process later dies by a signal, and keeps
    // its place among the output of child processes.
    std::fflush(stdout);
    testing::Test::RecordProperty("figures", text);
}

uint64_t choose_seed() {
    uint64_t seed;
    if (const char* text = getenv("ONEFILE_STRESS_SEED")) {
        // Text that does not begin with a number makes std::stoull throw, so the test ends instead
        // of running with some other seed.
        seed = std::stoull(text);
    } else {
        std::random_device device;
        seed = (static_cast<uint64_t>(device()) << 32) | device();
    }
    std::printf("[   SEED   ] ONEFILE_STRESS_SEED=%llu\n", static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

std::string random_bytes(std::mt19937_64& rng, size_t count) {
    std::string bytes(count, '\0');
    // Each draw supplies eight bytes, and the last copy is cut to what is left: a count of 10
    // copies 8 bytes, then 2. A count of 0 draws nothing from rng.
    for (size_t i = 0; i < count; i += 8) {
        uint64_t word = rng();
        std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, count - i));
    }
    return bytes;
}

e2e::TreeEntry probe_entry(const std::string& name) {
    static const std::string content = e2e::read_file(e2e::probe_path());
    return e2e::file_entry(name, content, 0755);
}

std::vector<e2e::TreeEntry> payload_tree(std::mt19937_64& rng, size_t files, size_t total_bytes) {
    std::vector<e2e::TreeEntry> tree{probe_entry()};
    // Subtracting the smaller of the two keeps the unsigned result from wrapping: when the probe
    // alone exceeds total_bytes, left is 0 and the other files are empty.
    size_t left = total_bytes - std::min(total_bytes, tree[0].content.size());
    for (size_t i = 1; i < files; ++i) {
        // Dividing by the number of files still to come uses up left exactly at the last one. With
        // files 4 and 10 bytes left, the sizes are 3, 3 and 4.
        size_t size = left / (files - i);
        left -= size;
        std::string path = "d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".dat";
        tree.push_back(e2e::file_entry(path, random_bytes(rng, size), i % 7 == 0 ? 0755 : 0644));
    }
    return tree;
}

std::vector<pid_t> live_group_members(const std::set<pid_t>& groups) {
    std::vector<std::pair<pid_t, pid_t>> candidates; // process, group
    // Takes in zombies and processes of other groups too, because the check after the scan asks
    // whether any process at all bears a group's id.
    std::set<pid_t> existing;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        throw std::runtime_error("cannot open /proc");
    }
    while (struct dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') {
            continue;
        }
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text;
        if (!stat || !std::getline(stat, text)) {
            continue; // ended meanwhile
        }
        // "pid (comm) state ppid pgrp ...": the name may hold anything, so the fields
        // are counted from the last ')'.
        size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        long ppid = 0;
        long group = 0;
        // For "42 (a) b) S 1 40" the scan starts after the second ')' and yields state S, parent 1
        // and group 40.
        if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &group) != 3) {
            continue;
        }
        existing.insert(static_cast<pid_t>(pid));
        if (groups.count(static_cast<pid_t>(group)) != 0 && state != 'Z' && state != 'X') {
            candidates.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(group));
        }
    }
    closedir(proc);
    // Each leader was collected, so a process that bears its id again is another one,
    // and its group someone else's: process ids wrap on a busy machine.
    std::vector<pid_t> members;
    // This has to wait for the whole scan, since /proc may list a member before the process that
    // bears its group's id. With group 40 asked for, process 42 in it is returned only if no
    // process 40 was seen.
    for (const auto& [pid, group] : candidates) {
        if (existing.count(group) == 0) {
            members.push_back(pid);
        }
    }
    return members;
}

namespace {

void snapshot_into(const std::string& root, const std::string& relative, std::string& out) {
    std::string path = relative.empty() ? root : root + "/" + relative;
    std::vector<std::string> names = e2e::list_directory(path);
    for (const auto& name : names) {
        std::string child = relative.empty() ? name : relative + "/" + name;
        std::string full = root + "/" + child;
        struct stat status;
        // lstat describes the link itself. With stat, a link to a parent directory would count as
        // a directory and the recursion would go round in it.
        if (lstat(full.c_str(), &status) != 0) {
            throw std::runtime_error("cannot stat " + full + ": " + std::strerror(errno));
        }
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        if (S_ISLNK(status.st_mode)) {
            out += "link " + child + " -> " + std::filesystem::read_symlink(full).string() + "\n";
        } else if (S_ISDIR(status.st_mode)) {
            out += "dir " + child + " " + mode + "\n";
            snapshot_into(root, child, out);
        } else {
            std::string content = e2e::read_file(full);
            out += "file " + child + " " + mode + " " + std::to_string(content.size()) + " " +
                   digest(content) + "\n";
        }
    }
}

} // namespace

std::string tree_snapshot(const std::string& root) {
    std::string out;
    snapshot_into(root, "", out);
    return out;
}

std::string digest(const std::string& text) {
    // FNV-1a, 64 bits: enough to tell two snapshots apart in a figures line.
    uint64_t hash = 14695981039346656037ULL;
    // The unsigned type matters: a negative char would be sign-extended and disturb the upper bits
    // of hash. The product wraps modulo 2^64, which the algorithm relies on.
    for (unsigned char byte : text) {
        hash = (hash ^ byte) * 1099511628211ULL;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

bool running_as_root() {
    return geteuid() == 0;
}

SharedDir::SharedDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "onefile_stress_XXXXXX").string();
    // mkdtemp writes the final name into pattern and creates the directory with mode 0700, so the
    // chmod is what lets other users in.
    if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot make " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

SharedDir::~SharedDir() {
    // An exception leaving a destructor would terminate the process, so a failed removal is
    // reported as a test failure instead.
    try {
        e2e::remove_tree(path_);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "shared directory not removed: " << error.what();
    }
}

NoCoreFiles::NoCoreFiles() {
    getrlimit(RLIMIT_CORE, &saved_);
    // Only the soft limit drops to 0. A process without privileges could not raise a lowered hard
    // limit again, and the destructor could not restore saved_.
    struct rlimit none = {0, saved_.rlim_max};
    setrlimit(RLIMIT_CORE, &none);
}

NoCoreFiles::~NoCoreFiles() {
    setrlimit(RLIMIT_CORE, &saved_);
}

void Tally::add(const std::string& kind, const std::string& account) {
    constexpr int KEPT_PER_KIND = 3;
    // The count rises before the comparison, so a fourth fault of a kind is still counted but
    // leaves no example.
    if (++counts_[kind] <= KEPT_PER_KIND) {
        examples_.push_back(kind + ": " + account);
    }
}

int Tally::count(const std::string& kind) const {
    auto found = counts_.find(kind);
    return found == counts_.end() ? 0 : found->second;
}

int Tally::total() const {
    int sum = 0;
    for (const auto& [kind, count] : counts_) {
        sum += count;
    }
    return sum;
}

std::string Tally::examples() const {
    std::string text;
    for (const auto& line : examples_) {
        text += line + "\n";
    }
    return text;
}

std::string report_line(const std::string& report_text, const std::string& key) {
    // The trailing blank keeps a key from matching a longer one: "uid" does not match the line
    // "uidmap 1".
    std::string prefix = key + " ";
    for (size_t start = 0; start < report_text.size();) {
        size_t end = report_text.find('\n', start);
        if (end == std::string::npos) {
            end = report_text.size();
        }
        if (report_text.compare(start, prefix.size(), prefix) == 0) {
            // For "mode 5", a newline and "uid 0", the key "uid" matches at start 7 with end 12,
            // so one character from position 11 is returned: "0".
            return report_text.substr(start + prefix.size(), end - start - prefix.size());
        }
        start = end + 1;
    }
    return "";
}

std::vector<std::string> unpack_directories(const std::string& directory) {
    std::vector<std::string> names;
    if (!std::filesystem::is_directory(directory)) {
        return names;
    }
    for (const auto& name : e2e::list_directory(directory)) {
        if (name.rfind("onefile_", 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

bool is_random_token(const std::string& token) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Eleven characters carry 66 bits, two more than 8 bytes fill, so the last character's value
    // is a multiple of 4: 0 is 'A', 4 is 'E', and so on up to 60, which is '8'.
    static const std::string last = "AEIMQUYcgkosw048";
    if (token.size() != 11) {
        return false;
    }
    for (char c : token) {
        if (alphabet.find(c) == std::string::npos) {
            return false;
        }
    }
    return last.find(token.back()) != std::string::npos;
}

} // namespace stress
