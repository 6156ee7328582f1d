#pragma once

// The files that the CLI makes: each is written under a temporary name beside it and
// renamed into place only when everything has succeeded. A temporary file is removed on
// every failure path: by its destructor when an error unwinds, and by a handler when a
// signal ends the CLI.

#include <sys/types.h>

#include <string>

/// Installs the handler that removes the registered temporary files when a signal whose
/// default action ends the process arrives (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1,
/// SIGALRM, SIGXFSZ, SIGBUS, ... and the real-time signals); the signal then ends the CLI
/// as it would have without the handler. A signal that the CLI was started with ignored
/// stays ignored.
void install_cleanup_on_signal();

/// An output as the command line names it, and the file that writing it replaces.
struct OutputPath {
    std::string name;   ///< as given, for messages
    std::string target; ///< absolute: name, or the file that a symbolic link at name leads to
    bool exists = false;
    dev_t device = 0; ///< of target, when it exists
    ino_t inode = 0;
};

/// Resolves the output name. A symbolic link is followed to the file it leads to, which
/// is then replaced while the link stays. Throws PackError naming name when name exists
/// and is not a regular file ("is a directory", "is a fifo", ...), is a link that leads
/// to nothing or to something other than a regular file, ends in '/', or when its
/// directory cannot be found.
OutputPath resolve_output(const std::string& name);

/// A temporary file in the directory of an output's target.
class OutputFile {
  public:
    /// Creates the temporary file. Throws PackError naming the output when it cannot.
    explicit OutputFile(const OutputPath& output);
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

    /// Closes the descriptor, gives the temporary file the permission bits mode and
    /// renames it onto the output's target. Throws PackError naming the output, also when
    /// something other than a regular file has taken the target's place meanwhile.
    void commit(mode_t mode);

  private:
    std::string name_;
    std::string target_;
    std::string temp_path_;
    int fd_ = -1;
    int slot_ = -1;
    bool committed_ = false;
};
