// pattern.cc -- URL patterns to and from sections of the configuration block.
#include "agent/config/pattern.h"

#include <cstring>
#include <vector>

namespace vostrel::agent {

std::string patternToSection(std::string_view pattern, SectionInfo& out) {
  // The zeroing also ends the pieces: the memcpy below copies no NUL, and sectionToPattern reads
  // each piece up to one.
  std::memset(&out, 0, sizeof out);
  if (pattern.empty()) return "empty pattern";
  for (char c : pattern) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "pattern \"" + std::string(pattern) + "\" holds a control character";
    }
  }
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // After a trailing star start equals size(), and one more pass finds an empty piece, which is
  // dropped. The last pass sets start to size() + 1, which ends the loop.
  while (start <= pattern.size()) {
    std::size_t star = pattern.find('*', start);
    if (star == std::string_view::npos) star = pattern.size();
    if (star > start) pieces.push_back(pattern.substr(start, star - start));
    start = star + 1;
  }
  if (pieces.size() > static_cast<std::size_t>(kMaxPieces)) {
    return "pattern \"" + std::string(pattern) + "\" has " + std::to_string(pieces.size()) +
           " pieces between its wildcards (at most " + std::to_string(kMaxPieces) + ")";
  }
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    // One byte of kPieceSize stays free for the closing NUL.
    if (pieces[k].size() > static_cast<std::size_t>(kPieceSize - 1)) {
      return "piece \"" + std::string(pieces[k]) + "\" of pattern \"" + std::string(pattern) +
             "\" has " + std::to_string(pieces[k].size()) + " characters (at most " +
             std::to_string(kPieceSize - 1) + ")";
    }
    std::memcpy(out.pieces[k], pieces[k].data(), pieces[k].size());
    out.pieceLengths[k] = static_cast<int32_t>(pieces[k].size());
  }
  out.numPieces = static_cast<int32_t>(pieces.size());
  out.leadingWildcard = pattern.front() == '*' ? 1 : 0;
  out.trailingWildcard = pattern.back() == '*' ? 1 : 0;
  return {};
}

std::string sectionToPattern(const SectionInfo& section) {
  std::string text = section.leadingWildcard ? "*" : "";
  // Clamping a count outside 0 to kMaxPieces keeps the loop inside the pieces array.
  int pieces = section.numPieces < 0 ? 0 : section.numPieces;
  if (pieces > kMaxPieces) pieces = kMaxPieces;
  for (int k = 0; k < pieces; ++k) {
    if (k > 0) text += '*';
    text.append(section.pieces[k], strnlen(section.pieces[k], kPieceSize));
  }
  // A lone "*" has no pieces and both flags set; without this test it would come back as "**".
  if (section.trailingWildcard && !(pieces == 0 && section.leadingWildcard)) text += '*';
  return text;
}

}  // namespace vostrel::agent
