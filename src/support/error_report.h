#pragma once

/// Writes "label: <system text for error_number>\n" to standard error in one write.
/// The caller takes errno before any other call can change it. A failed write is
/// ignored.
void report_errno(const char* label, int error_number);

/// Writes the count texts one after the other to the descriptor fd in one write, so a
/// message is never interleaved with another process's output. A failed write is
/// ignored; more than 8 texts are a fail-fast stop.
void write_texts(int fd, const char* const* texts, int count);

/// Writes "Error, couldn't allocate memory.\n" to standard output, the stream that
/// message has always gone to.
void report_out_of_memory();
