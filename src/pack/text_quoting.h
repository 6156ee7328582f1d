#pragma once

// Names as people read them: a file name may hold any byte but '/' and NUL, so before
// one reaches a terminal or a message it is quoted the way ls quotes names for a
// terminal, which keeps it on one line and its control characters inert.

#include <stddef.h>
#include <stdint.h>

#include <string>

/// Returns the length of the valid UTF-8 sequence at text[i] (1 for ASCII) and puts its
/// code point in code; returns 0 when the bytes there are not valid UTF-8 (a stray
/// continuation byte, an overlong form, a surrogate, past U+10FFFF or cut short).
size_t utf8_sequence(const std::string& text, size_t i, uint32_t& code);

/// True for a code point that a terminal shows as a character: not a C0 or C1 control
/// or DEL, nor a line or paragraph separator.
bool is_printable(uint32_t code);

/// Returns text as a shell word that a terminal shows safely, the way ls quotes a file
/// name for a terminal ("shell-escape"): as it is when it holds nothing special to a
/// shell; else in double quotes when it only holds a single quote, spaces and harmless
/// characters besides; else in single quotes, with a single quote as '\'' and each run
/// of control characters, bytes that are not UTF-8 and C1 controls as $'...' escapes
/// (\n, \t, ... or three-digit octal per byte). always quotes a text that needs none too.
std::string quote_name(const std::string& text, bool always = false);
