// bench_hooks.cc -- what the hooks add to the server's own calls: read and write on descriptors
// the shim does not track, one whole measured request, the read and write of a keep-alive
// request (typical configuration), what the extension figures add to it, one HTTP/2 stream's
// request and answer on an h2c connection, the same two over HTTPS through the TLS hooks; and
// the resident memory of the descriptor table. Each hooked case
// runs beside the same calls made straight to the "real" function, and the differences are printed
// with their targets.
//
// The TLS stand-ins play a library with a socket BIO: SSL_read reads the socket (through the
// read hook when hooked, as libssl's own read would be) and hands over the request's
// plaintext; SSL_write writes the response to the socket the same way; SSL_get_fd answers the
// connection.
//
// This program defines read, write, accept, close, ... itself (it links the shim's objects), so
// its plain calls go through the hooks. The real functions are replaced by stand-ins that do
// no system call, so that both variants do the same work but the hook's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/base/process_state.h"
#include "common/counting/config_copy.h"
#include "common/counting/extension_counting.h"
#include "common/counting/plain_counting.h"
#include "common/counting/result_ops.h"
#include "common/counting/slot_table.h"
#include "common/counting/thread_extension.h"
#include "shim/descriptor_table.h"
#include "shim/http2_pool.h"
#include "shim/listen_sockets.h"
#include "shim/real_calls.h"
#include "shim/tls_calls.h"
#include "shim/tls_hooks.h"

namespace vostrel {
namespace {

const std::string kRequest =
    "GET /shop/catalog/item.jsp?id=1234&lang=en HTTP/1.1\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
    "Connection: keep-alive\r\n"
    "Host: shop.example.com\r\n"
    "\r\n";
// The head a browser sends for a page of a site it has visited (about 640 bytes): Host first,
// long Accept, User-Agent, Referer and Cookie lines, the fetch metadata.
const std::string kBrowserRequest =
    "GET /shop/catalog/item.jsp?id=1234&lang=en&ref=home HTTP/1.1\r\n"
    "Host: shop.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;"
    "q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://shop.example.com/shop/catalog/index.jsp?lang=en\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=4f1c2a9e8b7d6c5e4f3a2b1c0d9e8f7a; cart=17; theme=light; consent=yes\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "\r\n";
// What the stand-in read hands over: kRequest, or kBrowserRequest for the browser case.
const std::string* readRequest = &kRequest;

const std::string kResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 120\r\n\r\n" +
    std::string(120, 'x');

void setText(char* field, int size, const std::string& text) {
  std::memset(field, 0, static_cast<size_t>(size));
  std::memcpy(field, text.data(), std::min(text.size(), static_cast<size_t>(size) - 1));
}

// A typical configuration: three sites; the request's site has five categories of two
// patterns each, one of which matches.
void installTypicalConfig() {
  static ConfigInfo config;
  std::memset(&config, 0, sizeof config);
  config.numSites = 3;
  config.configVersion = 1;
  config.flushInterval = 3600;
  const char* sites[] = {"www.example.com", "api.example.com", "shop.example.com"};
  for (int s = 0; s < 3; ++s) {
    setText(config.siteNames[s], kNameSize, sites[s]);
    config.numSiteCategories[s] = 5;
    for (int c = 0; c < 5; ++c) {
      CategoryInfo& category = config.siteCategories[s][c];
      category.numSections = 2;
      const char* first[] = {"/img/", "/css/", "/js/", "/api/", "/shop/catalog/"};
      for (int j = 0; j < 2; ++j) {
        SectionInfo& section = category.sections[j];
        section.numPieces = 1;
        setText(section.pieces[0], kPieceSize, j == 0 ? first[c] : ".jsp");
        section.pieceLengths[0] = static_cast<int32_t>(std::strlen(section.pieces[0]));
        section.leadingWildcard = j == 1;
        section.trailingWildcard = j == 0;
      }
    }
  }
  setConfigInfo(config);
}

int listener = -1;
int sslListener = -1;
sockaddr_in listenAddress{};

int listenLoopback() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  real_listen()(s, 512);
  return s;
}

void setUpProcess() {
  char pattern[] = "/tmp/vostrel-bench-XXXXXX";
  std::string dir = mkdtemp(pattern);
  mkdir((dir + "/logs").c_str(), 0700);
  setenv("VOSTREL_AGENT_DIR", dir.c_str(), 1);
  webServerType.store(ServerModel::kThreadedListener);
  createDescriptorTable(65536);
  createResultStruct(ServerModel::kThreadedListener);
  reserveHttp2Pool();
  installTypicalConfig();
  numStructures.store(1);
  parentPid.store(static_cast<int32_t>(getpid()));
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  listenAddress.sin_family = AF_INET;
  listenAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&listenAddress), sizeof listenAddress);
  socklen_t length = sizeof listenAddress;
  getsockname(listener, reinterpret_cast<sockaddr*>(&listenAddress), &length);
  real_listen()(listener, 512);
  appendListenSocket(SocketKind::kPlainHttp, listener);
  sslListener = listenLoopback();
  appendListenSocket(SocketKind::kSsl, sslListener);
  vostrelShimEnabled.store(true);
}

