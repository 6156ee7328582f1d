#include "pack/pack_error.h"

#include <ctype.h>
#include <string.h>

std::string error_text(int error_number) {
    std::string text = strerror(error_number);
    // The CLI's reasons are lower case; an initial that starts an acronym ("RFS specific
    // error") stays as it is.
    if (text.size() >= 2 && isupper(static_cast<unsigned char>(text[0])) &&
        !isupper(static_cast<unsigned char>(text[1])))
        text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
    return text;
}
