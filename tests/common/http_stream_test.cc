// http_stream_test.cc -- the incremental framing scanners: real browser heads give the same
// request at every split point, pipelined requests and bodies are stepped over exactly,
// interim and pipelined responses are told apart, and anything that is not HTTP/1 ends the
// scanning instead of making up requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/counting/http_framing.h"
#include "common/counting/request_stream.h"
#include "common/counting/response_stream.h"

namespace vostrel {
namespace {

// The strings are copies, so a trace stays valid after the scan moves on. The flags default to
// false and come last, which lets the tables write just a URL and a Host; the member order matters
// to those brace lists.
struct SeenRequest {
  std::string url;   // "-" when the scan offers no URL
  std::string host;  // "-" when it offers no Host
  bool urlCut = false;
  bool tooLong = false;
  bool isHead = false;
  bool operator==(const SeenRequest&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SeenRequest& r) {
  // Only 40 characters of the URL are printed, to keep a failure on an over-long URL readable. The
  // comparison still covers the whole string.
  return out << "{" << r.url.substr(0, 40) << " @ " << r.host << (r.urlCut ? " cut" : "")
             << (r.tooLong ? " long" : "") << (r.isHead ? " HEAD" : "") << "}";
}

// Two traces are equal only if the requests, their order, the number begun and the final mode
// agree. That makes one comparison enough to show that a split changed nothing.
struct RequestTrace {
  std::vector<SeenRequest> requests;
  int begins = 0;
  bool bytesOnly = false;
  bool operator==(const RequestTrace&) const = default;
};

// Feeds `bytes` in the pieces that `cuts` (ascending offsets) make, the way reads deliver them.
RequestTrace scanRequests(const std::string& bytes, const std::vector<size_t>& cuts) {
  // One scan state serves all pieces. Whatever the scanner needs from an earlier read has to be in
  // it, since each piece is freed before the next one is made.
  RequestScan scan{};
  RequestTrace trace;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  // The end of the bytes closes the last piece, so no cuts means one read, and a cut at 5 in 20
  // bytes means pieces of 5 and 15. Cuts must ascend and stay within the size, or the iterator
  // ranges below would be invalid.
  ends.push_back(bytes.size());
  for (size_t end : ends) {
    // An exact-size copy of the piece: a read past it is a sanitizer error.
    std::vector<char> piece(bytes.begin() + static_cast<long>(from),
                            bytes.begin() + static_cast<long>(end));
    const char* data = piece.data();
    size_t length = piece.size();
    // A call stops at the first event it meets, so one piece may take several calls. Pipelined
    // requests in a single read come out one after another this way.
    while (length > 0) {
      StreamStep step = scanRequestBytes(scan, data, length);
      EXPECT_LE(step.consumed, length);
      // No event has to mean that the whole piece was taken. Without this check a scanner that
      // returned no event and consumed nothing would keep the loop running forever.
      if (step.event == StreamEvent::kNone && step.consumed != length) {
        ADD_FAILURE() << "stalled at " << step.consumed << " of " << length;
        break;
      }
      data += step.consumed;
      length -= step.consumed;
      // Beginnings are counted apart from finished requests, so a head that starts but never
      // becomes ready must also be noticed equally at every split.
      if (step.event == StreamEvent::kRequestBegins) ++trace.begins;
      if (step.event == StreamEvent::kBytesOnly) trace.bytesOnly = true;
      if (step.event == StreamEvent::kRequestReady) {
        // The request is read and copied at its event, before the loop feeds the scan again. A
        // null URL or Host becomes "-", which differs from an empty string.
        ScannedRequest r = scannedRequest(scan);
        SeenRequest seen;
        seen.url = r.url != nullptr ? std::string(r.url, r.urlLength) : "-";
        seen.host = r.host != nullptr ? std::string(r.host, r.hostLength) : "-";
        seen.urlCut = r.urlCut;
        seen.tooLong = r.headTooLong;
        seen.isHead = r.isHead;
        trace.requests.push_back(seen);
      }
    }
    from = end;
  }
  // The mode is asked for as well as taken from the event, so a scan that ended in bytes-only mode
  // is recorded whichever way it made that known.
  if (requestBytesOnly(scan)) trace.bytesOnly = true;
  return trace;
}

std::ostream& operator<<(std::ostream& out, const RequestTrace& t) {
  out << t.begins << " begun" << (t.bytesOnly ? ", bytes only" : "");
  for (const SeenRequest& r : t.requests) out << " " << r;
  return out;
}

RequestTrace scanWhole(const std::string& bytes) { return scanRequests(bytes, {}); }

// Real heads as the browsers send them (cookies and tokens shortened).
const std::string kChromeHead =
    "GET /a/index.html?q=1 HTTP/1.1\r\n"
    "Host: alpha\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Cookie: session=4f2a9c; theme=dark\r\n"
    "\r\n";

// The Host comes late, after a Referer that itself contains a host and port. The scanner must
// carry the URL across many lines and must not take the address in the Referer for the Host.
const std::string kFirefoxHead =
    "GET /img/logo.gif HTTP/1.1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
    "Accept: image/avif,image/webp,*/*\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n"
    "Referer: http://www.alpha:8080/a/index.html\r\n"
    "Sec-Fetch-Dest: image\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Host: www.alpha:8080\r\n"
    "Pragma: no-cache\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n";

// The body is built to be mistaken for a request: 17 bytes of request line, 13 of Host header, 2
// of blank line and 6 letters make the 38 announced. A scanner that did not skip it would report a
// second request, for gamma.
const std::string kCurlPost =
    "POST /form HTTP/1.1\r\n"
    "Host: beta\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "Content-Length: 38\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "Expect: 100-continue\r\n"
    "\r\n"
    "GET /x HTTP/1.1\r\nHost: gamma\r\n\r\nabcdef";  // the body, 38 bytes

struct HeadCase {
  const char* name;
  std::string bytes;
  SeenRequest expected;
};

// Each entry must hold exactly one request, because the test below demands a single one before it
// looks at the result. In the HEAD entry the two flags are spelled out as false only to reach
// isHead.
std::vector<HeadCase> browserHeads() {
  return {
      {"chrome", kChromeHead, {"/a/index.html?q=1", "alpha"}},
      {"firefox, Host late", kFirefoxHead, {"/img/logo.gif", "www.alpha:8080"}},
      {"curl POST with a body like a head", kCurlPost, {"/form", "beta"}},
      {"curl HEAD",
       "HEAD / HTTP/1.1\r\nHost: alpha\r\nUser-Agent: curl/7.88.1\r\n\r\n",
       {"/", "alpha", false, false, true}},
  };
}

TEST(HttpStream, EverySplitOfABrowserHeadGivesTheWholeHeadsRequest) {
  for (const HeadCase& c : browserHeads()) {
    SCOPED_TRACE(c.name);
    RequestTrace whole = scanWhole(c.bytes);
    // This has to stop the test, not just record a failure, because the next line reads element 0.
    ASSERT_EQ(whole.requests.size(), 1U);
    EXPECT_EQ(whole.requests[0], c.expected);
    EXPECT_FALSE(whole.bytesOnly);
    // Cuts run from 1 to size - 1, so both pieces have at least one byte. Each outcome is compared
    // with the one-read trace, whose content was checked just above.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      ASSERT_EQ(scanRequests(c.bytes, {cut}), whole) << "split at " << cut;
    }
    // Two cuts, a stride through the head: three reads.
    for (size_t a = 1; a < c.bytes.size(); a += 7) {
      // Trying all pairs would cost a full scan for each, so the first cut moves by 7 and the
      // second by 13. The second always lies behind the first, as the feeder requires.
      for (size_t b = a + 1; b < c.bytes.size(); b += 13) {
        ASSERT_EQ(scanRequests(c.bytes, {a, b}), whole) << "splits at " << a << ", " << b;
      }
    }
    // With one byte per read, no token longer than a byte is ever whole in a piece, so matching
    // must work purely from the saved state.
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) everyByte.push_back(cut);
    EXPECT_EQ(scanRequests(c.bytes, everyByte), whole) << "one byte per read";
  }
}

struct StreamCase {
  const char* name;
  std::string bytes;
  std::vector<SeenRequest> requests;
  bool bytesOnly;
};

// The head passed in must end after a complete header line, without the blank line, because this
// adds one more header and then closes the head. The chunks contain request-like text: 5 bytes
// "GET /", then 1A, which is 26 bytes: 17 of request line and 9 of Host header. The CRLF after
// them closes the chunk and is not data. The trailer also contains "GET /", and must not count.
std::string chunked(const std::string& head) {
  return head + "Transfer-Encoding: chunked\r\n\r\n" + "5;ext=1\r\nGET /\r\n" +
         "1A\r\nGET /c HTTP/1.1\r\nHost: z\r\n\r\n" + "0\r\nX-Trailer: GET /\r\n\r\n";
}

std::vector<StreamCase> streamCases() {
  const std::string get = "GET /one HTTP/1.1\r\nHost: alpha\r\n\r\n";
  return {
      {"three pipelined GETs",
       get + "GET /two HTTP/1.1\r\nHost: beta\r\n\r\n" +
           "GET /three HTTP/1.1\r\nHost: alpha\r\n\r\n",
       {{"/one", "alpha"}, {"/two", "beta"}, {"/three", "alpha"}},
       false},
      {"empty lines between requests",
       "\r\n" + get + "\r\n\r\n" + get,
       {{"/one", "alpha"}, {"/one", "alpha"}},
       false},
      {"Content-Length body skipped exactly",
       "POST /p HTTP/1.1\r\nHost: alpha\r\ncontent-length: 31\r\n\r\n"
       "GET /b HTTP/1.1\r\nHost: beta\r\n\r\n" +
           get,
       {{"/p", "alpha"}, {"/one", "alpha"}},
       false},
      {"Content-Length 0",
       "POST /p HTTP/1.1\r\nContent-Length: 0\r\nHost: alpha\r\n\r\n" + get,
       {{"/p", "alpha"}, {"/one", "alpha"}},
       false},
      {"chunked body with extensions and trailer",
       chunked("POST /c HTTP/1.1\r\nHost: alpha\r\n") + get,
       {{"/c", "alpha"}, {"/one", "alpha"}},
       false},
      {"chunked after gzip",
       chunked("POST /c HTTP/1.1\r\nHost: alpha\r\nTransfer-Encoding: gzip\r\n") + get,
       {{"/c", "alpha"}, {"/one", "alpha"}},
       false},
      {"no Host: request at head end",
       "GET /old HTTP/1.0\r\nAccept: */*\r\n\r\n" + get,
       {{"/old", "-"}, {"/one", "alpha"}},
       false},
      {"bare LF line ends",
       "GET /lf HTTP/1.1\nHost: alpha\n\n" + get,
       {{"/lf", "alpha"}, {"/one", "alpha"}},
       false},
      {"only the first Host",
       "GET / HTTP/1.1\r\nHost: alpha\r\nHost: beta\r\n\r\n",
       {{"/", "alpha"}},
       false},
      {"lower-case host header is not Host",
       "GET / HTTP/1.1\r\nhost: alpha\r\n\r\n",
       {{"/", "-"}},
       false},
      {"any method token: URL and Host",
       "PATCH /x HTTP/1.1\r\nHost: alpha\r\n\r\n" + get,
       {{"/x", "alpha"}, {"/one", "alpha"}},
       false},
      {"WebDAV methods in one conversation",
       "PROPFIND /d/ HTTP/1.1\r\nHost: alpha\r\nDepth: 1\r\nContent-Length: 5\r\n\r\n"
       "<x/>\nMKCOL /d/n/ HTTP/1.1\r\nHost: beta\r\n\r\nUNLOCK /d/f HTTP/1.1\r\nHost: "
       "alpha\r\nLock-Token: <t>\r\n\r\n" +
           get,
       {{"/d/", "alpha"}, {"/d/n/", "beta"}, {"/d/f", "alpha"}, {"/one", "alpha"}},
       false},
      {"method longer than its cap: bytes only",
       std::string(framing::kMethodCap + 1, 'M') + " /x HTTP/1.1\r\nHost: alpha\r\n\r\n" + get,
       {},
       true},
      {"HTTP/2 preface",
       std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\x12\x04\0\0\0\0\0", 33),
       {},
       true},
      {"TLS on the plain port",
       std::string("\x16\x03\x01\x02\0\x01\0\x01\xfc\x03\x03", 11),
       {},
       true},
      {"binary zeros", std::string(64, '\0'), {}, true},
      {"no version", "GET /\r\nHost: alpha\r\n\r\n", {}, true},
      {"HTTP/1 then garbage: the first counts, then bytes only",
       get + "\x01\x02\x03 junk",
       {{"/one", "alpha"}},
       true},
      {"a coding other than chunked: counted, then bytes only",
       "POST /z HTTP/1.1\r\nHost: alpha\r\nTransfer-Encoding: gzip\r\n\r\n" + get,
       {{"/z", "alpha"}},
       true},
      {"bad Content-Length after Host",
       "POST /z HTTP/1.1\r\nHost: alpha\r\nContent-Length: x\r\n\r\n",
       {{"/z", "alpha"}},
       true},
      {"Host after 8,100 bytes of other headers",
       "GET /far HTTP/1.1\r\nX-Pad: " + std::string(8100, 'p') + "\r\nHost: alpha\r\n\r\n",
       {{"/far", "alpha"}},
       false},
      {"Host after the head bound",
       "GET /far HTTP/1.1\r\nX-Pad: " + std::string(kHeadBound, 'p') + "\r\nHost: alpha\r\n\r\n" +
           get,
       {{"/far", "-", false, true}, {"/one", "alpha"}},
       false},
      {"URL beyond its bound",
       "GET /" + std::string(kUrlBound + 10, 'u') + " HTTP/1.1\r\nHost: alpha\r\n\r\n",
       {{"/" + std::string(kUrlBound - 1, 'u'), "alpha", true}},
       false},
      {"Host value beyond its bound",
       "GET / HTTP/1.1\r\nHost: " + std::string(kHostBound + 1, 'h') + "\r\n\r\n",
       {{"/", "-"}},
       false},
  };
}

TEST(HttpStream, PipelinedRequestsBodiesAndForeignBytes) {
  for (const StreamCase& c : streamCases()) {
    SCOPED_TRACE(c.name);
    RequestTrace whole = scanWhole(c.bytes);
    EXPECT_EQ(whole.requests, c.requests);
    EXPECT_EQ(whole.bytesOnly, c.bytesOnly);
    // Splitting at each offset rescans the stream once per byte, so the cost grows with the square
    // of its size. The padded cases are therefore only scanned whole.
    if (c.bytes.size() < 400) {
      for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
        ASSERT_EQ(scanRequests(c.bytes, {cut}), whole) << "split at " << cut;
      }
    }
  }
}