// --- stand-ins for the real functions ------------------------------------------------------
// The hooked and the direct variant make the same call to the same stand-in, so the difference
// is exactly what the hook adds; the kernel's own cost (and its noise) is left out.

constexpr int kConnection = 500;  // the descriptor number the stand-in accept hands out

ssize_t fakeRead(int, void* buffer, size_t count) {
  size_t n = std::min(count, readRequest->size());
  std::memcpy(buffer, readRequest->data(), n);
  return static_cast<ssize_t>(n);
}

// --- HTTP/2 (h2c with prior knowledge): the same request as kRequest, as a browser sends it ----
// The first read carries the preface, SETTINGS and stream 1's HEADERS, whose fields go into the
// client's dynamic table (literals with incremental indexing); every later read is the next
// stream's HEADERS naming them by index, as browsers' repeated requests do. The answer is a
// HEADERS frame (:status 200 and content-type) and one DATA frame of 120 bytes ending the stream,
// after the server's SETTINGS the first time.
std::string h2Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string out;
  const auto length = static_cast<uint32_t>(payload.size());
  for (int shift : {16, 8, 0}) out += static_cast<char>(length >> shift);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift);
  return out + payload;
}

std::string h2Indexed(const std::string& name, const std::string& value) {
  return std::string(1, '\x40') + static_cast<char>(name.size()) + name +
         static_cast<char>(value.size()) + value;
}

constexpr uint8_t kH2Headers = 1;
constexpr uint8_t kH2EndStreamAndHeaders = 0x5;

const std::string kH2FirstBlock =
    std::string("\x82\x87") +  // :method GET, :scheme https (static table)
    h2Indexed(":authority", "shop.example.com") +
    h2Indexed(":path", "/shop/catalog/item.jsp?id=1234&lang=en") +
    h2Indexed("accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8") +
    h2Indexed("accept-language", "en-US,en;q=0.5") +
    h2Indexed("user-agent",
              "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0");
// The five entries by index, newest (62) first.
const std::string kH2LaterBlock = "\x82\x87\xc2\xc1\xc0\xbf\xbe";
const std::string kH2Response =
    h2Frame(kH2Headers, 0x4, 1, std::string("\x88\x0f\x10\x09text/html", 13)) +
    h2Frame(0, 0x1, 1, std::string(120, 'x'));

uint32_t h2NextStream = 1;
std::string h2ClientBytes;  // what the next fakeRead2 hands over
std::string h2ServerBytes;  // the answer to the last stream read

