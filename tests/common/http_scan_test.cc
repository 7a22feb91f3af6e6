// http_scan_test.cc -- request and response head scanners, case by case.
#include "common/reference/http_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/common/guarded_buffer.h"

namespace vostrel {
namespace {

std::string entryText(const HeaderEntry& entry) {
  return entry.start == nullptr ? std::string("<none>")
                                : std::string(entry.start, static_cast<size_t>(entry.length));
}

// A literal with its embedded NUL bytes kept.
template <size_t N>
std::string withNul(const char (&literal)[N]) {
  // N counts the literal's closing NUL, so N - 1 keeps the embedded ones and drops the terminator.
  // Building the string from the bare pointer would stop at the first NUL, and the text after it
  // would never reach the scanner.
  return std::string(literal, N - 1);
}

struct RequestCase {
  const char* name;
  std::string text;
  const char* url;   // "<none>" when not found
  const char* host;  // "<none>" when not found
};

class RequestScan : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestScan, FindsUrlAndHost) {
  const RequestCase& c = GetParam();
  // The text ends at the guard page: a read past `count` would fault.
  testing::GuardedBuffer buffer(c.text.size() + 1);
  // The copy has no terminator of its own, so the scanner must stop by the count it is given. The
  // buffer is asked for one byte more than the text, which keeps the size above 0 for the Empty
  // case.
  const char* text = buffer.place(c.text.data(), c.text.size());
  HeaderEntry entries[kHeaderEntries];
  for (HeaderEntry& e : entries) e = HeaderEntry{text, 99};
  parseHttpHeader(text, static_cast<int>(c.text.size()), entries);
  EXPECT_EQ(entryText(entries[kUrlEntry]), c.url);
  EXPECT_EQ(entryText(entries[kHostEntry]), c.host);
  // Starting at 2 relies on the URL and Host entries having indexes 0 and 1. The rest must come
  // back cleared, whatever the text was.
  for (int i = 2; i < kHeaderEntries; ++i) {
    EXPECT_EQ(entries[i].start, nullptr);
    EXPECT_EQ(entries[i].length, 0);
  }
}

const std::string kHead = "GET /a/b.html?x=1 HTTP/1.0\r\nHost: www:8080\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestScan,
    ::testing::Values(
        RequestCase{"Plain", kHead, "/a/b.html?x=1", "www:8080"},
        RequestCase{"LeadingBlanks", "  " + kHead, "/a/b.html?x=1", "www:8080"},
        RequestCase{"Post", "POST /form HTTP/1.1\r\nAccept: */*\r\nHost: h\r\n\r\n", "/form", "h"},
        RequestCase{"Put", "PUT /p HTTP/1.1\r\nHost: h\r\n\r\n", "/p", "h"},
        RequestCase{"Head", "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n", "/h", "h"},
        RequestCase{"Trace", "TRACE /t HTTP/1.1\r\n", "/t", "<none>"},
        RequestCase{"Delete", "DELETE /d HTTP/1.1\r\n", "/d", "<none>"},
        RequestCase{"Options", "OPTIONS * HTTP/1.1\r\n", "*", "<none>"},
        // Any method token: what the server answers (or refuses) is a request of its site.
        RequestCase{"Connect", "CONNECT h:443 HTTP/1.1\r\nHost: h\r\n\r\n", "h:443", "h"},
        RequestCase{"LowerCaseMethod", "get / HTTP/1.1\r\nHost: h\r\n\r\n", "/", "h"},
        RequestCase{"Patch", "PATCH /p HTTP/1.1\r\nHost: h\r\n\r\n", "/p", "h"},
        RequestCase{"Propfind", "PROPFIND /dav/ HTTP/1.1\r\nDepth: 1\r\nHost: h\r\n\r\n", "/dav/",
                    "h"},
        RequestCase{"Mkcol", "MKCOL /dav/n/ HTTP/1.1\r\nHost: h\r\n", "/dav/n/", "h"},
        RequestCase{"Unlock", "UNLOCK /dav/f HTTP/1.1\r\nHost: h\r\n", "/dav/f", "h"},
        RequestCase{"VersionControl", "VERSION-CONTROL /v HTTP/1.1\r\nHost: h\r\n", "/v", "h"},
        RequestCase{"TokenPunctuation", "X!#$%&'*+-.^_`|~9 /t HTTP/1.1\r\nHost: h\r\n", "/t", "h"},
        RequestCase{"LongerThanAKnownMethod", "GETX /a HTTP/1.1\r\nHost: h\r\n", "/a", "h"},
        RequestCase{"TabAfterMethod", "MOVE\t/m HTTP/1.1\r\nHost: h\r\n", "/m", "h"},
        // A first word that is no token is no request line.
        RequestCase{"SeparatorInMethod", "GE(T / HTTP/1.1\r\nHost: h\r\n", "<none>", "<none>"},
        RequestCase{"ControlInMethod", "GE\x01T / HTTP/1.1\r\nHost: h\r\n", "<none>", "<none>"},
        RequestCase{"SlashFirst", "/index.html HTTP/1.1\r\nHost: h\r\n", "<none>", "<none>"},
        RequestCase{"TlsRecord", std::string("\x16\x03\x01\x02\0\x01\0\x01\xfc", 9), "<none>",
                    "<none>"},
        RequestCase{"LowerCaseHostName", "GET /x HTTP/1.1\r\nhost: h\r\n\r\n", "/x", "<none>"},
        RequestCase{"UpperCaseHostName", "GET /x HTTP/1.1\r\nHOST: h\r\n\r\n", "/x", "<none>"},
        RequestCase{"HostAfterBlankLine", "GET /x HTTP/1.1\r\nA: b\r\n\r\nHost: h\r\n", "/x",
                    "<none>"},
        RequestCase{"BlankLineRightAfterRequestLine", "GET /x HTTP/1.1\r\n\r\nHost: h\r\n", "/x",
                    "<none>"},
        RequestCase{"FirstHostWins", "GET /x HTTP/1.1\r\nHost: one\r\nHost: two\r\n\r\n", "/x",
                    "one"},
        RequestCase{"HostEndsAtControl", std::string("GET /x HTTP/1.1\r\nHost: ab\x01z\r\n"), "/x",
                    "ab"},
        RequestCase{"HostWithTabs", "GET /x HTTP/1.1\r\nHost:\t\tsite:81\r\n", "/x", "site:81"},
        RequestCase{"HighBytesAreOrdinary", "GET /\xc3\xa9 HTTP/1.1\r\nHost: \xc3\xa9t\r\n",
                    "/\xc3\xa9", "\xc3\xa9t"},
        RequestCase{"EndsInsideUrl", "GET /a/b.ht", "/a/b.ht", "<none>"},
        RequestCase{"EndsInsideHost", "GET / HTTP/1.1\r\nHost: www.exa", "/", "www.exa"},
        RequestCase{"EndsAfterMethod", "GET ", "<none>", "<none>"},
        RequestCase{"EndsInsideMethod", "PO", "<none>", "<none>"},
        RequestCase{"HostNameCutByEnd", "GET / HTTP/1.1\r\nHos", "/", "<none>"},
        RequestCase{"EndsAtNul", withNul("GET /a\0b HTTP/1.1\r\nHost: h\r\n"), "/a", "<none>"},
        RequestCase{"Empty", "", "<none>", "<none>"}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// With a null text the call returns without clearing, even though the count says 10. A caller
// therefore keeps its old entries, here the marker and length 7, unlike with an empty text, which
// clears them.
TEST(RequestScanLimits, NoTextLeavesEntriesAlone) {
  HeaderEntry entries[kHeaderEntries];
  const char marker[] = "m";
  for (HeaderEntry& e : entries) e = HeaderEntry{marker, 7};
  parseHttpHeader(nullptr, 10, entries);
  EXPECT_EQ(entries[0].start, marker);
  EXPECT_EQ(entries[4].length, 7);
}

TEST(RequestScanLimits, CountCutsTheText) {
  // The Host header lies beyond the count: it must not be seen.
  const std::string text = kHead;
  // The offset is 28: 26 bytes of request line and its CRLF. The bytes behind it are real and
  // readable, so only the count keeps the scanner from finding the Host.
  const int count = static_cast<int>(text.find("Host"));
  HeaderEntry entries[kHeaderEntries];
  parseHttpHeader(text.c_str(), count, entries);
  EXPECT_EQ(entryText(entries[kUrlEntry]), "/a/b.html?x=1");
  EXPECT_EQ(entries[kHostEntry].start, nullptr);
}

TEST(RequestScanLimits, EveryPrefixStaysInsideItsBytes) {
  const std::string text =
      "  POST /cgi/x?q=1 HTTP/1.1\r\nUser-Agent: t\r\nHost:  site:8080\r\n\r\n";
  // Each length from 0 to the full text is a separate buffer, so the scan is cut once at each
  // byte: in the blanks, the method, the URL, a header name and the Host value.
  for (size_t n = 0; n <= text.size(); ++n) {
    testing::GuardedBuffer buffer(n + 1);
    const char* start = buffer.place(text.data(), n);
    HeaderEntry entries[kHeaderEntries];
    parseHttpHeader(start, static_cast<int>(n), entries);
    for (const HeaderEntry& e : entries) {
      if (e.start == nullptr) continue;
      EXPECT_GE(e.start, start);
      // An entry may end exactly at the cut but not beyond it. With n = 11 the text is "  POST
      // /cgi", and the URL starts at 7, has length 4 and ends at 11.
      EXPECT_LE(e.start + e.length, start + n) << "prefix " << n;
    }
  }
}

struct ResponseCase {
  const char* name;
  std::string text;
  int32_t status;
  int32_t voStatus;
};

class ResponseScan : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseScan, FindsStatusAndVoStatus) {
  const ResponseCase& c = GetParam();
  testing::GuardedBuffer buffer(c.text.size() + 1);
  const char* text = buffer.place(c.text.data(), c.text.size());
  // No case expects a negative number, so an output that was never written fails the comparison.
  int32_t status = -7;
  int32_t voStatus = -7;
  parseHttpWriteHeader(text, static_cast<int>(c.text.size()), &status, &voStatus);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(voStatus, c.voStatus);
}

// For Vo-Status the last header before the blank line wins, the reverse of Host: 500 followed by
// "abc" gives 0, not 500. A missing number also gives 0, a number cut by the end keeps the digits
// read so far ("50" gives 50), and one too large for int32_t stops at 2147483647 instead of
// wrapping.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseScan,
    ::testing::Values(
        ResponseCase{"NotFoundWithVoStatus", "HTTP/1.1 404 Not Found\r\nVo-Status: 503\r\n\r\n",
                     404, 503},
        ResponseCase{"LastVoStatusWinsEvenWithoutDigits",
                     "HTTP/1.1 200 OK\r\nVo-Status: 500\r\nVo-Status: abc\r\n\r\n", 200, 0},
        ResponseCase{"LaterVoStatusWins",
                     "HTTP/1.1 200 OK\r\nVo-Status: 500\r\nX: y\r\nVo-Status: 302\r\n\r\n", 200,
                     302},
        ResponseCase{"VoStatusAfterBlankLine", "HTTP/1.1 200 OK\r\n\r\nVo-Status: 500\r\n", 200, 0},
        ResponseCase{"VoStatusAfterHeadersAndBlankLine",
                     "HTTP/1.1 200 OK\r\nA: b\r\n\r\nVo-Status: 500\r\n", 200, 0},
        ResponseCase{"LowerCaseVoStatusIgnored", "HTTP/1.1 200 OK\r\nvo-status: 500\r\n\r\n", 200,
                     0},
        ResponseCase{"NoDigits", "HTTP/1.1 OK\r\n\r\n", 0, 0},
        ResponseCase{"LeadingWhitespace", " \r\nHTTP/1.0   302 Found\r\n", 302, 0},
        ResponseCase{"EndsInStatus", "HTTP/1.1 50", 50, 0},
        ResponseCase{"EndsInVoStatus", "HTTP/1.1 200 OK\r\nVo-Status:  41", 200, 41},
        ResponseCase{"HugeStatusSaturates", "HTTP/1.1 99999999999999999999 X\r\n", 2147483647, 0},
        ResponseCase{"NulEndsText", withNul("HTTP/1.1 200\0\r\nVo-Status: 500\r\n"), 200, 0},
        ResponseCase{"BodyOnly", "<html>", 0, 0}, ResponseCase{"Empty", "", 0, 0}),
    [](const ::testing::TestParamInfo<ResponseCase>& info) { return info.param.name; });

