// line_reader_test.cc -- the text rules the configuration readers share.
#include "common/discovery/line_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace vostrel {
namespace {

// Pins down the small text rules that the configuration readers share: finding a line's first
// word, comparing keywords, parsing numbers, copying a word into a fixed buffer and reading
// overlong lines in pieces. The tests feed literal strings straight to each function and use an
// in-memory stream for the line reader, so they need neither files nor environment.
TEST(LineReaderTest, KeywordSkipsBlanksAndRefusesCommentsAndBlankLines) {
  EXPECT_STREQ(lineKeyword(" \tListen 80\n"), "Listen 80\n");
  EXPECT_EQ(lineKeyword("   \n"), nullptr);
  EXPECT_EQ(lineKeyword(""), nullptr);
  EXPECT_EQ(lineKeyword("  # Listen 80\n"), nullptr);
  EXPECT_STREQ(lineKeyword("Listen#80"), "Listen#80");  // '#' inside a word is no comment
}

TEST(LineReaderTest, WordIsComparesWholeWordsWithoutCase) {
  struct Case {
    const char* text;
    const char* keyword;
    bool expected;
  } cases[] = {
      {"listen 80", "Listen", true},
      {"LISTEN\t80", "Listen", true},
      {"Listen\n", "Listen", true},
      {"Listen", "Listen", true},
      {"Listener 80", "Listen", false},
      {"Liste 80", "Listen", false},
      {"</VirtualHost>", "</VirtualHost", false},
      {"</VirtualHost>", "</VirtualHost>", true},
  };
  // A word ends at a blank, a newline or the end of the text, and both words must end together:
  // "Listener" and "Liste" both fail against "Listen". A '>' does not end a word, so
  // "</VirtualHost>" equals the keyword only when that includes the '>'.
  for (const Case& c : cases) EXPECT_EQ(wordIs(c.text, c.keyword), c.expected) << c.text;
}

TEST(LineReaderTest, NumbersAreTheRunOfLeadingDigits) {
  EXPECT_EQ(digitRun("8080>"), 8080);
  EXPECT_EQ(digitRun("x80"), 0);
  EXPECT_EQ(digitRun("-5"), 0);
  EXPECT_EQ(digitRun(""), 0);
  EXPECT_EQ(digitRun("99999999999999999999"), INT32_MAX);  // saturates, no overflow
  EXPECT_EQ(toInt("  -1\n"), -1);
  EXPECT_EQ(toInt("+443"), 443);
  EXPECT_EQ(toInt("abc"), 0);
  // Saturation is symmetric: the lower limit is -INT32_MAX, one above INT32_MIN.
  EXPECT_EQ(toInt("-99999999999999999999"), -INT32_MAX);
}

TEST(LineReaderTest, CopyWordStopsAtBlanksOrStopCharactersAndCutsToTheBuffer) {
  char out[8];
  // The result is the word's length in the source, 8, although the 8-byte buffer holds 7
  // characters and the terminator. A caller can thus step past the whole word even when it was
  // cut.
  EXPECT_EQ(copyWord("10.0.0.1>", ">", out, sizeof out), 8);
  EXPECT_STREQ(out, "10.0.0.");  // cut, still terminated
  EXPECT_EQ(copyWord("ab cd", "", out, sizeof out), 2);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(copyWord("\n", "", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

TEST(LineReaderTest, ALongLineIsReadAsSeveralPieces) {
  std::string text = std::string(1500, 'x') + "\nnext\n";
  // The stream reads from the string's own storage, so text must stay alive and unchanged until
  // fclose.
  FILE* stream = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(stream, nullptr);
  char buffer[kLineBufferSize];
  ASSERT_TRUE(readConfigLine(stream, buffer, kLineReadSize));
  // The 1500 characters arrive as 1023 and then 477 plus the newline. A missing newline at the end
  // of a piece shows that the line continues in the next read.
  EXPECT_EQ(std::string(buffer).size(), 1023u);
  ASSERT_TRUE(readConfigLine(stream, buffer, kBlockLineReadSize));
  EXPECT_EQ(std::string(buffer), std::string(477, 'x') + "\n");
  ASSERT_TRUE(readConfigLine(stream, buffer, kLineReadSize));
  EXPECT_STREQ(buffer, "next\n");
  EXPECT_FALSE(readConfigLine(stream, buffer, kLineReadSize));
  std::fclose(stream);
}

}  // namespace
}  // namespace vostrel