// The next stream's request (the connection's opening first); its answer in h2ServerBytes.
void nextHttp2Exchange() {
  const uint32_t stream = h2NextStream;
  h2NextStream += 2;
  h2ClientBytes = stream == 1
                      ? std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2Frame(4, 0, 0, "") +
                            h2Frame(kH2Headers, kH2EndStreamAndHeaders, 1, kH2FirstBlock)
                      : h2Frame(kH2Headers, kH2EndStreamAndHeaders, stream, kH2LaterBlock);
  h2ServerBytes = kH2Response;
  for (size_t at : {size_t{5}, kH2Response.size() - 120 - 4}) {  // both frames' stream ids
    for (int i = 0; i < 4; ++i) h2ServerBytes[at + i] = static_cast<char>(stream >> (24 - 8 * i));
  }
  if (stream == 1) h2ServerBytes = h2Frame(4, 0, 0, "") + h2ServerBytes;  // the server's SETTINGS
}

ssize_t fakeRead2(int, void* buffer, size_t count) {
  size_t n = std::min(count, h2ClientBytes.size());
  std::memcpy(buffer, h2ClientBytes.data(), n);
  return static_cast<ssize_t>(n);
}
ssize_t fakeWrite(int, const void*, size_t count) { return static_cast<ssize_t>(count); }
int fakeAccept(int, sockaddr*, socklen_t*) { return kConnection; }
int fakeClose(int) { return 0; }

// The TLS library's stand-ins. `throughHooks`: the socket calls go through the read and write
// hooks (hooked variant) or straight to the stand-ins (direct variant).
bool throughHooks = false;
struct FakeSession {
  int fd;
} session{kConnection};
FakeSession bio{0};

TlsSession* fakeSession() { return reinterpret_cast<TlsSession*>(&session); }

int fakeSslRead(TlsSession*, void* data, int count) {
  char wire[4096];
  ssize_t got = throughHooks ? read(kConnection, wire, sizeof wire)
                             : fakeRead(kConnection, wire, sizeof wire);
  int n = std::min(count, static_cast<int>(kRequest.size()));
  std::memcpy(data, kRequest.data(), static_cast<size_t>(n));
  return got > 0 ? n : -1;
}
int fakeSslWrite(TlsSession*, const void* data, int count) {
  ssize_t sent = throughHooks ? write(kConnection, data, static_cast<size_t>(count) + 22)
                              : fakeWrite(kConnection, data, static_cast<size_t>(count) + 22);
  return sent > 0 ? count : -1;
}
TlsBio* fakeGetRbio(const TlsSession*) { return reinterpret_cast<TlsBio*>(&bio); }
int fakeGetFd(const TlsSession* s) { return reinterpret_cast<const FakeSession*>(s)->fd; }
void fakeAlpn(const TlsSession*, const unsigned char** protocol, unsigned* length) {
  *protocol = nullptr;
  *length = 0;
}

void* tlsStandIn(const char* name) {
  std::string call = name;
  if (call == "SSL_read") return reinterpret_cast<void*>(&fakeSslRead);
  if (call == "SSL_write") return reinterpret_cast<void*>(&fakeSslWrite);
  if (call == "SSL_get_rbio") return reinterpret_cast<void*>(&fakeGetRbio);
  if (call == "SSL_get_fd") return reinterpret_cast<void*>(&fakeGetFd);
  if (call == "SSL_get0_alpn_selected") return reinterpret_cast<void*>(&fakeAlpn);
  return nullptr;
}

bool http2StandIns = false;  // read hands over HTTP/2 frames (nextHttp2Exchange)

void* standIn(const char* name) {
  std::string call = name;
  if (call == "read") {
    return http2StandIns ? reinterpret_cast<void*>(&fakeRead2) : reinterpret_cast<void*>(&fakeRead);
  }
  if (call == "write") return reinterpret_cast<void*>(&fakeWrite);
  if (call == "accept") return reinterpret_cast<void*>(&fakeAccept);
  if (call == "close") return reinterpret_cast<void*>(&fakeClose);
  return nullptr;
}