TEST(HttpStream, UnseenRequestBytesStepOverABodyOrEndTheScan) {
  RequestScan scan{};
  // The head announces 100 body bytes and none are supplied, so after the loop the scan stands
  // exactly at the start of the body.
  std::string head = "POST /p HTTP/1.1\r\nHost: alpha\r\nContent-Length: 100\r\n\r\n";
  StreamStep step{};
  const char* data = head.data();
  size_t left = head.size();
  int ready = 0;
  while (left > 0) {
    step = scanRequestBytes(scan, data, left);
    ready += step.event == StreamEvent::kRequestReady ? 1 : 0;
    data += step.consumed;
    left -= step.consumed;
  }
  EXPECT_EQ(ready, 1);
  // The 60 and 40 bytes add up to the announced 100, and the scan can account for them without
  // seeing them. The next unseen byte would belong to a new head; its content is unknown, so the
  // call returns true and the scan is over.
  EXPECT_FALSE(skipRequestBytes(scan, 60)) << "inside the body";
  EXPECT_FALSE(skipRequestBytes(scan, 40)) << "the body's last bytes";
  EXPECT_TRUE(skipRequestBytes(scan, 1)) << "where a head would start";
  EXPECT_TRUE(requestBytesOnly(scan));
  std::string next = "GET / HTTP/1.1\r\nHost: alpha\r\n\r\n";
  step = scanRequestBytes(scan, next.data(), next.size());
  // The ending is final. Even a well-formed request is now consumed whole without an event, so
  // callers can keep feeding bytes without special handling.
  EXPECT_EQ(step.event, StreamEvent::kNone);
  EXPECT_EQ(step.consumed, next.size());
}

