#pragma once

// Files that the CLI makes on its way to an output: a temporary file beside the
// output, renamed into place only when everything has succeeded, and a private
// working directory. Both are removed on every failure path: by their destructors
// when an error unwinds, and by a handler when SIGINT, SIGTERM, SIGHUP or SIGQUIT
// ends the CLI.

#include <sys/types.h>

#include <string>
#include <vector>

/// Installs the handler that removes the registered temporary files, and stops the
/// running child first, when a termination signal arrives; the signal then ends the
/// CLI as it would have without the handler.
void install_cleanup_on_signal();

/// Records the child that the handler stops (and waits for) before removing files;
/// 0 for none.
void set_cleanup_child(pid_t child);

/// A temporary file in the directory of an output path.
class OutputFile {
  public:
    /// Creates the temporary file. Throws PackError naming path when it cannot.
    explicit OutputFile(const std::string& path);
    /// Removes the temporary file unless commit() has succeeded.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /// The descriptor of the temporary file, open for writing.
    int fd() const {
        return fd_;
    }
    /// The path of the temporary file; another program may replace the file there.
    const std::string& temp_path() const {
        return temp_path_;
    }

    /// Closes the descriptor, gives the file at temp_path() the permission bits mode and
    /// renames it to the output path. Throws PackError naming the output path.
    void commit(mode_t mode);

  private:
    std::string path_;
    std::string temp_path_;
    int fd_ = -1;
    int slot_ = -1;
    bool committed_ = false;
};

/// A private directory (mode 0700) below $TMPDIR or /tmp.
class WorkDirectory {
  public:
    /// Makes the directory. Throws PackError naming the parent when it cannot.
    WorkDirectory();
    /// Removes the directory with everything in it.
    ~WorkDirectory();
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;

    /// Returns the path of name inside the directory, registered so that the signal
    /// handler removes it too. At most a few names per directory.
    std::string file(const std::string& name);

  private:
    std::string path_;
    std::vector<int> slots_;
};