// For the life of one benchmark function: the library's own output and file reads between
// benchmarks go through the same hooks and need the real functions.
class StandIns {
 public:
  StandIns() { install(&standIn); }
  ~StandIns() { install(nullptr); }

 private:
  static void install(SymbolLookup lookup) {
    for (RealCall call :
         {RealCall::k_read, RealCall::k_write, RealCall::k_accept, RealCall::k_close}) {
      setSymbolLookupForTests(call, lookup);
    }
    for (TlsCall call : {TlsCall::k_SSL_read, TlsCall::k_SSL_write, TlsCall::k_SSL_get_rbio,
                         TlsCall::k_SSL_get_fd, TlsCall::k_SSL_get0_alpn_selected}) {
      setTlsLookupForTests(call, lookup == nullptr ? nullptr : &tlsStandIn);
    }
  }
};

// For the life of one benchmark function: how the slots are counted. Plain, as in a worker that
// one thread serves (its first measured connection armed it); locked, as once a second thread
// counts. Benchmarks set it themselves, since a process arms only once.
class SlotCounting {
 public:
  explicit SlotCounting(bool plain) {
    disarmPlainCountingForTests();
    plain_ = plain && armPlainCounting();
  }
  ~SlotCounting() { disarmPlainCountingForTests(); }
  SlotCounting(const SlotCounting&) = delete;
  SlotCounting& operator=(const SlotCounting&) = delete;
  bool plain() const { return plain_; }

 private:
  bool plain_ = false;
};

char buffer[4096];

// --- read and write on descriptors the shim does not track (measurement on) ----------------

void BM_UntrackedRead(benchmark::State& state, bool hooked) {
  StandIns standIns;
  auto direct = real_read();
  for (auto _ : state) {
    benchmark::DoNotOptimize(hooked ? read(7, buffer, 1) : direct(7, buffer, 1));
  }
}

void BM_UntrackedWrite(benchmark::State& state, bool hooked) {
  StandIns standIns;
  auto direct = real_write();
  for (auto _ : state) {
    benchmark::DoNotOptimize(hooked ? write(7, buffer, 1) : direct(7, buffer, 1));
  }
}

// --- the read and write of one keep-alive request on a measured connection ------------------

void BM_KeepAliveReadWrite(benchmark::State& state, bool hooked) {
  StandIns standIns;
  SlotCounting counting(/*plain=*/true);
  accept(listener, nullptr, nullptr);  // kConnection becomes a measured connection
  auto realRead = real_read();
  auto realWrite = real_write();
  for (auto _ : state) {
    ssize_t got = hooked ? read(kConnection, buffer, sizeof buffer)
                         : realRead(kConnection, buffer, sizeof buffer);
    ssize_t sent = hooked ? write(kConnection, kResponse.data(), kResponse.size())
                          : realWrite(kConnection, kResponse.data(), kResponse.size());
    benchmark::DoNotOptimize(got + sent);
  }
  close(kConnection);
}

// --- the same request counted without and with locked instructions --------------------------
// A worker's one serving thread counts inside plain-counting sections (its monitor keeps out
// while it takes the slots), so its adds are loads and stores; once a second thread counts, they
// are locked.

// One accepted connection, then a request read and its response written per iteration, all
// through the hooks.
void hookedKeepAliveLoop(benchmark::State& state) {
  accept(listener, nullptr, nullptr);
  for (auto _ : state) {
    ssize_t got = read(kConnection, buffer, sizeof buffer);
    ssize_t sent = write(kConnection, kResponse.data(), kResponse.size());
    benchmark::DoNotOptimize(got + sent);
  }
  close(kConnection);
}