// The response side: heads reported, bodies followed; `heads` lists the requests' HEAD marks in
// the order the responses answer them.
struct SeenResponse {
  int status;
  int voStatus;
  bool operator==(const SeenResponse&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SeenResponse& r) {
  return out << r.status << "/" << r.voStatus;
}

// Heads include interim ones, while ends counts only completed responses, so the two may differ:
// 100 followed by 201 gives two heads and one end. A body that runs to the close adds a head but
// no end.
struct ResponseTrace {
  std::vector<SeenResponse> heads;
  int ends = 0;
  bool lost = false;
  bool bytesOnly = false;
  bool operator==(const ResponseTrace&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ResponseTrace& t) {
  out << t.ends << " ended" << (t.lost ? ", lost" : "") << (t.bytesOnly ? ", bytes only" : "");
  for (const SeenResponse& r : t.heads) out << " " << r;
  return out;
}

ResponseTrace scanResponses(const std::string& bytes, const std::vector<size_t>& cuts,
                            const std::vector<bool>& headRequests = {}) {
  ResponseScan scan{};
  ResponseTrace trace;
  // Index of the request that the next final response answers. It stays put on interim responses,
  // or the HEAD marks would shift by one after a 100 or 103.
  size_t answered = 0;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (size_t end : ends) {
    std::vector<char> piece(bytes.begin() + static_cast<long>(from),
                            bytes.begin() + static_cast<long>(end));
    const char* data = piece.data();
    size_t length = piece.size();
    while (length > 0) {
      StreamStep step = scanResponseBytes(scan, data, length);
      EXPECT_LE(step.consumed, length);
      if (step.event == StreamEvent::kNone && step.consumed != length) {
        ADD_FAILURE() << "stalled at " << step.consumed << " of " << length;
        break;
      }
      data += step.consumed;
      length -= step.consumed;
      // The loop goes on after the loss, which also checks that the remaining bytes are still
      // consumed without a stall.
      if (step.event == StreamEvent::kFramingLost) trace.lost = true;
      if (step.event == StreamEvent::kResponseEnd) ++trace.ends;
      if (step.event == StreamEvent::kResponseHead) {
        trace.heads.push_back({scan.status, scan.voStatus});
        // A status below 200 is no answer to a request, so no body is started for it and the scan
        // goes on to the next head by itself.
        if (scan.status >= 200) {
          // The size is tested before the index, so a short or empty list means that the remaining
          // requests were not HEAD.
          bool isHead = answered < headRequests.size() && headRequests[answered];
          ++answered;
          // The scanner cannot know the request's method, so the caller must supply it here,
          // before feeding any byte after the head. True means the response has no body and is
          // already complete. That end is counted here, as with the 201 of length 0, where no
          // bytes follow that could bring an end event.
          if (beginResponseBody(scan, isHead)) ++trace.ends;
        }
      }
    }
    from = end;
  }
  trace.bytesOnly = responseBytesOnly(scan);
  return trace;
}

struct ResponseCase {
  const char* name;
  std::string bytes;
  std::vector<bool> headRequests;
  ResponseTrace expected;
};

std::vector<ResponseCase> responseCases() {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/";
  return {
      {"pipelined: length, chunked, length",
       ok + "HTTP/1.1 404 Nope\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nHTTP\r\n0\r\n\r\n" + ok,
       {},
       {{{200, 0}, {404, 0}, {200, 0}}, 3, false, false}},
      {"100 Continue then the final status",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
       {},
       {{{100, 0}, {201, 0}}, 1, false, false}},
      {"103 Early Hints then 200",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + ok,
       {},
       {{{103, 0}, {200, 0}}, 1, false, false}},
      {"101 ends HTTP/1",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n\0\0\x12\x04" + ok,
       {},
       {{{101, 0}}, 0, false, true}},
      {"HEAD response: no body despite its length",
       "HTTP/1.1 200 OK\r\nContent-Length: 999\r\n\r\n" + ok,
       {true, false},
       {{{200, 0}, {200, 0}}, 2, false, false}},
      {"204 and 304 have no body",
       "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n" + ok,
       {},
       {{{204, 0}, {304, 0}, {200, 0}}, 3, false, false}},
      {"Vo-Status read from a later header line",
       "HTTP/1.1 200 OK\r\nServer: x\r\nVo-Status: 503\r\nContent-Length: 0\r\n\r\n",
       {},
       {{{200, 503}}, 1, false, false}},
      {"no length: the body runs to the close",
       "HTTP/1.0 200 OK\r\n\r\nHTTP/1.1 500 not a response\r\n\r\n",
       {},
       {{{200, 0}}, 0, false, false}},
      {"not HTTP: lost", "XTTP/1.1 200 OK\r\n\r\n", {}, {{}, 0, true, false}},
      {"a broken chunk size: lost",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {},
       {{{200, 0}}, 0, true, false}},
      {"framing names in any case, a lower-case status line",
       "http/1.1 200 OK\r\ncontent-LENGTH: 5\r\n\r\nHTTP/HTTP/1.1 200 OK\r\n"
       "TRANSFER-encoding: Chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n" +
           ok,
       {},
       {{{200, 0}, {200, 0}, {200, 0}}, 3, false, false}},
      {"names that only look like a length: the body runs to the close",
       "HTTP/1.1 200 OK\r\nContent-Lengthy: 5\r\nContent-Length : 5\r\nContent_Length: 5\r\n"
       "Content\rLength: 5\r\n\r\n" +
           ok,
       {},
       {{{200, 0}}, 0, false, false}},
      {"statuses of four digits, of three at the line's end, after tabs",
       "HTTP/1.1 2000 X\r\nContent-Length: 0\r\n\r\nHTTP/1.1 404\r\nContent-Length: 0\r\n\r\n"
       "HTTP/1.1 \t301 Moved\r\nContent-Length: 0\r\n\r\n",
       {},
       {{{2000, 0}, {404, 0}, {301, 0}}, 3, false, false}},
      {"Vo-Status only as written",
       "HTTP/1.1 200 OK\r\nvo-status: 503\r\nVo-Statuses: 502\r\nContent-Length: 0\r\n\r\n",
       {},
       {{{200, 0}}, 1, false, false}},
  };
}

TEST(HttpStream, ResponsesInterimPipelinedAndLost) {
  for (const ResponseCase& c : responseCases()) {
    SCOPED_TRACE(c.name);
    ResponseTrace whole = scanResponses(c.bytes, {}, c.headRequests);
    EXPECT_EQ(whole, c.expected);
    // These streams are short enough to split at each byte with no size limit, and the HEAD marks
    // are passed again so that the answers pair up the same way.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      ASSERT_EQ(scanResponses(c.bytes, {cut}, c.headRequests), whole) << "split at " << cut;
    }
  }
}

TEST(HttpStream, SentFileBytesStepOverABodyOnly) {
  ResponseScan scan{};
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
  StreamStep step = scanResponseBytes(scan, head.data(), head.size());
  ASSERT_EQ(step.event, StreamEvent::kResponseHead);
  // False, because 5000 body bytes are still due. The call is needed between the head event and
  // the skips, since it is what puts the scan inside a body.
  EXPECT_FALSE(beginResponseBody(scan, false));
  EXPECT_EQ(skipResponseBytes(scan, 3000), SkipResult::kInside);
  // 3000 + 2000 is exactly the announced length, so this skip reports the end itself and no end
  // event follows from the byte scanner.
  EXPECT_EQ(skipResponseBytes(scan, 2000), SkipResult::kEnded);
  EXPECT_TRUE(awaitingResponse(scan));
  EXPECT_EQ(skipResponseBytes(scan, 10), SkipResult::kInside) << "before a response: ignored";
  step = scanResponseBytes(scan, "HTTP/1.1 2", 10);
  // The 10 bytes above stop after the first digit of the status. Bytes skipped here would hide the
  // rest of the head, so the position is lost, whereas the same skip between responses was
  // harmless.
  EXPECT_EQ(skipResponseBytes(scan, 10), SkipResult::kLost) << "inside a head";
  // Resynchronising drops the half-read head and makes the scan wait for a new response, the same
  // state as after a completed one.
  resyncResponse(scan);
  EXPECT_TRUE(awaitingResponse(scan));
}

}  // namespace
}  // namespace vostrel
