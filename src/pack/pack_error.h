#pragma once

#include <stdexcept>
#include <string>

/// A failure of the onefile CLI that names the file it concerns. what() is
/// "<file>: <reason>", the text that follows "onefile: error: ".
class PackError : public std::runtime_error {
  public:
    PackError(const std::string& file, const std::string& reason)
        : std::runtime_error(file + ": " + reason), file_(file), reason_(reason) {}

    const std::string& file() const {
        return file_;
    }
    const std::string& reason() const {
        return reason_;
    }

  private:
    std::string file_;
    std::string reason_;
};

/// Returns the system's text for error_number.
std::string error_text(int error_number);
