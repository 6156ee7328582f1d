#pragma once

// Test doubles for the clock and /dev/urandom. The test executables are linked with
// --wrap for gettimeofday, open, read and close, so the runtime's own calls reach the
// functions in system_fakes.cpp; they forward to the real ones unless a fake is on.

#include <sys/types.h>

#include <array>
#include <cstddef>

namespace system_fakes {

/// Makes every gettimeofday reading return seconds and microseconds, the microseconds
/// advancing by step after each reading.
void use_fake_clock(long seconds, long microseconds, long step = 0);

/// Makes an open of /dev/urandom succeed (on /dev/null) and its reads copy all of bytes
/// into the buffer and return read_result (-1 with errno EIO).
void use_fake_device(const std::array<unsigned char, 8>& bytes, ssize_t read_result);

/// Makes an open of /dev/urandom fail with ENOENT.
void use_missing_device();

/// Back to the real clock and device, all counters at 0.
void reset();

/// Calls since the last reset.
int clock_readings();
int device_opens();
int device_reads();
int device_closes();

/// The count asked for by the last read of /dev/urandom.
std::size_t last_device_read_request();

} // namespace system_fakes
