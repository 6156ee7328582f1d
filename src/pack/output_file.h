#pragma once

// The file that the CLI makes on its way to an output: a temporary file beside the
// output, renamed into place only when everything has succeeded. It is removed on every
// failure path: by its destructor when an error unwinds, and by a handler when SIGINT,
// SIGTERM, SIGHUP or SIGQUIT ends the CLI.

#include <sys/types.h>

#include <string>

/// Installs the handler that removes the registered temporary files when a termination
/// signal arrives; the signal then ends the CLI as it would have without the handler.
void install_cleanup_on_signal();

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