void BM_KeepAlivePlainCounting(benchmark::State& state, bool plain) {
  StandIns standIns;
  SlotCounting counting(plain);
  if (plain && !counting.plain()) {
    state.SkipWithError("membarrier refused: no plain counting on this kernel");
    return;
  }
  hookedKeepAliveLoop(state);
}

// --- what the extension figures add to that keep-alive request ------------------------------
// The same hooked read and write, with the extension's counting off (as without a segment),
// on with one counting thread (one-slot workers, the module: plain adds; armed), and on in a
// threaded worker: into the thread's own copy once the pool is mapped (plain adds), and before
// that, as a thread beyond the pool counts, into the shared copy (atomic adds; threadedShared
// runs first).
// The typical configuration's request matches a site and a category.
enum ExtensionMode {
  kExtensionOff,
  kExtensionOneThread,
  kExtensionOffLocked,
  kExtensionThreadedShared,
  kExtensionThreaded
};

void BM_KeepAliveExtension(benchmark::State& state, ExtensionMode mode) {
  StandIns standIns;
  if (mode == kExtensionThreaded && !mapThreadExtensions()) {
    state.SkipWithError("no pool of per-thread copies");
    return;
  }
  const bool threaded = mode == kExtensionThreaded || mode == kExtensionThreadedShared;
  extensionThreaded.store(threaded);
  extensionCounting.store(mode != kExtensionOff && mode != kExtensionOffLocked);
  // One counting thread is a serving thread that armed: its slot and shared-copy adds are plain.
  // A threaded worker's several threads count their slots locked.
  SlotCounting counting(/*plain=*/mode == kExtensionOff || mode == kExtensionOneThread);
  hookedKeepAliveLoop(state);
  extensionCounting.store(false);
}

// --- one HTTP/2 request on a measured h2c connection: its stream's HEADERS read, its answer
// written -----------------------------------------------------------------------------------
class Http2StandIns {
 public:
  Http2StandIns() { h2NextStream = 1; }
  ~Http2StandIns() { http2StandIns = false; }
  Http2StandIns(const Http2StandIns&) = delete;
  Http2StandIns& operator=(const Http2StandIns&) = delete;

 private:
  bool chosen_ = (http2StandIns = true);  // before the stand-ins are installed
  StandIns standIns_;
};

// Requests the process counted (a check that the hooked runs meter what they are given).
int32_t countedRequestsSoFar() {
  int32_t sum = 0;
  for (int slot = 0; slot < currMaxSockets.load(); ++slot) {
    sum += slotResult(slot).globalCounters.requests;
  }
  return sum;
}

// `requests` stream exchanges on one connection (its opening first), through the hooks or
// straight to the stand-ins. Not inlined: instruction counts are taken under its name.
__attribute__((noinline)) void runHttp2Requests(long requests, bool hooked) {
  auto realRead = real_read();
  auto realWrite = real_write();
  for (long i = 0; i < requests; ++i) {
    nextHttp2Exchange();
    ssize_t got = hooked ? read(kConnection, buffer, sizeof buffer)
                         : realRead(kConnection, buffer, sizeof buffer);
    ssize_t sent = hooked ? write(kConnection, h2ServerBytes.data(), h2ServerBytes.size())
                          : realWrite(kConnection, h2ServerBytes.data(), h2ServerBytes.size());
    benchmark::DoNotOptimize(got + sent);
  }
}

// The same for HTTP/1 keep-alive requests.
__attribute__((noinline)) void runHttp1Requests(long requests, bool hooked) {
  auto realRead = real_read();
  auto realWrite = real_write();
  for (long i = 0; i < requests; ++i) {
    ssize_t got = hooked ? read(kConnection, buffer, sizeof buffer)
                         : realRead(kConnection, buffer, sizeof buffer);
    ssize_t sent = hooked ? write(kConnection, kResponse.data(), kResponse.size())
                          : realWrite(kConnection, kResponse.data(), kResponse.size());
    benchmark::DoNotOptimize(got + sent);
  }
}

