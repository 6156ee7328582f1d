#pragma once

#include <stdexcept>
#include <string>

/// A failure of the onefile CLI that names the file it concerns. what() is
/// "<file>: <reason>", the text that follows "onefile: error: ".
class PackError : public std::runtime_error {
  public:
    /// Records file and reason; nothing is printed until the CLI's main reports it.
    PackError(const std::string& file, const std::string& reason)
        : std::runtime_error(file + ": " + reason), file_(file), reason_(reason) {}

    /// The file the failure concerns, as the user named it or as it was found.
    const std::string& file() const {
        return file_;
    }
    /// Why it failed: a system error text or a sentence of the CLI's own.
    const std::string& reason() const {
        return reason_;
    }

  private:
    std::string file_;
    std::string reason_;
};

/// Returns the system's text for error_number.
std::string error_text(int error_number);
