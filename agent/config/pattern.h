// pattern.h -- a URL pattern with '*' wildcards as one SectionInfo.
#pragma once

#include <string>
#include <string_view>

#include "common/layout/records.h"

namespace vostrel::agent {

// Splits `pattern` at its stars into the literal pieces between them (runs of
// stars count as one wildcard; empty pieces are dropped), with the leading and
// trailing wildcard flags and the pieces' lengths. Answers an empty string on
// success, otherwise what is wrong (too many pieces, a piece too long, an
// empty pattern); `out` is then unspecified.
std::string patternToSection(std::string_view pattern, SectionInfo& out);

// The pattern text a section stands for (pieces joined by '*', with the
// wildcards at either end): the inverse of patternToSection.
std::string sectionToPattern(const SectionInfo& section);

}  // namespace vostrel::agent
