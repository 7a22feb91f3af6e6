// clean_text.cc -- UTF-8 and control-character checks of text others can write.
#include "agent/files/clean_text.h"

namespace vostrel::agent {

// Decides character by character whether bytes are clean text, and builds one check and two
// rewriters on that decision. cleanCharLength takes an index that must lie inside the text and
// answers the byte count of one character, or 0 for a refusal. The other functions walk the text
// by that count; on 0, isCleanText gives up, while the rewriters handle one byte and go on.
std::size_t cleanCharLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x20 || lead == 0x7f) return 0;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  char32_t code = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or beyond U+10FFFF
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
    code = (code << 6) | (next & 0x3f);
  }
  // The lead byte alone does not rule out overlong forms: e0 80 80 decodes to 0, below the 0x800
  // that needs three bytes.
  const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  if (code <= 0x9f) return 0;  // C1 controls
  return length;
}

bool isCleanText(std::string_view text, std::size_t maxBytes) {
  if (text.size() > maxBytes) return false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = cleanCharLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string escapeForTerminal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = cleanCharLength(text, at);
    if (length == 0) {
      const auto byte = static_cast<unsigned char>(text[at]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
      // Only one byte is consumed, so a valid character right after a bad byte is still
      // recognised.
      ++at;
    } else if (text[at] == '\\') {
      // Doubled so that a literal backslash in the text cannot be mistaken for an escape written
      // above.
      out += "\\\\";
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string replaceUnclean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = cleanCharLength(text, at);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace vostrel::agent
