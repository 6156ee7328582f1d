#include "pack/options.h"

#include <string.h>

#include <algorithm>
#include <set>

#include "pack/compressed_blob.h"
#include "pack/stubs.h"

namespace {

enum class Value {
    none,     ///< a flag
    required, ///< "--name VALUE", "--name=VALUE", and "-xVALUE" for a short name
    joined,   ///< optional, and only as "--name=VALUE", so that an operand is never taken
};

struct Option {
    const char* short_name; ///< "-o", or nullptr
    const char* long_name;
    Value value;
    const char* value_name; ///< as the help shows it: "OUT", "[=LEVEL]"
    const char* help;
    const char* commands;    ///< the commands that take it, separated by spaces; "*": every one
    const char* required_by; ///< the commands that need it
    bool repeats;            ///< may be given more than once
    /// Stores the option in args with its value, none for a flag or a joined value left
    /// out. Returns why the value is refused, or an empty text.
    std::string (*store)(Arguments& args, const std::optional<std::string>& value);
    /// The help line when it depends on the build (null: help): the targets it carries.
    std::string (*built_help)() = nullptr;
};

// The targets are the stubs that this build carries, the default first.
std::string target_help() {
    std::string names = stub_arch_names();
    names.insert(std::min(names.find(", "), names.size()), " (the default)");
    return "the machine the launcher runs on: " + names;
}

// Stores a --max-glibc or --max-glibcxx limit.
std::string store_limit(std::optional<std::string>& limit, const std::string& value) {
    if (!is_version_limit(value))
        return "takes a version such as 2.31, not '" + value + "'";
    limit = value;
    return "";
}

std::string store_compression_level(Arguments& args, const std::optional<std::string>& value) {
    args.compression_level = DEFAULT_COMPRESSION_LEVEL;
    if (!value)
        return "";
    const std::string& level = *value;
    bool digits = !level.empty() && level.size() <= 2 &&
                  level.find_first_not_of("0123456789") == std::string::npos;
    int number = digits ? std::stoi(level) : 0;
    if (number < MIN_COMPRESSION_LEVEL || number > MAX_COMPRESSION_LEVEL)
        return "takes a level from " + std::to_string(MIN_COMPRESSION_LEVEL) + " to " +
               std::to_string(MAX_COMPRESSION_LEVEL) + ", not '" + level + "'";
    args.compression_level = number;
    return "";
}

// In the order that the synopses and the help show them.
const Option OPTIONS[] = {
    {nullptr, "--main", Value::required, "NAME", "the program to run, relative to DIR", "pack blob",
     "pack blob", false,
     [](Arguments& args, const std::optional<std::string>& value) {
         args.main_name = *value;
         return std::string();
     }},
    {"-o", "--output", Value::required, "OUT", "the file to write", "pack blob build stamp",
     "pack blob build stamp", false,
     [](Arguments& args, const std::optional<std::string>& value) {
         args.output = *value;
         return std::string();
     }},
    {nullptr, "--compress", Value::joined, "[=LEVEL]",
     "compress the payload with zstd at LEVEL, 1 to 19 (default 3)", "pack blob build", "", false,
     store_compression_level},
    {nullptr, "--cache", Value::none, "",
     "keep the unpacked payload in the user's cache between runs", "pack build", "", false,
     [](Arguments& args, const std::optional<std::string>&) {
         args.cache = true;
         return std::string();
     }},
    {nullptr, "--target", Value::required, "ARCH",
     "the machine the launcher runs on: x86_64 (the default)", "pack build", "", false,
     [](Arguments& args, const std::optional<std::string>& value) {
         args.target = *value;
         return std::string();
     },
     target_help},
    {nullptr, "--max-glibc", Value::required, "VER",
     "refuse a tree that needs a glibc newer than VER (such as 2.31)", "pack build", "", false,
     [](Arguments& args, const std::optional<std::string>& value) {
         return store_limit(args.limits.max_glibc, *value);
     }},
    {nullptr, "--max-glibcxx", Value::required, "VER",
     "refuse a tree that needs a libstdc++ newer than GLIBCXX_VER", "pack build", "", false,
     [](Arguments& args, const std::optional<std::string>& value) {
         return store_limit(args.limits.max_glibcxx, *value);
     }},
    {nullptr, "--depfile", Value::required, "FILE",
     "also write FILE, the files OUT was made from, as a make rule", "pack blob", "", false,
     [](Arguments& args, const std::optional<std::string>& value) {
         args.depfile = *value;
         return std::string();
     }},
    {nullptr, "--add", Value::required, "SRC=DEST",
     "also pack the file or tree SRC, placed at DEST in the pack", "pack blob stamp", "", true,
     [](Arguments& args, const std::optional<std::string>& value) {
         // DEST follows the last '=', so that SRC may hold one.
         size_t equals = value->rfind('=');
         if (equals == std::string::npos || equals == 0)
             return "takes SRC=DEST, not '" + *value + "'";
         args.adds.emplace_back(value->substr(0, equals), value->substr(equals + 1));
         return std::string();
     }},
    {nullptr, "--quiet", Value::none, "", "show no progress on a terminal", "pack blob", "", false,
     [](Arguments& args, const std::optional<std::string>&) {
         args.quiet = true;
         return std::string();
     }},
    {nullptr, "--no-check", Value::none, "",
     "embed BLOB unchecked, to test how a launcher meets a damaged one", "build", "", false,
     [](Arguments& args, const std::optional<std::string>&) {
         args.no_check = true;
         return std::string();
     }},
    {nullptr, "--json", Value::none, "", "write a JSON document instead", "list needs", "", false,
     [](Arguments& args, const std::optional<std::string>&) {
         args.json = true;
         return std::string();
     }},
    {"-h", "--help", Value::none, "", "show this help", "*", "", false,
     [](Arguments& args, const std::optional<std::string>&) {
         args.help = true;
         return std::string();
     }},
};

// Returns true when list, a list of names separated by spaces, holds name or is "*".
bool lists(const char* list, const std::string& name) {
    if (strcmp(list, "*") == 0)
        return true;
    for (const char* word = list; *word != '\0';) {
        size_t length = strcspn(word, " ");
        if (name.compare(0, std::string::npos, word, length) == 0)
            return true;
        word += length;
        word += strspn(word, " ");
    }
    return false;
}

// How the messages name an option: by the spelling that a missing one is asked for with.
std::string usage_name(const Option& option) {
    std::string name = option.short_name != nullptr ? option.short_name : option.long_name;
    return option.value == Value::required ? name + " " + option.value_name : name;
}

} // namespace

