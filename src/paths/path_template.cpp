#include "paths/path_template.h"

#include <libgen.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include "paths/random_token.h"
#include "support/bounded.h"
#include "support/fail_fast.h"
#include "support/program_path.h"

static const size_t NUMBER_TEXT_SIZE = 128;
static const size_t TIME_TEXT_SIZE = 1024;

static bool expand_at_end(char* out, const char* template_text, size_t size);

/// Removes '/' from the end of the whole output, down to its first byte at most.
static void remove_trailing_slashes(char* out) {
    size_t length = strlen(out);
    while (length > 0 && out[length - 1] == '/')
        out[--length] = '\0';
}

// Whether a value that does not fit the buffer ends the launcher, as for the unpack
// directory, whose path the run cannot do without; or only fails the expansion, for a
// caller that can do without the path.
static bool overflow_stops = true;

// Appends value behind the text in out. Returns false when it does not fit and the
// expansion is one that may fail for it.
static bool append_value(char* out, const char* value, size_t size) {
    if (!overflow_stops && strlen(out) + strlen(value) >= size)
        return false;
    append_bounded(out, value, size);
    return true;
}

// Each append_ function appends one placeholder's value behind the text in out and
// returns false when the value cannot be had, or does not fit where that may fail.

static bool append_temp(char* out, size_t size) {
    // An empty TMPDIR counts as unset, as it does for the C library's own temporary
    // files: taken literally it would put the directory below the root.
    const char* value = getenv("TMPDIR");
    return append_value(out, value != nullptr && value[0] != '\0' ? value : "/tmp", size);
}

static bool append_program(char* out, size_t size) {
    return append_value(out, get_program_path(false), size);
}

static bool append_program_base(char* out, size_t size) {
    size_t start = strlen(out);
    if (!expand_at_end(out, "{PROGRAM}", size))
        return false;
    char* added = out + start;
    size_t length = strlen(added);
    if (length > 3 && strcasecmp(added + length - 4, ".bin") == 0)
        added[length - 4] = '\0';
    return true;
}

static bool append_program_dir(char* out, size_t size) {
    size_t start = strlen(out);
    if (!expand_at_end(out, "{PROGRAM}", size))
        return false;
    if (out[start] == '\0')
        return false;
    // dirname rewrites the text it is given, so it works on the scratch copy; the
    // added text is the program path, which always fits there.
    char* scratch = program_path_scratch();
    copy_bounded(scratch, out + start, PROGRAM_PATH_COPY_SIZE);
    out[start] = '\0';
    return append_value(out, dirname(scratch), size);
}

static bool append_pid(char* out, size_t size) {
    const char* parent = getenv("VORLAN_ONEFILE_PARENT");
    if (parent != nullptr) {
        require_all_digits(parent);
        return append_value(out, parent, size);
    }
    append_decimal_bounded(out, getpid(), 1, size);
    return true;
}

static bool append_home(char* out, size_t size) {
    const char* value = getenv("HOME");
    if (value == nullptr) {
        const struct passwd* entry = getpwuid(getuid());
        if (entry == nullptr || entry->pw_dir == nullptr)
            return false;
        value = entry->pw_dir;
    }
    return append_value(out, value, size);
}

static bool append_cache_dir(char* out, size_t size) {
    const char* value = getenv("XDG_CACHE_HOME");
    if (value != nullptr && value[0] == '/') {
        return append_value(out, value, size);
    }
    return expand_at_end(out, "{HOME}/.cache", size);
}

static bool append_random(char* out, size_t size) {
    const char* value = getenv("VORLAN_ONEFILE_RANDOM");
    if (value != nullptr) {
        return append_value(out, value, size);
    }
    char token[RANDOM_TOKEN_LENGTH + 1];
    make_random_token(token);
    // Published before it is appended, so a later expansion, here or in the child,
    // names the same directory; a failing setenv only loses that reuse.
    setenv("VORLAN_ONEFILE_RANDOM", token, 1);
    return append_value(out, token, size);
}