void BM_Http2KeepAliveReadWrite(benchmark::State& state, bool hooked) {
  Http2StandIns standIns;
  SlotCounting counting(/*plain=*/true);
  accept(listener, nullptr, nullptr);
  runHttp2Requests(1, hooked);  // the connection's opening
  for (auto _ : state) runHttp2Requests(1, hooked);
  close(kConnection);
}

// --- one whole measured request: accept, read, write, close ---------------------------------

void BM_WholeRequest(benchmark::State& state, bool hooked) {
  StandIns standIns;
  SlotCounting counting(/*plain=*/true);
  auto realAccept = real_accept();
  auto realRead = real_read();
  auto realWrite = real_write();
  auto realClose = real_close();
  for (auto _ : state) {
    int d = hooked ? accept(listener, nullptr, nullptr) : realAccept(listener, nullptr, nullptr);
    ssize_t got = hooked ? read(d, buffer, sizeof buffer) : realRead(d, buffer, sizeof buffer);
    ssize_t sent = hooked ? write(d, kResponse.data(), kResponse.size())
                          : realWrite(d, kResponse.data(), kResponse.size());
    benchmark::DoNotOptimize(got + sent);
    benchmark::DoNotOptimize(hooked ? close(d) : realClose(d));
  }
}

// --- the same over HTTPS: SSL_read and SSL_write, each with its socket call underneath -----

void BM_HttpsKeepAliveReadWrite(benchmark::State& state, bool hooked) {
  StandIns standIns;
  SlotCounting counting(/*plain=*/true);
  accept(sslListener, nullptr, nullptr);  // kConnection becomes a measured SSL connection
  throughHooks = hooked;
  for (auto _ : state) {
    int got = hooked ? SSL_read(fakeSession(), buffer, sizeof buffer)
                     : fakeSslRead(fakeSession(), buffer, sizeof buffer);
    int size = static_cast<int>(kResponse.size());
    int sent = hooked ? SSL_write(fakeSession(), kResponse.data(), size)
                      : fakeSslWrite(fakeSession(), kResponse.data(), size);
    benchmark::DoNotOptimize(got + sent);
  }
  throughHooks = false;
  close(kConnection);
}

void BM_HttpsWholeRequest(benchmark::State& state, bool hooked) {
  StandIns standIns;
  SlotCounting counting(/*plain=*/true);
  auto realAccept = real_accept();
  auto realClose = real_close();
  throughHooks = hooked;
  for (auto _ : state) {
    int d =
        hooked ? accept(sslListener, nullptr, nullptr) : realAccept(sslListener, nullptr, nullptr);
    int got = hooked ? SSL_read(fakeSession(), buffer, sizeof buffer)
                     : fakeSslRead(fakeSession(), buffer, sizeof buffer);
    int size = static_cast<int>(kResponse.size());
    int sent = hooked ? SSL_write(fakeSession(), kResponse.data(), size)
                      : fakeSslWrite(fakeSession(), kResponse.data(), size);
    benchmark::DoNotOptimize(got + sent);
    benchmark::DoNotOptimize(hooked ? close(d) : realClose(d));
  }
  throughHooks = false;
}

