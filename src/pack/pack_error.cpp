#include "pack/pack_error.h"

#include <string.h>

std::string error_text(int error_number) {
    return strerror(error_number);
}
