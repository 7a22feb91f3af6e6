// short_copy_test.cc -- the short copies move exactly their bytes: every length they take, the
// source ending at an inaccessible page (a read past it faults), the target between sentinels.
#include "common/counting/short_copy.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "tests/common/guarded_buffer.h"

namespace vostrel {
namespace {

constexpr unsigned char kSentinel = 0xA5;
constexpr int kRoom = 32;  // sentinel bytes on each side of the target

TEST(ShortCopy, CopiesEveryLengthExactlyAndNothingAround) {
  vostrel::testing::GuardedBuffer source(128);
  for (int length = 0; length <= 128; ++length) {
    std::array<char, 128> text{};
    for (int i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 7 + length) % 26);
    const char* from = source.place(text.data(), static_cast<size_t>(length));
    for (int shift = 0; shift < 16; shift += 5) {  // targets at several alignments
      std::array<unsigned char, kRoom + 128 + kRoom + 16> target;
      target.fill(kSentinel);
      char* to = reinterpret_cast<char*>(target.data() + kRoom + shift);
      short_copy::copyShort(to, from, length);
      ASSERT_EQ(std::memcmp(to, text.data(), static_cast<size_t>(length)), 0)
          << "length " << length << " shift " << shift;
      for (size_t i = 0; i < target.size(); ++i) {
        const bool copied = i >= static_cast<size_t>(kRoom + shift) &&
                            i < static_cast<size_t>(kRoom + shift + length);
        if (!copied) {
          ASSERT_EQ(target[i], kSentinel)
              << "byte " << i << " written, length " << length << " shift " << shift;
        }
      }
    }
  }
}

TEST(ShortCopy, ZeroesExactlyTheBytesAsked) {
  std::array<unsigned char, kRoom + 96 + kRoom> target;
  target.fill(kSentinel);
  short_copy::zeroShort<96>(reinterpret_cast<char*>(target.data() + kRoom));
  for (size_t i = 0; i < target.size(); ++i) {
    const bool zeroed = i >= kRoom && i < kRoom + 96;
    ASSERT_EQ(target[i], zeroed ? 0 : kSentinel) << "byte " << i;
  }
  target.fill(kSentinel);
  short_copy::zero16(reinterpret_cast<char*>(target.data() + kRoom + 3));
  for (size_t i = 0; i < target.size(); ++i) {
    const bool zeroed = i >= kRoom + 3 && i < kRoom + 3 + 16;
    ASSERT_EQ(target[i], zeroed ? 0 : kSentinel) << "byte " << i;
  }
}

}  // namespace
}  // namespace vostrel