BENCHMARK_CAPTURE(BM_UntrackedRead, direct, false);
BENCHMARK_CAPTURE(BM_UntrackedRead, hooked, true);
BENCHMARK_CAPTURE(BM_UntrackedWrite, direct, false);
BENCHMARK_CAPTURE(BM_UntrackedWrite, hooked, true);
BENCHMARK_CAPTURE(BM_KeepAliveReadWrite, direct, false);
BENCHMARK_CAPTURE(BM_KeepAliveReadWrite, hooked, true);
BENCHMARK_CAPTURE(BM_KeepAlivePlainCounting, locked, false);
BENCHMARK_CAPTURE(BM_KeepAlivePlainCounting, plain, true);
BENCHMARK_CAPTURE(BM_KeepAliveExtension, off, kExtensionOff);
BENCHMARK_CAPTURE(BM_KeepAliveExtension, oneThread, kExtensionOneThread);
BENCHMARK_CAPTURE(BM_KeepAliveExtension, offLocked, kExtensionOffLocked);
BENCHMARK_CAPTURE(BM_KeepAliveExtension, threadedShared, kExtensionThreadedShared);
BENCHMARK_CAPTURE(BM_KeepAliveExtension, threaded, kExtensionThreaded);
BENCHMARK_CAPTURE(BM_Http2KeepAliveReadWrite, direct, false);
BENCHMARK_CAPTURE(BM_Http2KeepAliveReadWrite, hooked, true);
BENCHMARK_CAPTURE(BM_WholeRequest, direct, false);
BENCHMARK_CAPTURE(BM_WholeRequest, hooked, true);
BENCHMARK_CAPTURE(BM_HttpsKeepAliveReadWrite, direct, false);
BENCHMARK_CAPTURE(BM_HttpsKeepAliveReadWrite, hooked, true);
BENCHMARK_CAPTURE(BM_HttpsWholeRequest, direct, false);
BENCHMARK_CAPTURE(BM_HttpsWholeRequest, hooked, true);

// Collects the mean time of every run so the pairs can be compared at the end.
class PairReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      times[run.run_name.str()] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The descriptor table for a hard limit of 1,048,576: what a server that used its first 10,000
// descriptor numbers and closed every number once adds to its resident memory.
void reportDescriptorTableMemory() {
  vostrelShimEnabled.store(false);
  long before = residentKiB();
  createDescriptorTable(1048576);
  for (int d = 0; d < 10000; ++d) {
    markAcceptedConnection(d, SocketKind::kPlainHttp);
    setFdFor(d, d % 75);
  }
  for (int d = 0; d < 1048576; ++d) {  // the close hook's flag updates, on every number
    setSocketClosed(d, true);
    setSeenHttpConnection(d, false);
  }
  long after = residentKiB();
  std::printf("descriptor table, limit 1048576: %ld KiB resident added (target <= 2048 KiB)\n",
              after - before);
  createDescriptorTable(65536);
  vostrelShimEnabled.store(true);
}

}  // namespace
}  // namespace vostrel

// bench_hooks --requests PROTOCOL MODE N: N keep-alive requests of PROTOCOL (http1, browser: the
// same with a browser's head of about 640 bytes, http2) on
// one measured connection, MODE hooked or direct, and nothing else: what
// request_instructions.py counts under callgrind.
int countedRequests(const char* protocol, const char* mode, long requests) {
  using namespace vostrel;
  const bool hooked = std::strcmp(mode, "hooked") == 0;
  SlotCounting counting(/*plain=*/true);
  const int32_t before = countedRequestsSoFar();
  if (std::strcmp(protocol, "http2") == 0) {
    Http2StandIns standIns;
    accept(listener, nullptr, nullptr);
    runHttp2Requests(requests, hooked);
    close(kConnection);
  } else {
    // http1: the typical GET; browser: the browser's head, same answer.
    if (std::strcmp(protocol, "browser") == 0) readRequest = &kBrowserRequest;
    StandIns standIns;
    accept(listener, nullptr, nullptr);
    runHttp1Requests(requests, hooked);
    close(kConnection);
    readRequest = &kRequest;
  }
  const int32_t counted = countedRequestsSoFar() - before;
  std::printf("%s %s: %ld requests, %d counted\n", protocol, mode, requests, counted);
  if (std::strcmp(protocol, "http2") == 0 && http2PoolBase() != nullptr) {
    // What one connection's entry made resident of the pool (nothing else touched it).
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((http2PoolBytes() + page - 1) / page);
    mincore(const_cast<void*>(http2PoolBase()), http2PoolBytes(), pages.data());
    std::size_t resident = 0;
    for (unsigned char p : pages) resident += p & 1;
    std::printf(
        "HTTP/2 entry: %zu bytes of address space each (pool %zu KiB), %zu KiB resident "
        "after one connection\n",
        sizeof(Http2Entry), http2PoolBytes() / 1024, resident * page / 1024);
  }
  return hooked && counted != requests ? 1 : 0;
}

