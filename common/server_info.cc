// server_info.cc -- the once-per-process identification of the web server:
// family, root and the choice of configuration reader.
#include "common/server_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/adapter_log.h"
#include "common/apache_conf.h"
#include "common/endpoints.h"
#include "common/line_reader.h"
#include "common/netscape_conf.h"
#include "common/process_state.h"
#include "common/variant.h"

namespace vostrel {

// Settles which server family the process runs under, stores its root with a closing slash, then
// hands over to the configuration reader for that family. A run counter lets the work happen once,
// whether or not it succeeds. The root has to be stored before the reader starts, because
// serverFilePath builds its paths by prefixing rootDir.
char rootDir[kRootDirSize];
int32_t maxNumProcess = 1;
int32_t numSemaphores = -1;
char workerUser[kWorkerNameSize];
char workerGroup[kWorkerNameSize];
char webserverRoot[kRootDirSize];

namespace {

// Set before anything else is tested, so a run that stops early still counts.
int32_t identificationRuns = 0;

// rootDir = root with a '/' appended when missing ("" becomes "/"). A root
// that does not fit is refused rather than cut, which would name other files.
bool buildRootDir(const char* root) {
  size_t length = std::strlen(root);
  bool slash = length > 0 && root[length - 1] == '/';
  // Leaves room for the added slash and the terminator: with 1024 bytes, a root lacking the slash
  // may have 1022 characters, one ending in it 1023.
  if (length + (slash ? 0 : 1) >= static_cast<size_t>(kRootDirSize)) {
    logMessage("Error: server root of %zu characters is too long", length);
    return false;
  }
  std::memcpy(rootDir, root, length);
  if (!slash) rootDir[length++] = '/';
  rootDir[length] = '\0';
  return true;
}

[[maybe_unused]] void identifyShimServer() {
  if (identificationRuns > 0) return;
  identificationRuns = 1;

  const char* server = std::getenv("WEB_SERVER");
  if (server == nullptr) {
    printErrorMsg("Error: Environment variable WEB_SERVER not defined");
    return;
  }
  logMessage("Web server is %s", server);
  int isIBMHTTPserver = 0;
  if (sameText(server, "ibm_apache")) {
    webServerType.store(0);
    isIBMHTTPserver = 1;
    printErrorMsg("This is an IBM HTTP Server ");
  } else if (sameText(server, "apache")) {
    webServerType.store(0);
    logMessage("Apache WebServerType = %d ", 0);
  } else if (sameText(server, "netscape")) {
    webServerType.store(1);
  }

  const char* root = std::getenv("WEB_SERVER_ROOT");
  if (root == nullptr) {
    printErrorMsg("Error: Environment variable WEB_SERVER_ROOT not defined");
    return;
  }
  if (!buildRootDir(root)) return;
  // Reached only with an accepted root, so a run that stops earlier leaves the tables as they
  // were.
  clearEndpointTables();

  // A WEB_SERVER value matching none of the three names leaves webServerType unchanged; anything
  // but 1 takes the Apache reader, with the IBM flag still 0.
  if (webServerType.load() == 1) {
    getNetscapeConfigInfo();
  } else {
    getApacheConfigInfo(isIBMHTTPserver);
  }
}

[[maybe_unused]] void identifyModuleServer() {
  if (identificationRuns > 0) return;
  identificationRuns = 1;
  webServerType.store(0);
  // A non-empty webserverRoot wins over the environment; with neither, the run ends without a
  // message.
  const char* root = webserverRoot[0] != '\0' ? webserverRoot : std::getenv("WEB_SERVER_ROOT");
  if (root == nullptr) return;
  if (!buildRootDir(root)) return;
  clearEndpointTables();
  getApacheConfigInfo(0);
}

}  // namespace

void getWebServerInfo() {
  if constexpr (kModule) {
    identifyModuleServer();
  } else {
    identifyShimServer();
  }
}

bool serverFilePath(char* out, int size, const char* relative) {
  int length = std::snprintf(out, static_cast<size_t>(size), "%s%s", rootDir, relative);
  // snprintf answers the full length wanted, so length equal to size is already a cut: "/srv/"
  // plus "a.txt" needs 11 bytes, and with size 10 loses its last character. On false, out must not
  // be used as a path.
  return length >= 0 && length < size;
}

void resetServerInfoForTests() {
  // Reopens the once-only guard, without which the next getWebServerInfo() would return at once.
  identificationRuns = 0;
  clearEndpointTables();
  clearListenSocketLists();
  rootDir[0] = '\0';
  maxNumProcess = 1;
  numSemaphores = -1;
  workerUser[0] = '\0';
  workerGroup[0] = '\0';
  webserverRoot[0] = '\0';
  webServerType.store(0);
  requestInterval.store(5);
}

}  // namespace vostrel
