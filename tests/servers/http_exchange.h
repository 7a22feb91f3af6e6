// http_exchange.h -- the test server's HTTP side: reading keep-alive requests through a chosen
// read call and answering them through a chosen write path, so that every hook of the shim is
// exercised by a real server program.
//
// Paths (the response is chosen by the request path):
//   /status/<code>   status line with <code>, small body, via write
//   /vo/<code>       status 200 with a "Vo-Status: <code>" header, via write
//   /send/<code>     status <code> via send
//   /writev/<n>      status 200, head and an <n>-byte body in one writev
//   /file/<n>        status 200, head via write, <n>-byte body via sendfile
//   /split/<code>    status line in one write, the rest of the head and body in a second
//   /lower           status line "http/1.1 200 OK" in lower case
//   /body/<n>        status 200 with an <n>-byte body via write
//   anything else    status 200, small body
// Every response carries Content-Length and "X-Worker-Pid". "Connection: close" in a request
// ends the connection after its response. Not thread-safe per connection (one thread serves a
// connection); connections are independent.
#pragma once

#include <atomic>
#include <string>

namespace vostrel::testserver {

enum class ReadCall { kRead, kRecv, kReadv, kRecvfrom };

// Serves requests on the connected socket until the peer closes, an error occurs or `stop`
// becomes true (a read that times out, EAGAIN, only re-checks it); closes the socket. `bodyFile` is
// an open descriptor of a file of at least the largest /file/<n> size.
void serveConnection(int socket, ReadCall readCall, int bodyFile, const std::atomic<bool>* stop);

}  // namespace vostrel::testserver
