// tls_server_test.cc -- the shim preloaded into our test server speaking HTTPS through its
// libssl module: the plaintext of SSL_read/SSL_read_ex and SSL_write/SSL_write_ex is counted
// like plain HTTP at the sites and categories (heads split over WANT_READ retries on a
// non-blocking socket, peeks before every read, a 1 MiB body through partial writes and
// WANT_WRITE retries, a TLS 1.2 renegotiation between two requests), the server level counts
// the wire; sessions found through SSL_get_fd and
// through a BIO of the server's own; a module loaded with dlopen after the shim started; ALPN
// h2 bytes only; VOSTREL_TLS=bytes counting bytes only. The clients are this program, through
// libssl.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/layout/records.h"
#include "tests/common/config_builder.h"
#include "tests/shim/preloaded_server.h"
#include "tests/support/loopback_client.h"

namespace vostrel::testing {

void PrintTo(const ServerVariant& variant, std::ostream* out) { *out << variant.name; }

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// site 0 "alpha": 0 "/status/*", 1 "*"      site 1 "beta": 0 "/file/*"
ConfigInfo& publishedConfig() {
  static ConfigInfo* config = [] {
    auto built = emptyConfig();
    int alpha = addSite(*built, "alpha", {"www.alpha"});
    addCategory(*built, alpha, {"/status/*"});
    addCategory(*built, alpha, {"*"});
    int beta = addSite(*built, "beta");
    addCategory(*built, beta, {"/file/*"});
    built->flushInterval = 1;
    return built.release();
  }();
  return *config;
}

// A blocking TLS client that counts the plaintext it sends and receives.
class TlsClient {
 public:
  ~TlsClient() { close(); }

  // `alpn`: protocols offered in wire form, or null; `smallWindow`: a tiny receive buffer, so
  // that a large response fills the server's socket.
  bool open(int port, const char* alpn = nullptr, bool smallWindow = false, bool tls12 = false) {
    context_ = SSL_CTX_new(TLS_client_method());
    if (tls12) SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (smallWindow) {
      int size = 4096;
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval wait{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    ssl_ = SSL_new(context_);
    if (alpn != nullptr) {
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn),
                          static_cast<unsigned>(std::strlen(alpn)));
    }
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }

  bool send(const std::string& bytes) {
    size_t written = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) return false;
    sent += written;
    return written == bytes.size();
  }

  // One response framed by Content-Length.
  bool receive(std::string* head, std::string* body) {
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return false;
    }
    size_t end = buffer_.find("\r\n\r\n") + 4;
    *head = buffer_.substr(0, end);
    size_t at = head->find("Content-Length: ");
    if (at == std::string::npos) return false;
    size_t length = std::stoul(head->substr(at + 16));
    while (buffer_.size() < end + length) {
      if (!fill()) return false;
    }
    *body = buffer_.substr(end, length);
    buffer_.erase(0, end + length);
    return true;
  }

  void close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    context_ = nullptr;
    fd_ = -1;
  }

  // Handshakes after the first (renegotiations) this session went through.
  long renegotiations() { return SSL_total_renegotiations(ssl_); }

  size_t sent = 0;
  size_t received = 0;

 private:
  bool fill() {
    char chunk[16384];
    size_t got = 0;
    if (SSL_read_ex(ssl_, chunk, sizeof chunk, &got) != 1) return false;
    buffer_.append(chunk, got);
    received += got;
    return true;
  }

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

std::string request(const std::string& path, const std::string& host, bool close = false) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

int statusOf(const std::string& head) { return std::atoi(head.c_str() + 9); }

