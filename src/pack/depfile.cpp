#include "pack/depfile.h"

#include <ctype.h>
#include <string.h>

#include "pack/pack_error.h"
#include "pack/text_quoting.h"

namespace {

// Every other character is split off, dropped or turned into something else by one of
// the readers: ninja ends a name at most punctuation ('&', '|', '*', '"', ...) and at
// control characters, make reads ':', ';', '=', '%', '|' and '#' as syntax, CMake writes
// '#' and '$' back for ninja unescaped and takes '\' for a directory separator.
bool reads_back_verbatim(unsigned char c) {
    return isalnum(c) || c >= 0x80 || (c != '\0' && strchr(" /._-+,@!~(){}[]", c) != nullptr);
}

std::string refusal(const std::string& why) {
    return "cannot be named in a depfile: " + why;
}

void check_nameable(const std::string& path) {
    for (char c : path) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (!reads_back_verbatim(byte))
            throw PackError(path, refusal("make, ninja or CMake would not read " +
                                          quote_name(std::string(1, c), true) +
                                          " in the name back as it is"));
    }
    if (!path.empty() && path.front() == '~')
        throw PackError(path, refusal("make reads a leading '~' as a home directory"));
    size_t open_bracket = path.find('[');
    if (open_bracket != std::string::npos && path.find(']', open_bracket) != std::string::npos)
        throw PackError(path, refusal("make reads '[...]' as a wildcard pattern"));
    if (path.find('(') != std::string::npos && path.back() == ')')
        throw PackError(path, refusal("make reads 'name(member)' as a member of an archive"));
}

std::string escape_path(const std::string& path) {
    check_nameable(path);
    std::string out;
    for (char c : path) {
        if (c == ' ')
            out += '\\';
        out += c;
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
