// server_info.cc -- the once-per-process identification of the web server:
// family, root and the choice of configuration reader.
#include "common/discovery/server_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/adapter_log.h"
#include "common/base/process_state.h"
#include "common/base/variant.h"
#include "common/discovery/apache_conf.h"
#include "common/discovery/endpoints.h"
#include "common/discovery/lighttpd_conf.h"
#include "common/discovery/line_reader.h"
#include "common/discovery/netscape_conf.h"
#include "common/discovery/nginx_conf.h"

namespace vostrel {

namespace {

// Set before anything else is tested, so a run that stops early still counts.
int32_t identificationRuns = 0;

// nginx and lighttpd are families of their own: their readers set the
// process model (webServerType) themselves.
enum class ServerReader { kApache, kNginx, kLighttpd };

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
  ServerReader reader = ServerReader::kApache;
  if (sameText(server, "nginx")) {
    reader = ServerReader::kNginx;
  } else if (sameText(server, "lighttpd")) {
    reader = ServerReader::kLighttpd;
  } else if (sameText(server, "ibm_apache")) {
    webServerType.store(ServerModel::kOneSlotWorkers);
    isIBMHTTPserver = 1;
    printErrorMsg("This is an IBM HTTP Server ");
  } else if (sameText(server, "apache")) {
    webServerType.store(ServerModel::kOneSlotWorkers);
    logMessage("Apache WebServerType = %d ", static_cast<int>(ServerModel::kOneSlotWorkers));
  } else if (sameText(server, "netscape")) {
    webServerType.store(ServerModel::kThreadedListener);
  }

  const char* root = std::getenv("WEB_SERVER_ROOT");
  if (root == nullptr) {
    printErrorMsg("Error: Environment variable WEB_SERVER_ROOT not defined");
    return;
  }
  if (!setRootDir(root)) return;
  clearEndpointTables();

  if (reader == ServerReader::kNginx) {
    getNginxConfigInfo();
  } else if (reader == ServerReader::kLighttpd) {
    getLighttpdConfigInfo();
  } else if (webServerType.load() == ServerModel::kThreadedListener) {
    getNetscapeConfigInfo();
  } else {
    getApacheConfigInfo(isIBMHTTPserver);
  }
}

[[maybe_unused]] void identifyModuleServer() {
  if (identificationRuns > 0) return;
  identificationRuns = 1;
  webServerType.store(ServerModel::kOneSlotWorkers);
  const char* root = webserverRoot[0] != '\0' ? webserverRoot : std::getenv("WEB_SERVER_ROOT");
  if (root == nullptr) return;
  if (!setRootDir(root)) return;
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

void resetServerInfoForTests() {
  identificationRuns = 0;
  clearEndpointTables();
  clearListenSocketLists();
  clearServerRoot();
  webServerType.store(ServerModel::kOneSlotWorkers);
  requestInterval.store(5);
}

}  // namespace vostrel
