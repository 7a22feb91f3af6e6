// line_reader.h -- the small text rules every configuration reader shares:
// bounded line reads, blank skipping, whole-word keywords, digit runs.
//
// All functions are pure or touch only the stream and buffers they are given;
// none allocates.
#pragma once

#include <cstdint>
#include <cstdio>

namespace vostrel {

// fgets sizes: the main readers take at most 1,023 characters per read (a
// 1,024-byte buffer), the virtual-host and section readers one fewer. A longer
// line is handled as several lines.
inline constexpr int kLineBufferSize = 1024;
inline constexpr int kLineReadSize = 1024;
inline constexpr int kBlockLineReadSize = 1023;

// Reads the next piece of a line into `buffer` (fgets semantics); false at
// the end of the file or on a read error.
bool readConfigLine(FILE* stream, char* buffer, int readSize);

// Opens a configuration file read-only with close-on-exec; null on failure.
FILE* openConfigFile(const char* path);

// Where openConfigFile takes its streams from instead of the file system
// (null: the file system). For the fuzzer, which hands the readers its input
// from memory rather than writing files for every run. Set it before any
// reader runs; not synchronised.
using ConfigFileOpener = FILE* (*)(const char* path);
void setConfigFileOpenerForTests(ConfigFileOpener opener);

inline bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// First character that is not white space.
const char* skipBlanks(const char* text);

// Start of the keyword of a configuration line, or null when the line is
// blank or a comment ('#' as the first non-blank character).
const char* lineKeyword(const char* line);

// True when the word at `text` (up to white space or the end) equals
// `keyword` without regard to case.
bool wordIs(const char* text, const char* keyword);

// The text after the word at `text` and the white space that follows it.
const char* afterWord(const char* text);

// Copies the word at `text` (up to white space, the end, or any character of
// `stops`) into `out` (size bytes, always terminated; a longer word is cut).
// Returns the word's full length.
int copyWord(const char* text, const char* stops, char* out, int size);

// Value of the run of decimal digits at `text` (0 when there is none);
// saturates at INT32_MAX instead of overflowing.
int32_t digitRun(const char* text);

// atoi: optional white space and sign, then digits; saturates instead of
// overflowing.
int32_t toInt(const char* text);

// Case-insensitive equality of whole strings.
bool sameText(const char* a, const char* b);

// Drops a trailing line feed (and carriage return) in place.
void chopLineEnd(char* line);

}  // namespace vostrel
