#pragma once

#include <stdexcept>
#include <string>

#include "pack/text_quoting.h"

/// A failure of the onefile CLI that names the file it concerns. what() is
/// "<file>: <reason>", the text that follows "onefile: error: ", with the file quoted as
/// quote_name quotes it, so that the message stays one line that a terminal shows safely.
class PackError : public std::runtime_error {
  public:
    /// Records file and reason; nothing is printed until the CLI's main reports it.
    PackError(const std::string& file, const std::string& reason)
        : std::runtime_error(quote_name(file) + ": " + reason), file_(file), reason_(reason) {}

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

/// Returns the system's text for error_number with its initial in lower case, as every
/// reason of the CLI is ("no such file or directory").
std::string error_text(int error_number);
