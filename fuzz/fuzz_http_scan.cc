// fuzz_http_scan.cc -- both head scanners over arbitrary bytes: no read past
// the given count, entries always inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/reference/http_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy: the sanitizer traps any read past `size`.
  std::vector<char> bytes(data, data + size);
  const char* text = bytes.empty() ? "" : bytes.data();
  const int count = static_cast<int>(size);

  vostrel::HeaderEntry entries[vostrel::kHeaderEntries];
  vostrel::parseHttpHeader(text, count, entries);
  for (const vostrel::HeaderEntry& entry : entries) {
    if (entry.start == nullptr) {
      if (entry.length != 0) std::abort();
      continue;
    }
    if (entry.start < text || entry.length < 0 || entry.start + entry.length > text + size) {
      std::abort();
    }
    if (entry.length > 0 && std::memchr(entry.start, '\0', entry.length) != nullptr) std::abort();
  }

  int32_t status = -1;
  int32_t voStatus = -1;
  vostrel::parseHttpWriteHeader(text, count, &status, &voStatus);
  if (status < 0 || voStatus < 0) std::abort();
  return 0;
}
