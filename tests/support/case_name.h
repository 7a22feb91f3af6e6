// case_name.h -- names for the cases of parameterised suites, so that a failure's name says
// which case failed instead of printing the case's bytes.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace vostrel::testing {

// A test name from any text: letters and digits are kept, each run of other characters becomes
// one '_' ("11 sites" -> "11_sites"), none at either end; "Empty" when nothing is left.
inline std::string caseName(std::string_view text) {
  std::string name;
  bool gap = false;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      if (gap && !name.empty()) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name.empty() ? "Empty" : name;
}

// A test name that keeps every character of `text`: letters and digits as they are, every other
// character spelled as a word between '_' ("alpha:+80" -> "alpha_Colon_Plus_80"), so that texts
// that differ only in their punctuation get names of their own; "Empty" for "".
inline std::string spelledName(std::string_view text) {
  if (text.empty()) return "Empty";
  std::string name;
  bool word = false;  // the last thing added was a spelled character
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      if (word) name += '_';
      name += c;
      word = false;
      continue;
    }
    std::string spelled;
    switch (c) {
      case ':':
        spelled = "Colon";
        break;
      case '.':
        spelled = "Dot";
        break;
      case '/':
        spelled = "Slash";
        break;
      case '*':
        spelled = "Star";
        break;
      case '+':
        spelled = "Plus";
        break;
      case '-':
        spelled = "Minus";
        break;
      case ' ':
        spelled = "Space";
        break;
      case '\t':
        spelled = "Tab";
        break;
      case '[':
        spelled = "Open";
        break;
      case ']':
        spelled = "Close";
        break;
      case '?':
        spelled = "Query";
        break;
      case '=':
        spelled = "Equals";
        break;
      case ',':
        spelled = "Comma";
        break;
      case '_':
        spelled = "Underscore";
        break;
      case '%':
        spelled = "Percent";
        break;
      case '#':
        spelled = "Hash";
        break;
      case '&':
        spelled = "And";
        break;
      default: {
        static const char kHex[] = "0123456789ABCDEF";
        const auto byte = static_cast<unsigned char>(c);
        spelled = std::string("X") + kHex[byte >> 4] + kHex[byte & 15];
      }
    }
    if (!name.empty()) name += '_';
    name += spelled;
    word = true;
  }
  return name;
}

// A number in a name: "Minus1" for -1, since a sign is no character of a name.
inline std::string numberName(int64_t value) {
  return value < 0 ? "Minus" + std::to_string(-value) : std::to_string(value);
}

// The generator for a suite whose cases carry their own description in `Member`.
template <auto Member>
struct NameFrom {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return caseName(info.param.*Member);
  }
};

}  // namespace vostrel::testing
