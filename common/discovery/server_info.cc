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

ServerIdentity readApache(const ServerIdentity& start) { return getApacheConfigInfo(start, 0); }
ServerIdentity readIbmApache(const ServerIdentity& start) { return getApacheConfigInfo(start, 1); }

// The servers the identification knows, by their WEB_SERVER name (any case): how each runs its
// processes, which reader takes its configuration, the family the agent names it by (null: the
// reader names it from what it read) and the line that says it was recognised.
struct ServerKind {
  const char* webServer;
  ServerModel model;
  ServerIdentity (*reader)(const ServerIdentity& start);
  const char* family;
  const char* note;  // logged once the name is recognised; null: none
};

// nginx and lighttpd are families of their own: they take their model and family with their
// reading, after the root; Apache and Netscape take the model as soon as they are named.
constexpr ServerKind kServerKinds[] = {
    {"nginx", ServerModel::kAttachingWorkers, getNginxConfigInfo, "nginx", nullptr},
    {"lighttpd", ServerModel::kThreadedListener, getLighttpdConfigInfo, "lighttpd", nullptr},
    {"ibm_apache", ServerModel::kOneSlotWorkers, readIbmApache, nullptr,
     "This is an IBM HTTP Server "},
    // The model's number, as the line has always told it.
    {"apache", ServerModel::kOneSlotWorkers, readApache, nullptr, "Apache WebServerType = 0 "},
    {"netscape", ServerModel::kThreadedListener, getNetscapeConfigInfo, nullptr, nullptr},
};
static_assert(static_cast<int>(ServerModel::kOneSlotWorkers) == 0);

// Any other name is read as Apache, with the model it had.
constexpr ServerKind kOtherServer = {"", ServerModel::kOneSlotWorkers, readApache, nullptr,
                                     nullptr};

const ServerKind& serverKindNamed(const char* name) {
  for (const ServerKind& kind : kServerKinds) {
    if (sameText(name, kind.webServer)) return kind;
  }
  return kOtherServer;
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
  const ServerKind& kind = serverKindNamed(server);
  const bool ownFamily = kind.family != nullptr;
  if (&kind != &kOtherServer && !ownFamily) webServerType.store(kind.model);
  if (kind.note != nullptr) printErrorMsg(kind.note);

  const char* root = std::getenv("WEB_SERVER_ROOT");
  if (root == nullptr) {
    printErrorMsg("Error: Environment variable WEB_SERVER_ROOT not defined");
    return;
  }
  ServerIdentity start;
  if (!setRootDir(start, root)) return;

  if (ownFamily) {
    webServerType.store(kind.model);
    setServerFamily(start, kind.family);
  }
  serverIdentity = kind.reader(start);
}

[[maybe_unused]] void identifyModuleServer() {
  if (identificationRuns > 0) return;
  identificationRuns = 1;
  webServerType.store(ServerModel::kOneSlotWorkers);
  const char* kept = moduleServerRoot();
  const char* root = kept[0] != '\0' ? kept : std::getenv("WEB_SERVER_ROOT");
  if (root == nullptr) return;
  ServerIdentity start;
  if (!setRootDir(start, root)) return;
  serverIdentity = getApacheConfigInfo(start, 0);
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
  clearEndpointTables(serverIdentity);
  clearListenSocketLists();
  clearServerRoot();
  webServerType.store(ServerModel::kOneSlotWorkers);
  requestInterval.store(5);
}

}  // namespace vostrel
