#pragma once

/// Writes "label: <system text for error_number>\n" to standard error in one write.
/// The caller takes errno before any other call can change it. A failed write is
/// ignored.
void report_errno(const char* label, int error_number);
