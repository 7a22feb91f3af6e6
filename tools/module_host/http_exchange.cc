// http_exchange.cc -- parsing a request head and producing the response the
// request asks for.
#include "tools/module_host/http_exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vostrel::host {
namespace {

// Tested before each read, so the head can pass this limit by up to one buffer less a byte: 16383
// + 4096 = 20479.
constexpr size_t kMaxHead = 16384;
constexpr long kMaxBody = 64L * 1024 * 1024;

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Splits on '\n', so both "\r\n" and bare "\n" line ends work. For "GET /a HTTP/1.0" the first
// space is at 3 and the URI runs from 4 to 6, giving "GET" and "/a". False concerns the request
// line alone; malformed header lines are skipped.
bool parseHead(const std::string& head, Exchange& exchange) {
  size_t lineEnd = head.find('\n');
  std::string requestLine = trim(head.substr(0, lineEnd));
  size_t firstSpace = requestLine.find(' ');
  if (firstSpace == std::string::npos || firstSpace == 0) return false;
  size_t uriStart = requestLine.find_first_not_of(' ', firstSpace);
  if (uriStart == std::string::npos) return false;
  size_t uriEnd = requestLine.find(' ', uriStart);
  exchange.method = requestLine.substr(0, firstSpace);
  // Without a version uriEnd is npos, and substr clamps the huge count to the end of the line.
  // "GET /a" is therefore accepted.
  exchange.unparsedUri = requestLine.substr(uriStart, uriEnd - uriStart);
  if (exchange.unparsedUri.empty()) return false;
  if (uriEnd != std::string::npos) {
    std::string version = trim(requestLine.substr(uriEnd));
    if (version.rfind("HTTP/", 0) != 0) return false;
  }
  while (lineEnd != std::string::npos) {
    size_t next = head.find('\n', lineEnd + 1);
    std::string line = head.substr(
        lineEnd + 1, next == std::string::npos ? std::string::npos : next - lineEnd - 1);
    lineEnd = next;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The blank line ends the headers; body bytes that arrived in the same read are ignored.
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    tableAdd(exchange.headersIn, line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  return true;
}

// Finds `key` in a query string ("a=1&b"); false when it is absent.
bool queryValue(const std::string& query, const std::string& key, std::string& value) {
  size_t position = 0;
  // The "<=" lets an empty last piece be looked at too. For "a=1&b" the pieces are "a=1" and "b",
  // then position becomes 6, past the size of 5, and the loop ends.
  while (position <= query.size()) {
    size_t end = query.find('&', position);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(position, end - position);
    size_t equals = pair.find('=');
    std::string name = pair.substr(0, equals);
    if (name == key) {
      // A key without "=" counts as present with an empty value. The first match wins, nothing is
      // percent-decoded, and `value` keeps its old content when the key is absent.
      value = equals == std::string::npos ? "" : pair.substr(equals + 1);
      return true;
    }
    position = end + 1;
  }
  return false;
}

const char* reasonFor(int status) {
  switch (status / 100) {
    case 2:
      return "OK";
    case 3:
      return "Redirection";
    case 4:
      return "Client Error";
    case 5:
      return "Server Error";
    default:
      return "Other";
  }
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE.
bool sendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

// An end of stream, timeout or size limit after some bytes still leads to parsing what arrived. A
// malformed request line also answers true, with `parsed` false, so that the caller can send the
// 400.
bool readRequest(int fd, Exchange& exchange) {
  std::string head;
  char buffer[4096];
  while (head.size() < kMaxHead && head.find("\r\n\r\n") == std::string::npos &&
         head.find("\n\n") == std::string::npos) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    head.append(buffer, static_cast<size_t>(got));
  }
  if (head.empty()) return false;
  exchange.parsed = parseHead(head, exchange);
  // The record points into `exchange` itself, so the exchange must stay in place and its
  // unparsedUri unchanged while the record is in use.
  exchange.record.headers_in = &exchange.headersIn;
  exchange.record.headers_out = &exchange.headersOut;
  exchange.record.unparsed_uri = exchange.parsed ? exchange.unparsedUri.data() : nullptr;
  return true;
}

// Later choices override earlier ones, so the order of the steps matters. Call it after
// readRequest, which sets `parsed`, and before sendResponse, which sends what is chosen here.
void chooseResponse(Exchange& exchange) {
  request_rec& record = exchange.record;
  if (!exchange.parsed) {
    record.status = 400;
    exchange.bodyBytes = 0;
    record.clength = 0;
    tableAdd(exchange.headersOut, "Content-Length", "0");
    return;
  }
  const std::string& uri = exchange.unparsedUri;
  size_t question = uri.find('?');
  std::string path = uri.substr(0, question);
  std::string query = question == std::string::npos ? "" : uri.substr(question + 1);
  std::string value;

  record.status = 200;
  // atoi stops at the first non-digit, so "/status/404/x" gives 404. The query's status is applied
  // next and wins over the path.
  if (path.rfind("/status/", 0) == 0) record.status = std::atoi(path.c_str() + 8);
  if (queryValue(query, "status", value)) record.status = std::atoi(value.c_str());
  if (path.rfind("/vo/", 0) == 0) {
    std::string voValue = path.substr(4);
    // Keeps the first path segment: "/vo/a/b" gives "a".
    voValue = voValue.substr(0, voValue.find('/'));
    tableAdd(exchange.headersOut, "Vo-Status", voValue);
  }
  // Adds a second entry rather than replacing one from the path. Both are sent, but ap_table_get
  // finds the path's value first.
  if (queryValue(query, "vo", value)) tableAdd(exchange.headersOut, "Vo-Status", value);
  exchange.bodyBytes = 3;
  if (queryValue(query, "body", value)) exchange.bodyBytes = std::atol(value.c_str());
  // Keeps the size between 0 and 64 MiB: body=-5 gives 0 and body=100000000 gives 67108864.
  if (exchange.bodyBytes < 0) exchange.bodyBytes = 0;
  if (exchange.bodyBytes > kMaxBody) exchange.bodyBytes = kMaxBody;
  if (queryValue(query, "delay", value)) exchange.delayMilliseconds = std::atoi(value.c_str());

  // The default survives when the query has no "length", because queryValue leaves its output
  // alone on a miss.
  std::string length = "header";
  queryValue(query, "length", length);
  if (length == "none") {
    // Only the record's length is 0; the body of bodyBytes is still sent.
    record.clength = 0;
  } else if (length == "computed") {
    record.clength = exchange.bodyBytes;
    exchange.sendBody = false;
  } else if (queryValue(query, "announce", value)) {
    record.clength = std::atol(value.c_str());
    tableAdd(exchange.headersOut, "Content-Length", value);
  } else {
    record.clength = exchange.bodyBytes;
    tableAdd(exchange.headersOut, "Content-Length", std::to_string(exchange.bodyBytes));
  }
  // Comes after the length choice so that it wins, and changes only the record, not the
  // Content-Length header.
  if (queryValue(query, "clength", value)) record.clength = std::atol(value.c_str());
  if (exchange.method == "HEAD") exchange.sendBody = false;
}

void sendResponse(int fd, Exchange& exchange) {
  if (exchange.delayMilliseconds > 0) {
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the remaining time back into `pause`,
    // so an interrupted wait resumes instead of starting over.
    struct timespec pause = {exchange.delayMilliseconds / 1000,
                             (exchange.delayMilliseconds % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  request_rec& record = exchange.record;
  std::string head =
      "HTTP/1.0 " + std::to_string(record.status) + " " + reasonFor(record.status) + "\r\n";
  for (const auto& [name, value] : exchange.headersOut.entries) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  // Not in headers_out: the module should see only what the request chose.
  head += "Served-By: " + std::to_string(::getpid()) + "\r\nConnection: close\r\n\r\n";
  // Counts body bytes only. It is reset before the head goes out, so a failed head or a response
  // without a body leaves 0 for the logger.
  record.bytes_sent = 0;
  if (!sendAll(fd, head.data(), head.size())) return;
  if (!exchange.sendBody) return;
  std::string chunk(4096, 'x');
  long left = exchange.bodyBytes;
  while (left > 0) {
    size_t piece =
        left < static_cast<long>(chunk.size()) ? static_cast<size_t>(left) : chunk.size();
    if (!sendAll(fd, chunk.data(), piece)) return;
    // Added only after the whole piece went out, so a failed piece is not counted. A body of 10000
    // goes out as 4096, 4096 and 1808.
    record.bytes_sent += static_cast<long>(piece);
    left -= static_cast<long>(piece);
  }
}

}  // namespace vostrel::host
