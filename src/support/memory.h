#pragma once

// Memory that the launcher maps for itself, and the pages it gives back.

#include <stddef.h>

/// Returns size bytes of fresh zeroed memory, private to the process; null when the
/// system has none to give. Prints nothing.
void* map_memory(size_t size);

/// Tells the system that the whole pages within [begin, end) are no longer needed, so
/// they leave the process's resident memory; a private mapping of a file reads them back
/// from the file if they are touched again. Pages only partly within are kept.
void release_pages(const void* begin, const void* end);
