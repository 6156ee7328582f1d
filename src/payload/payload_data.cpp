#include "payload/blob_reader.h"

// Both symbols are defined by the object that onefile generates around the blob:
// the blob's bytes in a read-only section, the end symbol right behind them.
extern "C" const unsigned char onefile_payload_data[];
extern "C" const unsigned char onefile_payload_data_end[];

const unsigned char* payload_begin() {
    return onefile_payload_data;
}

const unsigned char* payload_end() {
    return onefile_payload_data_end;
}
