#include "pack/depfile.h"

#include "pack/pack_error.h"

namespace {

std::string escape_path(const std::string& path) {
    std::string out;
    for (char c : path) {
        switch (c) {
        case '\t':
        case '\n':
        case '\r':
        case '\\':
            // CMake reads a backslash as a directory separator, and a tab or line end
            // ends a name for every reader: such a name cannot be given back verbatim.
            throw PackError(path, "cannot be named in a depfile: a tab, a line end or a "
                                  "backslash is in the name");
        case ' ':
        case '#':
            out += '\\';
            out += c;
            break;
        case '$':
            out += "$$";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

std::string format_depfile(const std::string& target,
                           const std::vector<std::string>& prerequisites) {
    std::string out = escape_path(target) + ":";
    std::string empty_rules;
    for (const std::string& path : prerequisites) {
        std::string escaped = escape_path(path);
        out += " \\\n  " + escaped;
        // make stops at a prerequisite that is gone and has no rule; an empty rule
        // lets it make the target again instead, once the file has been removed.
        empty_rules += "\n" + escaped + ":\n";
    }
    return out + "\n" + empty_rules;
}
