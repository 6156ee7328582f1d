/*
 * Stands between the program under test and four system calls: a call arrives at a __wrap_
 * function, is counted if it concerns the clock or the random device, and is then answered from a
 * single shared state or passed to its __real_ counterpart. The device is recognised by path when
 * opened and by descriptor afterwards, so reads and closes of other files pass through uncounted.
 * Tests set the state before the call they examine and read the counters after it.
 */
#include "paths/system_fakes.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

extern "C" {
// With --wrap the linker binds these __real_ names to the original functions. Calling plain open
// or read here would lead back into the wrappers.
int __real_gettimeofday(struct timeval* tv, void* tz);
int __real_open(const char* path, int flags, ...);
ssize_t __real_read(int descriptor, void* buffer, size_t count);
int __real_close(int descriptor);
}

namespace {

enum class Device { Real, Fake, Missing };

struct State {
    bool fake_clock = false;
    long seconds = 0;
    long microseconds = 0;
    long step = 0;
    Device device = Device::Real;
    std::array<unsigned char, 8> bytes{};
    ssize_t read_result = 0;
    // The descriptor of the device while it is open, or -1. Just one is remembered, so a second
    // open of the device takes the place of the first.
    int device_descriptor = -1;
    int clock_readings = 0;
    int device_opens = 0;
    int device_reads = 0;
    int device_closes = 0;
    size_t last_read_request = 0;
};

State state;

} // namespace

namespace system_fakes {

void use_fake_clock(long seconds, long microseconds, long step) {
    state.fake_clock = true;
    state.seconds = seconds;
    state.microseconds = microseconds;
    state.step = step;
}

void use_fake_device(const std::array<unsigned char, 8>& bytes, ssize_t read_result) {
    state.device = Device::Fake;
    state.bytes = bytes;
    state.read_result = read_result;
}

void use_missing_device() {
    state.device = Device::Missing;
}

void reset() {
    // This also forgets an open device descriptor; later reads on it count as those of an ordinary
    // file.
    state = State{};
}

int clock_readings() {
    return state.clock_readings;
}

int device_opens() {
    return state.device_opens;
}

int device_reads() {
    return state.device_reads;
}

int device_closes() {
    return state.device_closes;
}

size_t last_device_read_request() {
    return state.last_read_request;
}

} // namespace system_fakes

extern "C" int __wrap_gettimeofday(struct timeval* tv, void* tz) {
    state.clock_readings++;
    if (!state.fake_clock)
        return __real_gettimeofday(tv, tz);
    tv->tv_sec = state.seconds;
    tv->tv_usec = state.microseconds;
    // The step is added after the reading, so the first one returns the start value: 5 with step 2
    // gives 5, 7, 9.
    state.microseconds += state.step;
    return 0;
}

extern "C" int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    // A mode argument exists only with these flags, and fetching an absent one is undefined.
    // O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask is compared.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (strcmp(path, "/dev/urandom") != 0)
        return __real_open(path, flags, mode);
    state.device_opens++;
    if (state.device == Device::Missing) {
        errno = ENOENT;
        return -1;
    }
    // Opening /dev/null yields a real descriptor that no other open file has and that can be
    // closed normally.
    const char* opened = state.device == Device::Fake ? "/dev/null" : path;
    state.device_descriptor = __real_open(opened, flags, mode);
    return state.device_descriptor;
}

extern "C" ssize_t __wrap_read(int descriptor, void* buffer, size_t count) {
    // The test for a negative number keeps a read on -1 from matching the -1 that means no open
    // device.
    if (descriptor < 0 || descriptor != state.device_descriptor)
        return __real_read(descriptor, buffer, count);
    state.device_reads++;
    state.last_read_request = count;
    if (state.device != Device::Fake)
        return __real_read(descriptor, buffer, count);
    // All bytes land in the buffer whatever the result says, so a caller that uses
    // the bytes of a failed or short read shows it.
    memcpy(buffer, state.bytes.data(), std::min(count, state.bytes.size()));
    if (state.read_result < 0)
        errno = EIO;
    return state.read_result;
}

extern "C" int __wrap_close(int descriptor) {
    if (descriptor >= 0 && descriptor == state.device_descriptor) {
        state.device_closes++;
        // The system may hand the same number to the next file opened, whose reads must not be
        // taken for the device's.
        state.device_descriptor = -1;
    }
    return __real_close(descriptor);
}
