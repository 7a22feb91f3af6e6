// preloaded_server.cc -- server roots, configuration files and start-up of a preloaded server.
#include "tests/shim/preloaded_server.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/loopback_client.h"

namespace vostrel::testing {
namespace {

// An ASan runtime must come first in the initial library list: preload it ahead of the shim
// (this program is built with the same sanitizer, so it has the runtime loaded already).
std::string sanitizerRuntimeFirst() {
#if defined(__SANITIZE_ADDRESS__)
  Dl_info info{};
  // The lookup finds the runtime already loaded in this process, and dladdr gives the file it came
  // from, so no library path has to be configured.
  void* symbol = dlsym(RTLD_DEFAULT, "__asan_init");
  if (symbol != nullptr && dladdr(symbol, &info) != 0 && info.dli_fname != nullptr) {
    // The colon separates this entry from the shim's path, which the caller appends directly.
    return std::string(info.dli_fname) + ":";
  }
#endif
  return "";
}

// Replaces an existing file. The stream is closed on return, so the text is written out before the
// server starts.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
}

}  // namespace

// Prepares directories and port numbers without starting anything; start() writes the
// configuration and runs the server.
PreloadedServer::PreloadedServer(const ServerVariant& variant) : variant_(variant) {
  char pattern[] = "/tmp/vostrel-server-XXXXXX";
  root_ = mkdtemp(pattern);
  // mkdir makes one level at a time, so "/agent" must stand before "/agent/logs" in the list.
  for (const char* sub :
       {"/logs", "/conf", "/config", "/agent", "/agent/logs", "/agent/config", "/agent/data"}) {
    mkdir((root_ + sub).c_str(), 0700);
  }
  httpPort_ = freeLoopbackPort();
  // Nothing has been bound to the first port by this object yet, so the same number could come up
  // again. The two listeners need different ports.
  do {
    sslPort_ = freeLoopbackPort();
  } while (sslPort_ == httpPort_);
}

PreloadedServer::~PreloadedServer() {
  // The process is stopped before its root is deleted, since it keeps its logs and configuration
  // there.
  process_.stop(SIGTERM, std::chrono::seconds(10));
  std::string command = "rm -rf '" + root_ + "'";
  if (std::system(command.c_str()) != 0) std::perror("rm");
}

void PreloadedServer::writeConfiguration() {
  std::string http = std::to_string(httpPort_);
  std::string ssl = std::to_string(sslPort_);
  // Types 0 and 3 share one httpd.conf, and .vostrel_info tells them apart: "prefork" for 0,
  // "worker" for 3. Both ports are plain Listen lines; the VirtualHost with SSLEngine on marks the
  // second one as SSL.
  if (variant_.type == 0 || variant_.type == 3) {
    writeFile(root_ + "/conf/httpd.conf", "Listen 127.0.0.1:" + http + "\nListen 127.0.0.1:" + ssl +
                                              "\nMaxClients 8\n<VirtualHost 127.0.0.1:" + ssl +
                                              ">\nSSLEngine on\n</VirtualHost>\n");
    writeFile(root_ + "/logs/.vostrel_info", variant_.type == 0 ? "prefork\n" : "worker\n");
  } else if (variant_.type == 1) {
    // This file names the HTTP port alone; the SSL port reaches the server through its command
    // line.
    writeFile(root_ + "/config/magnus.conf", "MaxProcs 1\nAddress 127.0.0.1\nPort " + http + "\n");
  } else {
    // Here magnus.conf and server.xml hold no addresses. The endpoints stand in .vostrel_info,
    // "web" before the HTTP one and "on" before the SSL one.
    writeFile(root_ + "/config/magnus.conf", "MaxProcs 4\n");
    writeFile(root_ + "/config/server.xml", "<server/>\n");
    writeFile(root_ + "/logs/.vostrel_info",
              "web#127.0.0.1:" + http + "\non#127.0.0.1:" + ssl + "\n");
  }
}

// True means the server printed "ready" and its result segment is attached. The first failing step
// answers false without a reason, so callers print adapterLog(). The configuration is written
// first so that it is in place when the process starts.
bool PreloadedServer::start() {
  writeConfiguration();
  std::vector<std::string> argv = {VOSTREL_TEST_SERVER,
                                   "--type",
                                   std::to_string(variant_.type),
                                   "--root",
                                   root_,
                                   "--http",
                                   std::to_string(httpPort_),
                                   "--ssl",
                                   std::to_string(sslPort_),
                                   "--workers",
                                   std::to_string(variant_.workers),
                                   "--threads",
                                   std::to_string(variant_.threads),
                                   "--reader",
                                   variant_.reader,
                                   "--exit",
                                   variant_.exitMode};
  // A variant with a TLS module must also set tlsLoad, tlsBio and tlsCalls, because a std::string
  // cannot be built from a null pointer.
  if (variant_.tlsModule != nullptr) {
    std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
        "-keyout '" +
        root_ + "/conf/server.key' -out '" + root_ + "/conf/server.crt' >/dev/null 2>&1";
    // The key and certificate must exist before the server starts. Their output is discarded, so a
    // missing openssl command shows up just as a failed start.
    if (std::system(command.c_str()) != 0) return false;
    for (const std::string& argument :
         {std::string("--tls-module"), std::string(variant_.tlsModule), std::string("--tls-load"),
          std::string(variant_.tlsLoad), std::string("--tls-bio"), std::string(variant_.tlsBio),
          std::string("--tls-calls"), std::string(variant_.tlsCalls)}) {
      argv.push_back(argument);
    }
  }
  std::string library = std::string(VOSTREL_SHIM_DIR) + "/" + variant_.library;
  // Both Apache types run with WEB_SERVER=apache, the others with netscape.
  bool apache = variant_.type == 0 || variant_.type == 3;
  std::vector<std::string> environment = {
      "LD_PRELOAD=" + sanitizerRuntimeFirst() + library,
      std::string("WEB_SERVER=") + (apache ? "apache" : "netscape"),
      "WEB_SERVER_ROOT=" + root_,
      "VOSTREL_AGENT_DIR=" + root_ + "/agent",
      "REQUEST_INTERVAL=" + std::to_string(variant_.requestInterval),
      "NUM_SEMAPHORES=2",
      "SSL_FACTOR=on",
      "TSAN_OPTIONS=suppressions=" VOSTREL_SOURCE_DIR "/tests/shim/tsan_suppressions.txt",
  };
  // With a null tlsMode the variable is not added to the list at all, which differs from passing
  // it empty.
  if (variant_.tlsMode != nullptr)
    environment.push_back(std::string("VOSTREL_TLS=") + variant_.tlsMode);
  if (!process_.start(argv, environment)) return false;
  if (!process_.waitForLine("ready", std::chrono::seconds(10))) return false;
  int shmid = -1;
  // The registration may show up after the "ready" line, so it is polled for up to five seconds.
  // The lambda leaves the id in shmid; after a timeout that is still negative, and attach decides
  // the result.
  waitFor([&] { return (shmid = shmidFromRegistration(root_)) >= 0; }, std::chrono::seconds(5));
  return segment_.attach(shmid);
}

// The root stays in place until the destructor, so a test can still read adapterLog() and look for
// left-over files afterwards.
int PreloadedServer::stop() { return exitCodeOf(process_.stop(SIGTERM, std::chrono::seconds(15))); }

// Reads the file anew at each call, so later lines show up. Without a log file the answer is an
// empty string.
std::string PreloadedServer::adapterLog() const {
  std::ifstream file(root_ + "/agent/logs/web_log");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace vostrel::testing