std::string pattern(size_t n) {
  std::string body(n, '\0');
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The files the server left in the agent's config directory.
std::vector<std::string> agentConfigFiles(const PreloadedServer& server) {
  std::vector<std::string> names;
  std::string dir = server.root() + "/agent/config";
  if (DIR* listing = opendir(dir.c_str())) {
    while (dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') names.push_back(dir + "/" + entry->d_name);
    }
    closedir(listing);
  }
  return names;
}

// The companion of the descriptor file names the mode while the server runs, and leaves with
// the descriptor file when the server stops.
void expectModeFileThenStop(PreloadedServer& server, const char* mode) {
  std::string companion;
  for (const std::string& path : agentConfigFiles(server)) {
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".tls") == 0) {
      companion = fileText(path);
    }
  }
  EXPECT_NE(companion.find(std::string("\nTls=") + mode + "\n"), std::string::npos) << companion;
  EXPECT_EQ(companion.rfind("Shmid=", 0), 0U) << companion;
  EXPECT_EQ(server.stop(), 0) << server.adapterLog();
  EXPECT_EQ(agentConfigFiles(server), std::vector<std::string>{});
}

bool mapsLibssl(const std::string& pid) {
  return fileText("/proc/" + pid + "/maps").find("/libssl.so") != std::string::npos;
}

// What the conversation must count, from what the clients sent and received in plaintext.
struct Plaintext {
  size_t alphaIn = 0, alphaOut = 0, betaIn = 0, betaOut = 0;
};

class TlsServerTest : public ::testing::TestWithParam<ServerVariant> {
 protected:
  // Publishes the configuration and answers one plain request: the worker's pid.
  std::string warmUp(PreloadedServer& server) {
    server.segment().publishConfig(publishedConfig());
    LoopbackConnection connection;
    HttpResponse response;
    EXPECT_TRUE(connection.open(server.httpPort()));
    EXPECT_TRUE(connection.exchange(getRequest("/warm", "warmup"), &response));
    EXPECT_TRUE(
        waitFor([&] { return server.segment().sum().globalCounters.requests == 1; }, seconds(10)));
    return response.header("X-Worker-Pid");
  }

  // Connection A at alpha: keep-alive 200, 404, a 1 MiB body read slowly, 302 with close.
  // Connection B at beta: one request sent in three pieces. Connection C: h2 by ALPN.
  // Connection D at beta, TLS 1.2: a request, a renegotiation, a second request.
  Plaintext converse(PreloadedServer& server) {
    Plaintext plain;
    std::string head, body;
    {
      TlsClient a;
      EXPECT_TRUE(a.open(server.sslPort(), nullptr, true));
      EXPECT_TRUE(a.send(request("/status/200", "www.alpha")));
      EXPECT_TRUE(a.receive(&head, &body));
      EXPECT_EQ(statusOf(head), 200);
      EXPECT_TRUE(a.send(request("/status/404", "www.alpha")));
      EXPECT_TRUE(a.receive(&head, &body));
      EXPECT_EQ(statusOf(head), 404);
      EXPECT_TRUE(a.send(request("/body/1048576", "www.alpha")));
      std::this_thread::sleep_for(milliseconds(300));  // the server's socket fills meanwhile
      EXPECT_TRUE(a.receive(&head, &body));
      EXPECT_EQ(body, pattern(1048576)) << "the body arrived changed";
      EXPECT_TRUE(a.send(request("/status/302", "www.alpha", true)));
      EXPECT_TRUE(a.receive(&head, &body));
      EXPECT_EQ(statusOf(head), 302);
      plain.alphaIn = a.sent;
      plain.alphaOut = a.received;
    }
    {
      TlsClient b;
      EXPECT_TRUE(b.open(server.sslPort()));
      std::string whole = request("/file/x", "beta", true);
      for (size_t at = 0; at < whole.size(); at += 20) {
        EXPECT_TRUE(b.send(whole.substr(at, 20)));
        std::this_thread::sleep_for(milliseconds(50));  // each piece read on its own
      }
      EXPECT_TRUE(b.receive(&head, &body));
      EXPECT_EQ(statusOf(head), 200);
      plain.betaIn = b.sent;
      plain.betaOut = b.received;
    }
    {
      TlsClient d;
      EXPECT_TRUE(d.open(server.sslPort(), nullptr, false, true));
      EXPECT_TRUE(d.send(request("/renegotiate", "beta")));
      EXPECT_TRUE(d.receive(&head, &body));
      EXPECT_TRUE(d.send(request("/file/y", "beta", true)));
      EXPECT_TRUE(d.receive(&head, &body));
      EXPECT_EQ(statusOf(head), 200);
      EXPECT_GT(d.renegotiations(), 0) << "the session did not renegotiate";
      plain.betaIn += d.sent;
      plain.betaOut += d.received;
    }
    {
      TlsClient c;
      EXPECT_TRUE(c.open(server.sslPort(), "\x02h2\x08http/1.1"));
      EXPECT_TRUE(c.send(request("/status/500", "www.alpha", true)));
      EXPECT_TRUE(c.receive(&head, &body));
    }
    return plain;
  }
};

