#pragma once

// Helpers of the stress tests, on top of the end-to-end harness: figures lines, seeded
// randomness, payload trees, process-group and tree inspection, and the settings that
// only root can arrange (mounts).

#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace stress {

/// Prints "[ FIGURES  ] <suite>.<test>: <text>" and records text as the test's property
/// "figures", so the line shows on the console and in the XML result.
void report_figures(const std::string& text);

/// The seed of a test's random choices: ONEFILE_STRESS_SEED when it is set (to repeat a
/// run), else a fresh one. Printed either way.
uint64_t choose_seed();

/// Returns count pseudo-random bytes.
std::string random_bytes(std::mt19937_64& rng, size_t count);

/// The probe as the executable file "probe" of a tree.
e2e::TreeEntry probe_entry(const std::string& name = "probe");

/// The probe, then files of pseudo-random content below five directories, files entries
/// in all, total_bytes of data together with the probe.
std::vector<e2e::TreeEntry> payload_tree(std::mt19937_64& rng, size_t files, size_t total_bytes);

/// Returns the processes in any of the process groups that have not ended (a zombie has
/// ended), from one scan of /proc. The groups are those of collected leaders: a group
/// whose leader's id names a process again is someone else's, and is passed over.
std::vector<pid_t> live_group_members(const std::set<pid_t>& groups);

/// A text that changes with every change below root: for each entry, in sorted order, its
/// path relative to root, its type and mode, and a file's content or a link's target.
/// Links are not followed. Throws when root cannot be read.
std::string tree_snapshot(const std::string& root);

/// A short digest of a snapshot, for figures lines.
std::string digest(const std::string& text);

/// True when the test runs as root.
bool running_as_root();

/// A directory below the system's temporary directory that every user may enter (mode
/// 0755), for files that a test runs as another user; removed with everything in it when
/// the object goes.
class SharedDir {
  public:
    SharedDir();
    ~SharedDir();
    SharedDir(const SharedDir&) = delete;
    SharedDir& operator=(const SharedDir&) = delete;

    const std::string& path() const {
        return path_;
    }

  private:
    std::string path_;
};

/// Sets the core file size limit to 0 for the test process, and so for everything it
/// starts, while the object lives: a launcher or child ended by SIGQUIT must not write a
/// core file into the test's working directory.
class NoCoreFiles {
  public:
    NoCoreFiles();
    ~NoCoreFiles();
    NoCoreFiles(const NoCoreFiles&) = delete;
    NoCoreFiles& operator=(const NoCoreFiles&) = delete;

  private:
    struct rlimit saved_;
};

/// Counts the faults seen over many runs by kind, keeping the first accounts of each, so
/// that one assertion at the end can name what went wrong without a message per run.
class Tally {
  public:
    /// Counts one fault of kind; account says what happened.
    void add(const std::string& kind, const std::string& account);
    /// Returns the count of kind; 0 for a kind never added.
    int count(const std::string& kind) const;
    /// Returns the count of all kinds together.
    int total() const;
    /// Returns the first accounts of every kind, one per line.
    std::string examples() const;

  private:
    std::map<std::string, int> counts_;
    std::vector<std::string> examples_;
};

/// Returns the value of the first line "<key> <value>" of a probe report's text; empty
/// when there is none.
std::string report_line(const std::string& report_text, const std::string& key);

/// Returns the names in directory that begin with "onefile_", sorted; none when directory
/// is no directory.
std::vector<std::string> unpack_directories(const std::string& directory);

/// Returns true when token is a random token: 11 characters of the URL-safe base64
/// alphabet, the last one of the 16 that end in two zero bits.
bool is_random_token(const std::string& token);

} // namespace stress
