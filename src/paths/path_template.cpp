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

// Each append_ function appends one placeholder's value behind the text in out and
// returns false only when the value cannot be had; a value that does not fit is
// append_bounded's fail-fast stop.

static bool append_temp(char* out, size_t size) {
    // An empty TMPDIR counts as unset, as it does for the C library's own temporary
    // files: taken literally it would put the directory below the root.
    const char* value = getenv("TMPDIR");
    append_bounded(out, value != nullptr && value[0] != '\0' ? value : "/tmp", size);
    return true;
}

static bool append_program(char* out, size_t size) {
    append_bounded(out, get_program_path(false), size);
    return true;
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
    append_bounded(out, dirname(scratch), size);
    return true;
}

static bool append_pid(char* out, size_t size) {
    const char* parent = getenv("VORLAN_ONEFILE_PARENT");
    if (parent != nullptr) {
        require_all_digits(parent);
        append_bounded(out, parent, size);
        return true;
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
    append_bounded(out, value, size);
    return true;
}

static bool append_cache_dir(char* out, size_t size) {
    const char* value = getenv("XDG_CACHE_HOME");
    if (value != nullptr && value[0] == '/') {
        append_bounded(out, value, size);
        return true;
    }
    return expand_at_end(out, "{HOME}/.cache", size);
}

static bool append_random(char* out, size_t size) {
    const char* value = getenv("VORLAN_ONEFILE_RANDOM");
    if (value != nullptr) {
        append_bounded(out, value, size);
        return true;
    }
    char token[RANDOM_TOKEN_LENGTH + 1];
    make_random_token(token);
    // Published before it is appended, so a later expansion, here or in the child,
    // names the same directory; a failing setenv only loses that reuse.
    setenv("VORLAN_ONEFILE_RANDOM", token, 1);
    append_bounded(out, token, size);
    return true;
}

static bool append_time_us(char* out, size_t size) {
    const char* value = getenv("VORLAN_ONEFILE_TIME_US");
    if (value != nullptr) {
        append_bounded(out, value, size);
        return true;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    char number[NUMBER_TEXT_SIZE] = "";
    append_decimal_bounded(number, now.tv_usec, 6, sizeof number);
    setenv("VORLAN_ONEFILE_TIME_US", number, 1);
    append_bounded(out, number, size);
    return true;
}

static bool append_time(char* out, size_t size) {
    const char* value = getenv("VORLAN_ONEFILE_START");
    if (value != nullptr) {
        append_bounded(out, value, size);
        return true;
    }
    // A reading of its own: TIME and TIME_US need not come from the same moment.
    struct timeval now;
    gettimeofday(&now, nullptr);
    char text[TIME_TEXT_SIZE] = "";
    append_decimal_bounded(text, now.tv_sec, 1, sizeof text);
    append_char_bounded(text, '_', sizeof text);
    append_decimal_bounded(text, now.tv_usec, 1, sizeof text);
    setenv("VORLAN_ONEFILE_START", text, 1);
    append_bounded(out, text, size);
    return true;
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
/// same buffer and size, so the budget is always size minus the whole output's length;
/// a value that does not fit it is append_bounded's fail-fast stop.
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
    return expand_at_end(out, template_text, size);
}
