// fuzz_config_readers.cc -- arbitrary bytes as the server's configuration
// files: httpd.conf (shim with and without IBM HTTP Server, module reader),
// magnus.conf and logs/.vostrel_info, an installed Apache tree's main file,
// nginx.conf and lighttpd.conf. The tables must stay within bounds.
//
// Input: the first byte picks the reader and SSL_FACTOR (bit 0x40: the
// installed Apache, nginx and lighttpd readers); the rest up to the first NUL
// byte is the main file, the rest after it logs/.vostrel_info.
//
// The readers get their files as memory streams over the input (nothing is
// written per run: files on disk made every run cost more than the readers),
// and the adapter log goes to a directory in memory (/dev/shm) when there is
// one.
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/discovery/apache_conf.h"
#include "common/discovery/endpoints.h"
#include "common/discovery/line_reader.h"
#include "common/discovery/server_info.h"

namespace {

char serverRoot[256];
char logPath[320];
unsigned runs = 0;

// The files of the current run, by their path below the server root; a null
// `data` means the file does not exist.
struct MemoryFile {
  const char* relative;
  const uint8_t* data;
  size_t size;
};
MemoryFile files[] = {{"conf/httpd.conf", nullptr, 0},    {"conf/apache2.conf", nullptr, 0},
                      {"conf/nginx.conf", nullptr, 0},    {"conf/lighttpd.conf", nullptr, 0},
                      {"logs/.vostrel_info", nullptr, 0}, {"config/magnus.conf", nullptr, 0},
                      {"config/server.xml", nullptr, 0}};
const uint8_t kEmpty[1] = {0};

MemoryFile* fileFor(const char* relative) {
  for (MemoryFile& file : files) {
    if (std::strcmp(file.relative, relative) == 0) return &file;
  }
  abort();
}

void writeFile(const char* relative, const uint8_t* data, size_t size) {
  MemoryFile* file = fileFor(relative);
  file->data = size == 0 || data == nullptr ? kEmpty : data;
  file->size = size;
}

void removeFile(const char* relative) { fileFor(relative)->data = nullptr; }

// openConfigFile's streams: the input's bytes, read-only, never copied.
FILE* openFromMemory(const char* path) {
  const size_t rootLength = std::strlen(serverRoot);
  if (std::strncmp(path, serverRoot, rootLength) == 0) {
    const char* relative = path + rootLength;
    while (*relative == '/') ++relative;
    for (const MemoryFile& file : files) {
      if (std::strcmp(file.relative, relative) != 0) continue;
      if (file.data == nullptr) break;
      return fmemopen(const_cast<uint8_t*>(file.data), file.size, "r");
    }
  }
  errno = ENOENT;
  return nullptr;
}

void checkText(const char* text, size_t size) {
  if (std::memchr(text, '\0', size) == nullptr) abort();
}

void checkTables() {
  using namespace vostrel;
  if (serverIdentity.numHttpPort < 0 || serverIdentity.numHttpPort > kMaxEndpoints) abort();
  if (serverIdentity.sslNumHttpPort < 0 || serverIdentity.sslNumHttpPort > kMaxEndpoints) abort();
  for (int i = 0; i < kMaxEndpoints; ++i) {
    checkText(serverIdentity.http[i].ipAddressName, kAddressTextSize);
    checkText(serverIdentity.ssl[i].sslIpAddressName, kAddressTextSize);
  }
  for (int i = 0; i < serverIdentity.numHttpPort; ++i) {
    if (checkForHttpPort(serverIdentity.http[i].ipAddress, serverIdentity.http[i].httpPort) != 1 &&
        serverIdentity.http[i].httpPort != kAnyPort)
      abort();
  }
  for (int i = 0; i < serverIdentity.sslNumHttpPort; ++i) {
    if (checkForSslPort(serverIdentity.ssl[i].sslIpAddress, serverIdentity.ssl[i].sslHttpPort) != 1)
      abort();
  }
  checkText(serverIdentity.rootDir, kRootDirSize);
  checkText(serverIdentity.workerUser, kWorkerNameSize);
  checkText(serverIdentity.workerGroup, kWorkerNameSize);
}

int removeEntry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

void removeServerRoot() { nftw(serverRoot, removeEntry, 8, FTW_DEPTH | FTW_PHYS); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::snprintf(serverRoot, sizeof serverRoot, "%s/vostrel-fuzz-root-XXXXXX", base);
  if (mkdtemp(serverRoot) == nullptr) abort();
  atexit(removeServerRoot);
  char agent[300];
  std::snprintf(agent, sizeof agent, "%s/agent", serverRoot);
  std::snprintf(logPath, sizeof logPath, "%s/logs/web_log", agent);
  for (const char* dir : {"/agent", "/agent/logs"}) {
    char path[512];
    std::snprintf(path, sizeof path, "%s%s", serverRoot, dir);
    mkdir(path, 0700);
  }
  vostrel::setConfigFileOpenerForTests(openFromMemory);
  setenv("VOSTREL_AGENT_DIR", agent, 1);
  setenv("WEB_SERVER_ROOT", serverRoot, 1);
  setenv("NUM_SEMAPHORES", "2", 1);
  setenv("REQUEST_INTERVAL", "5", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vostrel;
  if (size == 0) return 0;
  uint8_t mode = data[0];
  const uint8_t* body = data + 1;
  size_t bodySize = size - 1;
  const uint8_t* split = static_cast<const uint8_t*>(std::memchr(body, '\0', bodySize));
  size_t mainSize = split != nullptr ? static_cast<size_t>(split - body) : bodySize;
  const uint8_t* second = split != nullptr ? split + 1 : nullptr;
  size_t secondSize = split != nullptr ? bodySize - mainSize - 1 : 0;

  for (MemoryFile& file : files) file.data = nullptr;  // the last run's input is gone
  if (mode & 0x10) {
    setenv("SSL_FACTOR", (mode & 0x20) ? "start" : "ssl", 1);
  } else {
    unsetenv("SSL_FACTOR");
  }
  if (second != nullptr) {
    writeFile("logs/.vostrel_info", second, secondSize);
  } else {
    removeFile("logs/.vostrel_info");
  }
  resetServerInfoForTests();
  unsetenv("VOSTREL_SERVER_CONFIG");
  if (mode & 0x40) {
    // Installed trees: what they include is looked for on disk, where nothing is.
    static const char* const kReaders[][2] = {{"conf/apache2.conf", "apache"},
                                              {"conf/nginx.conf", "nginx"},
                                              {"conf/lighttpd.conf", "lighttpd"}};
    const auto& reader = kReaders[mode % 3];
    writeFile(reader[0], body, mainSize);
    setenv("VOSTREL_SERVER_CONFIG", reader[0], 1);
    setenv("WEB_SERVER", reader[1], 1);
    getWebServerInfo();
    checkTables();
    return 0;
  }
  switch (mode % 5) {
    case 0:
    case 1:  // shim, plain Apache or IBM HTTP Server
      writeFile("conf/httpd.conf", body, mainSize);
      setenv("WEB_SERVER", mode % 5 == 0 ? "apache" : "ibm_apache", 1);
      getWebServerInfo();
      break;
    case 2:  // the module's reader, run as the module's identification runs it
      writeFile("conf/httpd.conf", body, mainSize);
      {
        ServerIdentity start;
        std::snprintf(start.rootDir, sizeof start.rootDir, "%s/", serverRoot);
        serverIdentity = getApacheConfigInfoModule(start);
        break;
      }
    case 3:  // Netscape / iPlanet 4
    case 4:  // iPlanet 6: the second part is the endpoint list
      writeFile("config/magnus.conf", body, mainSize);
      if (mode % 5 == 4) {
        writeFile("config/server.xml", nullptr, 0);
      } else {
        removeFile("config/server.xml");
      }
      setenv("WEB_SERVER", "netscape", 1);
      getWebServerInfo();
      break;
  }
  checkTables();
  if (++runs % 1000 == 0) truncate(logPath, 0);  // keep the log from filling the disk
  return 0;
}
