// preloaded_server.h -- one run of vostrel_test_server with a shim library preloaded: a server
// root and agent directory of its own, the configuration files of the chosen server family, the
// real start-up path (WEB_SERVER, WEB_SERVER_ROOT, VOSTREL_AGENT_DIR, LD_PRELOAD), and the
// server's real segment read through the test support's SegmentReader.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/segment_reader.h"

namespace vostrel::testing {

struct ServerVariant {
  const char* name;
  const char* library;  // file name of the shim library in the build tree
  int type;             // process model and server family: 0 and 3 Apache, 1 and 2 Netscape
  const char* reader;   // read call of the server: read, recv, readv, recvfrom
  int workers;
  int threads;
  const char* exitMode = "exit";  // how a worker ends: see the test server's --exit
  int requestInterval = 1;        // REQUEST_INTERVAL of the server's environment
  // HTTPS on the SSL port through the test server's TLS module (null: plain HTTP there): the
  // module's path, and the test server's --tls-load, --tls-bio and --tls-calls. A certificate
  // is made for the run with `openssl req`.
  const char* tlsModule = nullptr;
  const char* tlsLoad = "start";
  const char* tlsBio = "socket";
  const char* tlsCalls = "ex";
  const char* tlsMode = nullptr;  // VOSTREL_TLS of the server's environment; null: unset
};

class PreloadedServer {
 public:
  explicit PreloadedServer(const ServerVariant& variant);
  ~PreloadedServer();

  // Writes the configuration files, starts the server and attaches its segment.
  bool start();
  // SIGTERM; answers the exit code (0 when it stopped cleanly), -1 on timeout.
  int stop();

  int httpPort() const { return httpPort_; }
  int sslPort() const { return sslPort_; }
  // False for type 1: its one configured endpoint is the HTTP port, the other is not measured.
  bool sslMeasured() const { return variant_.type != 1; }
  SegmentReader& segment() { return segment_; }
  const std::string& root() const { return root_; }
  std::string adapterLog() const;
  const ServerVariant& variant() const { return variant_; }

 private:
  void writeConfiguration();
  ServerVariant variant_;
  std::string root_;
  int httpPort_ = 0;
  int sslPort_ = 0;
  ChildProcess process_;
  SegmentReader segment_;
};

}  // namespace vostrel::testing
