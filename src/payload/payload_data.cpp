#include "payload/payload_data.h"

#include "payload/blob_format.h"

#include <link.h>
#include <sys/auxv.h>

// The stub carries an empty blob of its own, alone in the payload section, which the
// stub's link places in a page of its own in a read-only segment behind all others.
// onefile packs a launcher by appending a blob to a copy of the stub and pointing that
// segment at it: the segment then starts at the blob's offset in the file, within the
// page that holds the anchor, since a segment's address and file offset agree modulo
// its alignment. So the blob is found from the program headers that the system loaded
// the launcher by, and its end is the segment's end.
extern "C" __attribute__((section(".onefile_payload"), used))
const unsigned char onefile_payload_anchor[] = EMPTY_BLOB_BYTES;

static const unsigned char* blob_begin;
static const unsigned char* blob_end;

static void find_payload_segment() {
    if (blob_begin != nullptr)
        return;
    blob_begin = onefile_payload_anchor;
    blob_end = onefile_payload_anchor + sizeof onefile_payload_anchor;
    const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
    size_t count = getauxval(AT_PHNUM);
    uintptr_t anchor = reinterpret_cast<uintptr_t>(onefile_payload_anchor);
    for (size_t i = 0; headers != nullptr && i < count; i++) {
        const ElfW(Phdr)& header = headers[i];
        // Every other segment ends below the anchor's page.
        uintptr_t page = anchor & ~(header.p_align - 1);
        if (header.p_type == PT_LOAD && header.p_vaddr >= page &&
            header.p_vaddr - page < header.p_align) {
            blob_begin = reinterpret_cast<const unsigned char*>(header.p_vaddr);
            blob_end = blob_begin + header.p_filesz;
            return;
        }
    }
}

const unsigned char* payload_begin() {
    find_payload_segment();
    return blob_begin;
}

const unsigned char* payload_end() {
    find_payload_segment();
    return blob_end;
}