Arguments parse_arguments(const std::string& command, int argc, char** argv) {
    Arguments args;
    auto usage = [&](const std::string& what) {
        return UsageError(command + ": " + what + " (see 'onefile " + command + " --help')");
    };
    std::set<const Option*> given;
    bool options_done = false;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            args.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // The option as spelled, and a value joined to it: "--name=VALUE" or "-xVALUE".
        std::string spelling = arg;
        std::optional<std::string> joined;
        if (size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
            spelling = arg.substr(0, equals);
            joined = arg.substr(equals + 1);
        }
        const Option* found = nullptr;
        for (const Option& option : OPTIONS) {
            if (!lists(option.commands, command))
                continue;
            bool is_short = option.short_name != nullptr && arg.starts_with(option.short_name);
            if (is_short && arg.size() > strlen(option.short_name)) {
                if (option.value != Value::required)
                    continue;
                spelling = option.short_name;
                joined = arg.substr(spelling.size());
            } else if (is_short) {
                spelling = arg;
            } else if (spelling != option.long_name) {
                continue;
            }
            found = &option;
            break;
        }
        if (found == nullptr || (joined && found->value == Value::none))
            throw usage("unknown option '" + arg + "'");
        const std::string named = found->value == Value::none ? found->long_name : spelling;
        if (!given.insert(found).second && !found->repeats)
            throw usage(named + " given twice");
        if (found->value == Value::required && !joined) {
            if (i + 1 >= argc)
                throw usage(spelling + " needs a value");
            joined = argv[++i];
        }
        // An empty name is never meant: it names no file.
        if (found->value == Value::required && joined->empty())
            throw usage(spelling + " needs a value that is not empty");
        if (std::string refused = found->store(args, joined); !refused.empty())
            throw usage(named + " " + refused);
    }
    if (args.help)
        return args;
    for (const Option& option : OPTIONS)
        if (lists(option.required_by, command) && given.count(&option) == 0)
            throw usage(usage_name(option) + " is missing");
    if (args.operands.size() != 1)
        throw usage(args.operands.empty() ? "the input is missing" : "more than one input given");
    if (args.operands[0].empty())
        throw usage("the input is empty");
    return args;
}

std::string options_synopsis(const std::string& command) {
    std::string text;
    for (const Option& option : OPTIONS) {
        // An option of every command is not repeated in each synopsis.
        if (strcmp(option.commands, "*") == 0 || !lists(option.commands, command))
            continue;
        std::string shown = usage_name(option);
        if (option.value == Value::joined)
            shown += option.value_name;
        if (!lists(option.required_by, command))
            shown = "[" + shown + "]";
        text += shown + (option.repeats ? "... " : " ");
    }
    return text;
}

std::string options_help(const std::string& command) {
    std::string text;
    for (const Option& option : OPTIONS) {
        if (!lists(option.commands, command))
            continue;
        std::string label = option.short_name != nullptr
                                ? std::string(option.short_name) + ", " + option.long_name
                                : option.long_name;
        if (option.value == Value::required)
            label += std::string(" ") + option.value_name;
        else if (option.value == Value::joined)
            label += option.value_name;
        label.resize(std::max<size_t>(label.size() + 1, 19), ' ');
        text += "  " + label + (option.built_help != nullptr ? option.built_help() : option.help) +
                "\n";
    }
    return text;
}
