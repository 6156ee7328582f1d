#pragma once

#include <string.h>
#include <sys/mman.h>

#include <cstddef>

#include <gtest/gtest.h>

// Memory shared with a death-test child made by fork: whatever the child wrote before
// it stopped can be read by the test afterwards. Needs the "fast" death-test style,
// which forks without re-running the test binary.
class SharedBuffer {
  public:
    explicit SharedBuffer(std::size_t size) : size_(size) {
        void* memory =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            ADD_FAILURE() << "mmap of a shared buffer failed";
            memory = nullptr;
        }
        data_ = static_cast<char*>(memory);
    }
    ~SharedBuffer() {
        if (data_ != nullptr)
            munmap(data_, size_);
    }
    SharedBuffer(const SharedBuffer&) = delete;
    SharedBuffer& operator=(const SharedBuffer&) = delete;

    // Fills the whole buffer with filler, then puts text with its NUL at the start.
    void reset(const char* text, char filler = 'X') {
        memset(data_, filler, size_);
        memcpy(data_, text, strlen(text) + 1);
    }
    char* data() const {
        return data_;
    }
    std::size_t size() const {
        return size_;
    }

  private:
    std::size_t size_;
    char* data_;
};
