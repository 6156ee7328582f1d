#include "pack/text_quoting.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

size_t utf8_sequence(const std::string& text, size_t i, uint32_t& code) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - i < length)
        return 0;
    for (size_t k = 1; k < length; k++) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3F);
    }
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF)
        return 0;
    return length;
}

bool is_printable(uint32_t code) {
    return (code >= 0x20 && code < 0x7F) || (code >= 0xA0 && code != 0x2028 && code != 0x2029);
}

namespace {

// Splits text into runs for quoting: each step is a printable character (one byte or a
// whole UTF-8 sequence), or a single byte that is not.
struct Character {
    size_t length;
    bool printable;
};

Character character_at(const std::string& text, size_t i) {
    uint32_t code = 0;
    size_t length = utf8_sequence(text, i, code);
    if (length == 0)
        return {1, false};
    return {length, is_printable(code)};
}

// The characters that a shell reads as something else, wherever they stand; '#' and '~'
// are special only at the start of a word.
bool is_shell_special(char c, size_t i) {
    return strchr(" !\"$&'()*;<=>?[\\^`|", c) != nullptr || ((c == '#' || c == '~') && i == 0);
}

// The characters that stand the same inside double quotes as in the name: a name that
// needs quoting for a single quote alone and holds only these is given in double quotes.
bool reads_alike_in_double_quotes(const std::string& text, size_t i, size_t length) {
    if (length > 1)
        return true;
    char c = text[i];
    return isalnum(static_cast<unsigned char>(c)) || strchr(" '%+,-./:@]_", c) != nullptr ||
           ((c == '#' || c == '~') && i == 0);
}

std::string octal_escape(unsigned char byte) {
    switch (byte) {
    case '\a':
        return "\\a";
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\v':
        return "\\v";
    case '\f':
        return "\\f";
    case '\r':
        return "\\r";
    default:
        char text[8];
        snprintf(text, sizeof text, "\\%03o", byte);
        return text;
    }
}

} // namespace

std::string quote_name(const std::string& text, bool always) {
    bool needs_quotes = always || text.empty();
    bool has_single_quote = false;
    bool double_quotes_do = true;
    for (size_t i = 0; i < text.size();) {
        Character c = character_at(text, i);
        if (!c.printable || (c.length == 1 && is_shell_special(text[i], i)))
            needs_quotes = true;
        has_single_quote = has_single_quote || text[i] == '\'';
        double_quotes_do =
            double_quotes_do && c.printable && reads_alike_in_double_quotes(text, i, c.length);
        i += c.length;
    }
    if (!needs_quotes)
        return text;
    if (has_single_quote && double_quotes_do)
        return "\"" + text + "\"";
    std::string out = "'";
    bool in_escape = false;
    for (size_t i = 0; i < text.size();) {
        Character c = character_at(text, i);
        if (!c.printable) {
            // A run of such bytes shares one $'...', between two single-quoted parts.
            if (!in_escape)
                out += "'$'";
            in_escape = true;
            out += octal_escape(static_cast<unsigned char>(text[i]));
            i++;
            continue;
        }
        if (in_escape)
            out += "''";
        in_escape = false;
        if (text[i] == '\'')
            out += "'\\''";
        else
            out.append(text, i, c.length);
        i += c.length;
    }
    // This closes the single-quoted part, or the $'...' of an escape at the end.
    out += "'";
    return out;
}
