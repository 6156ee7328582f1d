// libFuzzer target for the CLI's ELF reader (src/pack/elf_file.h). The input is any file
// of a tree: parse_elf must either refuse it with a reason or give a file whose every
// name came from within the input. A refused input names its fault; a file without the
// ELF magic is always refused. The descriptions of an accepted file are made too.

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "pack/elf_file.h"

namespace {

// True when text occurs in the input, NUL-terminated: every name of a file is a string
// of one of its tables.
bool from_input(std::span<const unsigned char> input, const std::string& text) {
    std::string_view bytes(reinterpret_cast<const char*>(input.data()), input.size());
    std::string terminated = text;
    terminated.push_back('\0');
    return bytes.find(std::string_view(terminated.data(), terminated.size())) !=
           std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const unsigned char> input(data, size);
    std::string error;
    std::optional<ElfFile> elf = parse_elf(input, error);
    if (!elf) {
        if (error.empty()) {
            __builtin_trap();
        }
        return 0;
    }
    if (!has_elf_magic(input) || !error.empty()) {
        __builtin_trap();
    }
    std::vector<std::string> names = elf->needed;
    for (const std::optional<std::string>& text :
         {elf->interpreter, elf->runpath, elf->rpath, elf->soname})
        if (text)
            names.push_back(*text);
    for (const ElfVersionNeed& need : elf->version_needs) {
        names.push_back(need.library);
        names.push_back(need.version);
        names.insert(names.end(), need.symbols.begin(), need.symbols.end());
    }
    for (const std::string& name : names) {
        if (name.size() >= size || !from_input(input, name)) {
            __builtin_trap();
        }
    }
    if (elf_machine_name(elf->machine).empty() || describe_elf_type(*elf).empty()) {
        __builtin_trap();
    }
    return 0;
}
