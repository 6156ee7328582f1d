// libFuzzer target for expand_path_template. The input chooses the template, the
// environment that the placeholders read, and the output size. Inputs that would end in
// a fail-fast stop (an abort the fuzzer would count as a crash) are shaped away: the
// parent id holds only digits, and a template with a placeholder gets a size that any
// value fits.
//
// Run it with -detect_leaks=0: setenv keeps every value string that it was ever given,
// so every input would look like a leak and trigger a full leak scan. The same kept
// strings make the memory grow by some hundred bytes a run; a run of hours needs a
// larger -rss_limit_mb.

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "paths/path_template.h"

namespace {

// Input: a byte of flags (bit i set: variable i is set), a byte of extra size, then the
// template and the variables' values, separated by NUL bytes.
const char* const VARIABLES[] = {
    "TMPDIR",
    "HOME",
    "XDG_CACHE_HOME",
    "VORLAN_ONEFILE_RANDOM",
    "VORLAN_ONEFILE_TIME_US",
    "VORLAN_ONEFILE_START",
    "VORLAN_ONEFILE_PARENT",
};
constexpr size_t VARIABLE_COUNT = sizeof VARIABLES / sizeof VARIABLES[0];
constexpr size_t PARENT_INDEX = VARIABLE_COUNT - 1;

// The longest value that a placeholder can give without an environment variable: a
// generated TIME ("%ld_%ld") of two 64-bit numbers.
constexpr size_t LONGEST_GENERATED_VALUE = 20 + 1 + 20;
// What CACHE_DIR adds behind the home directory.
constexpr size_t CACHE_SUFFIX_LENGTH = sizeof "/.cache" - 1;

size_t program_path_length() {
    static const size_t length = std::filesystem::read_symlink("/proc/self/exe").string().size();
    return length;
}

size_t password_home_length() {
    static const size_t length = [] {
        const passwd* entry = getpwuid(getuid());
        return entry != nullptr && entry->pw_dir != nullptr ? strlen(entry->pw_dir) : 0;
    }();
    return length;
}

std::vector<std::string> split_fields(const uint8_t* data, size_t size) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0)
            fields.emplace_back();
        else
            fields.back().push_back(static_cast<char>(data[i]));
    }
    return fields;
}

bool expand_exactly(const std::string& text, size_t size, std::string& result) {
    // A heap buffer of exactly size bytes, so the sanitizer sees any byte past it.
    std::vector<char> out(size);
    bool ok = expand_path_template(out.data(), text.c_str(), size);
    if (std::find(out.begin(), out.end(), '\0') == out.end())
        __builtin_trap();
    result = out.data();
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t flags = data[0];
    const size_t extra = data[1];
    std::vector<std::string> fields = split_fields(data + 2, size - 2);
    fields.resize(1 + VARIABLE_COUNT);
    const std::string& text = fields[0];

    size_t longest = std::max(LONGEST_GENERATED_VALUE, program_path_length());
    for (size_t i = 0; i < VARIABLE_COUNT; i++) {
        std::string& value = fields[1 + i];
        if (i == PARENT_INDEX)
            value.erase(std::remove_if(value.begin(), value.end(),
                                       [](char c) { return c < '0' || c > '9'; }),
                        value.end());
        bool set = (flags & (1u << i)) != 0 && !(i == PARENT_INDEX && value.empty());
        if (set) {
            setenv(VARIABLES[i], value.c_str(), 1);
            longest = std::max(longest, value.size());
        } else {
            unsetenv(VARIABLES[i]);
        }
    }
    if ((flags & 2u) == 0)
        longest = std::max(longest, password_home_length());

    // The output never grows past the literal bytes plus, for every '}', one value; a
    // CACHE_DIR value can carry "/.cache" behind the home directory.
    size_t placeholders = static_cast<size_t>(std::count(text.begin(), text.end(), '}'));
    size_t output_size = 1 + extra;
    if (placeholders > 0)
        output_size += text.size() + placeholders * (longest + CACHE_SUFFIX_LENGTH);

    std::string first;
    std::string second;
    bool first_ok = expand_exactly(text, output_size, first);
    // The first expansion published every value that it generated, so a second one
    // must arrive at the same result without generating anything.
    bool second_ok = expand_exactly(text, output_size, second);
    if (first_ok != second_ok || first != second)
        __builtin_trap();
    if (first.size() >= output_size)
        __builtin_trap();
    return 0;
}
