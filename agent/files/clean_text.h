// clean_text.h -- text read from files and segments that others can write, checked before it
// reaches JSON, /metrics or a terminal.
//
// Clean text is valid UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF) without
// control characters (C0, DEL, C1). What is not clean is refused where it is read; the
// outputs escape or replace it as well, so that a slip costs one value, never a page.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vostrel::agent {

// True when `text` is clean and at most `maxBytes` long.
bool isCleanText(std::string_view text, std::size_t maxBytes = 4096);

// The length of the valid UTF-8 sequence of a character that is not a control one at
// `text[at]`; 0 when the bytes there are no such thing.
std::size_t cleanCharLength(std::string_view text, std::size_t at);

// `text` with every byte that is not part of clean text written as "\xHH" (and "\" as "\\"),
// for a terminal or a log line.
std::string escapeForTerminal(std::string_view text);

// `text` with every byte that is not part of clean text replaced by U+FFFD, for outputs whose
// format demands UTF-8 (JSON, Prometheus label values).
std::string replaceUnclean(std::string_view text);

}  // namespace vostrel::agent