// Both outputs are required. If either is null the other keeps its old value, although the 17
// bytes hold a complete status line.
TEST(ResponseScanLimits, MissingOutputTouchesNothing) {
  int32_t status = 5;
  parseHttpWriteHeader("HTTP/1.1 200 OK\r\n", 17, &status, nullptr);
  EXPECT_EQ(status, 5);
  int32_t voStatus = 6;
  parseHttpWriteHeader("HTTP/1.1 200 OK\r\n", 17, nullptr, &voStatus);
  EXPECT_EQ(voStatus, 6);
}

// Here a null text does clear the outputs, so a caller never sees a status left from an earlier
// call. The request scanner behaves differently and leaves its entries as they were.
TEST(ResponseScanLimits, NoTextClearsOutputs) {
  int32_t status = 5;
  int32_t voStatus = 6;
  parseHttpWriteHeader(nullptr, 17, &status, &voStatus);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(voStatus, 0);
}

TEST(ResponseScanLimits, EveryPrefixStaysInsideItsBytes) {
  const std::string text = "HTTP/1.1 404 Not Found\r\nServer: x\r\nVo-Status: 503\r\n\r\nbody";
  for (size_t n = 0; n <= text.size(); ++n) {
    testing::GuardedBuffer buffer(n + 1);
    const char* start = buffer.place(text.data(), n);
    int32_t status = -1;
    int32_t voStatus = -1;
    parseHttpWriteHeader(start, static_cast<int>(n), &status, &voStatus);
    EXPECT_GE(status, 0);
    // A cut inside "503" leaves 5 or 50, and a cut before the digits leaves 0. Another value would
    // mean that bytes beyond the prefix, or from another line, were read as digits.
    EXPECT_TRUE(voStatus == 0 || voStatus == 5 || voStatus == 50 || voStatus == 503) << n;
  }
}

}  // namespace
}  // namespace vostrel