int main(int argc, char** argv) {
  vostrel::setUpProcess();
  if (argc == 5 && std::strcmp(argv[1], "--requests") == 0) {
    return countedRequests(argv[2], argv[3], std::atol(argv[4]));
  }
  benchmark::Initialize(&argc, argv);
  vostrel::PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  struct Pair {
    const char* what;
    const char* name;
    double targetNs;
  };
  std::printf("\nadded by the hooks (hooked - direct, same run, same stand-in real calls):\n");
  for (Pair pair :
       {Pair{"read, untracked descriptor", "BM_UntrackedRead", 2},
        Pair{"write, untracked descriptor", "BM_UntrackedWrite", 2},
        Pair{"keep-alive request, read + write (plain)", "BM_KeepAliveReadWrite", 250},
        Pair{"HTTP/2 request (h2c), HEADERS read + answer", "BM_Http2KeepAliveReadWrite", 500},
        Pair{"whole request, accept + read + write + close", "BM_WholeRequest", 500},
        Pair{"HTTPS keep-alive request, SSL_read + SSL_write", "BM_HttpsKeepAliveReadWrite", 250},
        Pair{"HTTPS whole request, accept + SSL_* + close", "BM_HttpsWholeRequest", 500}}) {
    auto& t = reporter.times;
    std::string base = pair.name;
    if (t.count(base + "/direct") == 0 || t.count(base + "/hooked") == 0) continue;
    double direct = t[base + "/direct"];
    double hooked = t[base + "/hooked"];
    std::printf("  %-46s %9.1f ns vs %9.1f ns: %+8.1f ns (ratio %.3f, target <= %.0f ns)\n",
                pair.what, hooked, direct, hooked - direct, hooked / direct, pair.targetNs);
  }
  if (auto& t = reporter.times; t.count("BM_KeepAlivePlainCounting/plain") != 0 &&
                                t.count("BM_KeepAlivePlainCounting/locked") != 0 &&
                                t.count("BM_KeepAliveReadWrite/direct") != 0) {
    double direct = t["BM_KeepAliveReadWrite/direct"];
    double locked = t["BM_KeepAlivePlainCounting/locked"];
    double plain = t["BM_KeepAlivePlainCounting/plain"];
    std::printf("  %-46s %9.1f ns vs %9.1f ns: %+8.1f ns (locked: %+.1f ns, target <= 250 ns)\n",
                "keep-alive request, plain counting", plain, direct, plain - direct,
                locked - direct);
  }
  std::printf("\nadded by the extension figures (on - off, same run, same hooked calls):\n");
  struct Extension {
    const char* what;
    const char* name;
    const char* off;  // the same slot counting with the extension off
  };
  for (Extension pair :
       {Extension{"keep-alive request, one counting thread", "oneThread", "off"},
        Extension{"keep-alive request, threaded (own copy, plain adds)", "threaded", "offLocked"},
        Extension{"keep-alive request, threaded past the pool (atomic)", "threadedShared",
                  "offLocked"}}) {
    auto& t = reporter.times;
    const std::string base = "BM_KeepAliveExtension/";
    if (t.count(base + pair.off) == 0 || t.count(base + pair.name) == 0) continue;
    double off = t[base + pair.off];
    double on = t[base + pair.name];
    std::printf("  %-46s %9.1f ns vs %9.1f ns: %+8.1f ns (target <= 10 ns)\n", pair.what, on, off,
                on - off);
  }
  vostrel::reportDescriptorTableMemory();
  benchmark::Shutdown();
  return 0;
}