static bool append_time_us(char* out, size_t size) {
    const char* value = getenv("VORLAN_ONEFILE_TIME_US");
    if (value != nullptr) {
        return append_value(out, value, size);
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    char number[NUMBER_TEXT_SIZE] = "";
    append_decimal_bounded(number, now.tv_usec, 6, sizeof number);
    setenv("VORLAN_ONEFILE_TIME_US", number, 1);
    return append_value(out, number, size);
}

static bool append_time(char* out, size_t size) {
    const char* value = getenv("VORLAN_ONEFILE_START");
    if (value != nullptr) {
        return append_value(out, value, size);
    }
    // A reading of its own: TIME and TIME_US need not come from the same moment.
    struct timeval now;
    gettimeofday(&now, nullptr);
    char text[TIME_TEXT_SIZE] = "";
    append_decimal_bounded(text, now.tv_sec, 1, sizeof text);
    append_char_bounded(text, '_', sizeof text);
    append_decimal_bounded(text, now.tv_usec, 1, sizeof text);
    setenv("VORLAN_ONEFILE_START", text, 1);
    return append_value(out, text, size);
}

struct Placeholder {
    const char* name;
    bool (*append)(char* out, size_t size);
    bool directory_valued;
};

static const Placeholder PLACEHOLDERS[] = {
    {"TEMP", append_temp, true},
    {"PROGRAM", append_program, false},
    {"PROGRAM_BASE", append_program_base, false},
    {"PROGRAM_DIR", append_program_dir, false},
    {"PID", append_pid, false},
    {"HOME", append_home, true},
    {"CACHE_DIR", append_cache_dir, true},
    {"RANDOM", append_random, false},
    {"TIME_US", append_time_us, false},
    {"TIME", append_time, false},
};

/// Appends the value of the placeholder name. Returns false for a name not in the table
/// or a value that cannot be had.
static bool append_placeholder(char* out, const char* name, size_t size) {
    for (const Placeholder& placeholder : PLACEHOLDERS) {
        // The launcher never changes the locale, so this compares ASCII letters only.
        if (strcasecmp(name, placeholder.name) != 0)
            continue;
        if (!placeholder.append(out, size))
            return false;
        if (placeholder.directory_valued)
            remove_trailing_slashes(out);
        return true;
    }
    return false;
}

/// Expands template_text behind the text already in out. A nested expansion runs on the
/// same buffer and size, so the budget is always size minus the whole output's length.
static bool expand_at_end(char* out, const char* template_text, size_t size) {
    char name[PLACEHOLDER_NAME_SIZE];
    size_t name_length = 0;
    bool in_name = false;
    size_t length = strlen(out);
    for (const char* p = template_text; *p != '\0'; p++) {
        if (*p == '{') {
            in_name = true;
            name_length = 0;
        } else if (in_name && *p == '}') {
            name[name_length] = '\0';
            in_name = false;
            if (!append_placeholder(out, name, size))
                return false;
            length = strlen(out);
        } else if (in_name) {
            // No name of 1024 bytes or more is known, so one that reaches the limit
            // fails here, before the name buffer could overflow.
            if (name_length + 1 >= PLACEHOLDER_NAME_SIZE)
                return false;
            name[name_length++] = *p;
        } else {
            if (size - length < 2)
                return false;
            out[length++] = *p;
            out[length] = '\0';
        }
    }
    return true;
}

bool expand_path_template(char* out, const char* template_text, size_t size) {
    if (size == 0)
        fail_fast();
    out[0] = '\0';
    overflow_stops = true;
    return expand_at_end(out, template_text, size);
}

bool expand_path_template_if_it_fits(char* out, const char* template_text, size_t size) {
    if (size == 0)
        fail_fast();
    out[0] = '\0';
    overflow_stops = false;
    bool expanded = expand_at_end(out, template_text, size);
    overflow_stops = true;
    return expanded;
}
