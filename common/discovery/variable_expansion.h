// variable_expansion.h -- ${NAME} in a configuration line replaced by its value, as Apache
// does: a name the lookup does not know is kept as written.
#pragma once

#include <cstddef>
#include <cstring>

#include "common/discovery/line_reader.h"

namespace vostrel {

// Writes `text` with every ${NAME} replaced by lookup(NAME) (a `const char*`, null when
// unknown) into `out` of `size` bytes; false when the result does not fit.
template <typename Lookup>
bool expandVariables(const char* text, char* out, int size, Lookup lookup) {
  int used = 0;
  auto put = [&](const char* piece, size_t length) {
    if (used + static_cast<int>(length) >= size) return false;
    std::memcpy(out + used, piece, length);
    used += static_cast<int>(length);
    return true;
  };
  while (*text != '\0') {
    const char* close = text[0] == '$' && text[1] == '{' ? std::strchr(text + 2, '}') : nullptr;
    if (close == nullptr) {
      if (!put(text, 1)) return false;
      ++text;
      continue;
    }
    char name[kLineBufferSize];
    size_t length = static_cast<size_t>(close - text - 2);
    if (length >= sizeof name) length = sizeof name - 1;
    std::memcpy(name, text + 2, length);
    name[length] = '\0';
    const char* value = lookup(name);
    bool fits = value != nullptr ? put(value, std::strlen(value))
                                 : put(text, static_cast<size_t>(close - text + 1));
    if (!fits) return false;
    text = close + 1;
  }
  out[used] = '\0';
  return true;
}

}  // namespace vostrel