TEST_P(TlsServerTest, PlaintextCountsLikePlainHttp) {
  PreloadedServer server(GetParam());
  ASSERT_TRUE(server.start()) << server.adapterLog();
  std::string worker = warmUp(server);
  bool after = std::string(GetParam().tlsLoad) == "after";
  if (after) {
    // Nothing of the shim loads the library: the server does, at its first SSL connection.
    EXPECT_FALSE(mapsLibssl(worker));
    EXPECT_NE(server.adapterLog().find("no libssl.so in the process at start-up"),
              std::string::npos)
        << server.adapterLog();
  }
  ResultStruct baseline = server.segment().sum();
  Plaintext plain = converse(server);
  if (after) {
    EXPECT_TRUE(mapsLibssl(worker));
  }

  ResultStruct got{};
  // The segment is read without its semaphore, so a flush can be seen half done: wait for the
  // categories too, which a flush writes after the sites.
  auto settled = [&] {
    got = difference(server.segment().sum(), baseline);
    return got.globalCounters.connections == 4 && got.globalCounters.requests == 7 &&
           got.siteCounters[0].bytesSent == static_cast<int32_t>(plain.alphaOut) &&
           got.siteCounters[1].bytesSent == static_cast<int32_t>(plain.betaOut) &&
           got.categoryCounters[0][1].bytesSent == static_cast<int32_t>(plain.alphaOut) &&
           got.categoryCounters[1][0].requests == 2;
  };
  waitFor(settled, seconds(10));
  const CounterBlock& global = got.globalCounters;
  EXPECT_EQ(global.connections, 4);
  EXPECT_EQ(global.requests, 7);  // not the h2 connection's
  EXPECT_EQ(global.status3xx, 1);
  EXPECT_EQ(global.status4xx, 1);
  EXPECT_EQ(global.status5xx, 0);
  EXPECT_EQ(global.errors, 1);
  // The wire: every plaintext byte and the handshakes and records around them.
  EXPECT_GT(global.bytesReceived, static_cast<int32_t>(plain.alphaIn + plain.betaIn));
  EXPECT_GT(global.bytesSent, static_cast<int32_t>(plain.alphaOut + plain.betaOut));

  const CounterBlock& alpha = got.siteCounters[0];
  EXPECT_EQ(alpha.connections, 1);
  EXPECT_EQ(alpha.requests, 4);
  EXPECT_EQ(alpha.bytesReceived, static_cast<int32_t>(plain.alphaIn));
  EXPECT_EQ(alpha.bytesSent, static_cast<int32_t>(plain.alphaOut));
  EXPECT_EQ(alpha.status3xx, 1);
  EXPECT_EQ(alpha.status4xx, 1);
  EXPECT_EQ(alpha.aborted, 0);
  EXPECT_EQ(got.categoryCounters[0][0].requests, 3);  // /status/*
  EXPECT_EQ(got.categoryCounters[0][1].requests, 4);  // *
  EXPECT_EQ(got.categoryCounters[0][1].bytesSent, static_cast<int32_t>(plain.alphaOut));
  EXPECT_GT(got.categoryCounters[0][1].responseTime, 0.0);
  const CounterBlock& beta = got.siteCounters[1];
  EXPECT_EQ(beta.connections, 2);
  EXPECT_EQ(beta.requests, 3);
  EXPECT_EQ(beta.bytesReceived, static_cast<int32_t>(plain.betaIn));
  EXPECT_EQ(beta.bytesSent, static_cast<int32_t>(plain.betaOut));
  EXPECT_EQ(got.categoryCounters[1][0].requests, 2);  // /file/*
  expectModeFileThenStop(server, "plaintext");
}

