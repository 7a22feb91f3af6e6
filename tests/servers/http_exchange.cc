// http_exchange.cc -- request reading and response writing of the test server.
#include "tests/servers/http_exchange.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vostrel::testserver {
namespace {

// Makes one read with the chosen call and returns its result unchanged, so the caller deals with
// errors, end of stream and short reads.
ssize_t readSome(int socket, ReadCall call, char* buffer, size_t size) {
  switch (call) {
    case ReadCall::kRecv:
      return recv(socket, buffer, size, 0);
    case ReadCall::kReadv: {
      // Two buffers, so readv's "first buffer only" scanning is exercised.
      size_t half = size / 2;
      // The two parts lie next to each other in the same buffer, 2,048 bytes each for 4,096, so
      // the data is contiguous and the caller need not know that it was split. An odd size gives
      // its extra byte to the second part.
      iovec parts[2] = {{buffer, half}, {buffer + half, size - half}};
      return readv(socket, parts, 2);
    }
    case ReadCall::kRecvfrom:
      return recvfrom(socket, buffer, size, 0, nullptr, nullptr);
    case ReadCall::kRead:
      break;
  }
  return read(socket, buffer, size);
}

// Carries on after a partial write and after an interrupting signal. A result of 0 counts as
// failure, since repeating it could loop without end.
bool writeAll(int socket, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(socket, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The extra text must consist of whole header lines, each with its own line end, because only the
// blank line that closes the head is added after it.
std::string head(int code, size_t contentLength, const std::string& extra, bool lower = false) {
  char line[256];
  std::snprintf(line, sizeof line, "%s %d X\r\nContent-Length: %zu\r\nX-Worker-Pid: %d\r\n",
                lower ? "http/1.1" : "HTTP/1.1", code, contentLength, static_cast<int>(getpid()));
  return std::string(line) + extra + "\r\n";
}

// The caller must have matched the prefix first, as the pointer is moved past it unchecked.
// "/status/404" gives 404, and a path without digits gives 0.
int numberAfter(const std::string& path, const char* prefix) {
  return std::atoi(path.c_str() + std::strlen(prefix));
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The path selects both the response and the system call that sends it. False means that the
// response did not go out completely, and serveConnection then closes the connection.
bool respond(int socket, const std::string& path, int bodyFile) {
  if (startsWith(path, "/status/")) {
    std::string body = "status\n";
    std::string all = head(numberAfter(path, "/status/"), body.size(), "") + body;
    return writeAll(socket, all.data(), all.size());
  }
  if (startsWith(path, "/vo/")) {
    std::string body = "vo\n";
    // The number goes into a header here, while the status line stays at 200.
    std::string extra = "Vo-Status: " + std::to_string(numberAfter(path, "/vo/")) + "\r\n";
    std::string all = head(200, body.size(), extra) + body;
    return writeAll(socket, all.data(), all.size());
  }
  if (startsWith(path, "/send/")) {
    std::string body = "sent\n";
    std::string all = head(numberAfter(path, "/send/"), body.size(), "") + body;
    // The response must leave in a single send, so a short count is a failure and is not followed
    // by a second call.
    return send(socket, all.data(), all.size(), 0) == static_cast<ssize_t>(all.size());
  }
  if (startsWith(path, "/writev/")) {
    std::string body(static_cast<size_t>(numberAfter(path, "/writev/")), 'w');
    std::string top = head(200, body.size(), "");
    // Head and body are separate buffers but go out in one call, and the status line lies in the
    // first.
    iovec parts[2] = {{top.data(), top.size()}, {body.data(), body.size()}};
    return writev(socket, parts, 2) == static_cast<ssize_t>(top.size() + body.size());
  }
  if (startsWith(path, "/file/")) {
    size_t size = static_cast<size_t>(numberAfter(path, "/file/"));
    std::string top = head(200, size, "");
    if (!writeAll(socket, top.data(), top.size())) return false;
    // sendfile advances this offset and leaves the file's own position alone, so each response
    // starts at byte 0 of the shared file. If the file is shorter than the size asked for,
    // sendfile returns 0 and the loop ends in failure.
    off_t offset = 0;
    while (static_cast<size_t>(offset) < size) {
      ssize_t n = sendfile(socket, bodyFile, &offset, size - static_cast<size_t>(offset));
      if (n <= 0) return false;
    }
    return true;
  }
  if (startsWith(path, "/split/")) {
    std::string body = "split\n";
    std::string all = head(numberAfter(path, "/split/"), body.size(), "") + body;
    // The first write ends right after the status line, 16 bytes for "HTTP/1.1 404 X" and its line
    // end; the second begins with the headers.
    size_t lineEnd = all.find("\r\n") + 2;
    return writeAll(socket, all.data(), lineEnd) &&
           writeAll(socket, all.data() + lineEnd, all.size() - lineEnd);
  }
  if (path == "/lower") {
    std::string body = "lower\n";
    std::string all = head(200, body.size(), "", /*lower=*/true) + body;
    return writeAll(socket, all.data(), all.size());
  }
  // Paths that match nothing above get a body of three bytes.
  size_t size = startsWith(path, "/body/") ? static_cast<size_t>(numberAfter(path, "/body/")) : 3;
  std::string all = head(200, size, "") + std::string(size, 'b');
  return writeAll(socket, all.data(), all.size());
}

// The connection's number replaced by /dev/null, and a response written to it: the response goes
// nowhere, and the connection has ended.
void endWithDup2(int socket, const std::string& path) {
  int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nothing < 0) return;
  // dup2 closes the connection's descriptor and puts /dev/null on its number. That number stays
  // open on return, so the caller still has to close it.
  if (dup2(nothing, socket) == socket) {
    std::string all = head(numberAfter(path, "/dup2/"), 0, "");
    writeAll(socket, all.data(), all.size());
  }
  close(nothing);
}

// The connection closed by a range close, and a response-like line written to a file opened
// after it (on the same number when it is the lowest free one). The number is no longer the
// connection's: the caller must not close it.
void endWithCloseRange(int socket, const std::string& path) {
  // The range starts and ends at the same number, so only this descriptor is closed.
  close_range(static_cast<unsigned>(socket), static_cast<unsigned>(socket), 0);
  char name[] = "/tmp/vostrel-test-server-XXXXXX";
  int file = mkostemp(name, O_CLOEXEC);
  if (file < 0) return;
  // The open descriptor keeps the file usable, and it disappears when closed.
  unlink(name);
  std::string all = head(numberAfter(path, "/close_range/"), 0, "");
  writeAll(file, all.data(), all.size());
  close(file);
}

// The line end in the key ties the match to the start of a header line. Case matters, and a
// request without the header counts as having no body.
size_t contentLength(const std::string& headers) {
  const char* key = "\r\nContent-Length:";
  size_t at = headers.find(key);
  if (at == std::string::npos) return 0;
  return static_cast<size_t>(std::strtoul(headers.c_str() + at + std::strlen(key), nullptr, 10));
}

}  // namespace

// Bytes are collected until a whole request is there, then it is cut off and answered, and the
// loop goes on with what is left. This way several requests that arrive in one read are answered
// in order. The function owns the socket and closes it, except after a range close.
void serveConnection(int socket, ReadCall readCall, int bodyFile, const std::atomic<bool>* stop) {
  std::string pending;
  char buffer[4096];
  while (!*stop) {
    size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) {
      ssize_t n = readSome(socket, readCall, buffer, sizeof buffer);
      // Goes back to the loop head, so the stop flag is looked at again after a signal or a
      // receive timeout.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // Keeps the line end of the last header but not the blank line. For "GET / HTTP/1.1" without
    // headers end is 14, so this takes 16 bytes and the request is 18 bytes long.
    std::string headers = pending.substr(0, end + 2);
    size_t total = end + 4 + contentLength(headers);
    while (pending.size() < total && !*stop) {
      ssize_t n = readSome(socket, readCall, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
    }
    // Reached when the peer ended or stop was set before the body was complete; such a request
    // gets no response.
    if (pending.size() < total) break;
    pending.erase(0, total);
    size_t pathStart = headers.find(' ');
    // Without a first space the not-found value is passed on, and the path becomes "/".
    size_t pathEnd = pathStart == std::string::npos ? pathStart : headers.find(' ', pathStart + 1);
    std::string path =
        pathEnd == std::string::npos ? "/" : headers.substr(pathStart + 1, pathEnd - pathStart - 1);
    if (startsWith(path, "/close_range/")) {
      endWithCloseRange(socket, path);
      // Returns without the close below, because the number may by now belong to another file of
      // this process.
      return;
    }
    if (startsWith(path, "/dup2/")) {
      endWithDup2(socket, path);
      break;
    }
    if (!respond(socket, path, bodyFile)) break;
    if (headers.find("\r\nConnection: close") != std::string::npos) break;
  }
  close(socket);
}

}  // namespace vostrel::testserver
