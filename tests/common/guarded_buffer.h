// guarded_buffer.h -- test memory whose last byte is followed by an
// inaccessible page, so any read past the end faults at once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace vostrel::testing {

class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t size) : size_(size) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    dataPages_ = (size + page - 1) / page * page;
    if (dataPages_ == 0) dataPages_ = page;
    total_ = dataPages_ + page;
    void* memory =
        mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    base_ = static_cast<unsigned char*>(memory);
    if (mprotect(base_ + dataPages_, page, PROT_NONE) != 0) std::abort();
  }
  ~GuardedBuffer() { munmap(base_, total_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  // The usable bytes: exactly `size`, ending at the guard page.
  unsigned char* data() { return base_ + dataPages_ - size_; }
  std::size_t size() const { return size_; }

  // Copies `bytes` so that they end at the guard page; returns their start.
  const char* place(const void* bytes, std::size_t length) {
    char* start = reinterpret_cast<char*>(base_ + dataPages_ - length);
    std::memcpy(start, bytes, length);
    return start;
  }

 private:
  std::size_t size_;
  std::size_t dataPages_ = 0;
  std::size_t total_ = 0;
  unsigned char* base_ = nullptr;
};

}  // namespace vostrel::testing