using BytesOnlyTest = TlsServerTest;

TEST_P(BytesOnlyTest, SslConnectionsCountTheirWireOnly) {
  PreloadedServer server(GetParam());
  ASSERT_TRUE(server.start()) << server.adapterLog();
  warmUp(server);
  ResultStruct baseline = server.segment().sum();
  Plaintext plain = converse(server);
  ResultStruct got{};
  waitFor(
      [&] {
        got = difference(server.segment().sum(), baseline);
        return got.globalCounters.connections == 4 &&
               got.globalCounters.bytesSent > static_cast<int32_t>(plain.alphaOut);
      },
      seconds(10));
  EXPECT_EQ(got.globalCounters.connections, 4);
  EXPECT_EQ(got.globalCounters.requests, 0);
  EXPECT_EQ(got.globalCounters.status3xx + got.globalCounters.status4xx, 0);
  EXPECT_GT(got.globalCounters.bytesReceived, static_cast<int32_t>(plain.alphaIn + plain.betaIn));
  EXPECT_GT(got.globalCounters.bytesSent, static_cast<int32_t>(plain.alphaOut + plain.betaOut));
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(got.siteCounters[s].requests, 0) << s;
    EXPECT_EQ(got.siteCounters[s].bytesSent, 0) << s;
    EXPECT_EQ(got.siteCounters[s].bytesReceived, 0) << s;
  }
  expectModeFileThenStop(server, "bytes");
}

// {name, library, type, reader, workers, threads, exit, interval, module, load, bio, calls, mode}
const ServerVariant kMetered[] = {
    {"threaded_socket_bio_ex_calls", "libapache2_vo_hx.so", 3, "read", 1, 4, "exit", 1,
     VOSTREL_TLS_MODULE, "start", "socket", "ex", nullptr},
    {"prefork_own_bio_plain_calls", "libapache2_vo_hx.so", 0, "read", 1, 1, "exit", 1,
     VOSTREL_TLS_MODULE, "start", "own", "plain", nullptr},
    {"threaded_own_bio_read_ex", "libapache2_vo_hx.so", 3, "read", 1, 4, "exit", 1,
     VOSTREL_TLS_MODULE, "start", "own", "read_ex", nullptr},
    {"loaded_after_start_write_ex", "libnes_vo_hx.so", 2, "read", 1, 4, "exit", 1,
     VOSTREL_TLS_MODULE, "after", "socket", "write_ex", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Modules, TlsServerTest, ::testing::ValuesIn(kMetered),
                         [](const auto& info) { return std::string(info.param.name); });

const ServerVariant kBytes[] = {
    {"threaded_bytes", "libapache2_vo_hx.so", 3, "read", 1, 4, "exit", 1, VOSTREL_TLS_MODULE,
     "start", "socket", "ex", "bytes"},
    {"prefork_own_bio_bytes", "libapache2_vo_hx.so", 0, "read", 1, 1, "exit", 1, VOSTREL_TLS_MODULE,
     "start", "own", "plain", "bytes"},
};
INSTANTIATE_TEST_SUITE_P(Modules, BytesOnlyTest, ::testing::ValuesIn(kBytes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel::testing
