// netscape_conf.cc -- Netscape Enterprise / iPlanet reading: magnus.conf, the
// iPlanet 6 test and the iPlanet 6 endpoint list.
#include "common/discovery/netscape_conf.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/base/adapter_log.h"
#include "common/base/process_state.h"
#include "common/discovery/endpoints.h"
#include "common/discovery/line_reader.h"
#include "common/discovery/server_root.h"
#include "common/layout/state_files.h"

namespace vostrel {
namespace {

// The magnus.conf values a run collects before it records its endpoint.
struct MagnusValues {
  int32_t configuredPort = -1;
  bool sslOn = false;
  bool addressSeen = false;
  uint32_t address = 0;
  char addressText[kLineBufferSize] = {};
};

// A user name that does not fit is left unset rather than cut to another
// user's name.
void keepWorkerUser(const char* value) {
  if (copyWord(value, "", workerUser, kWorkerNameSize) >= kWorkerNameSize) {
    printErrorMsg("worker user name too long, ignored");
    workerUser[0] = '\0';
  }
}

void readMagnusLine(const char* keyword, MagnusValues& values) {
  const char* value = afterWord(keyword);
  if (wordIs(keyword, "MaxProcs")) {
    maxNumProcess = digitRun(value);
    logMessage("Netscape maxNumProcess =  %d ", maxNumProcess);
  } else if (wordIs(keyword, "Security")) {
    if (wordIs(value, "on")) {
      printErrorMsg("This is an SSL NETSCAPE server");
      values.sslOn = true;
    }
  } else if (wordIs(keyword, "Port")) {
    values.configuredPort = digitRun(value);
    logMessage("Netscape port is %d ", values.configuredPort);
  } else if (wordIs(keyword, "Address")) {
    copyWord(value, "", values.addressText, sizeof values.addressText);
    values.address = inet_addr(values.addressText);
    values.addressSeen = true;
  } else if (wordIs(keyword, "User")) {
    keepWorkerUser(value);
  }
}

}  // namespace

void getNetscapeConfigInfo() {
  MagnusValues values;
  const char* semaphores = std::getenv("NUM_SEMAPHORES");
  if (semaphores == nullptr) {
    printErrorMsg(" cannot find NUM_SEMAPHORES env-varible");
    numSemaphores = -1;
  } else {
    numSemaphores = toInt(semaphores);
  }

  char path[kServerPathSize];
  serverFilePath(path, sizeof path, "config/magnus.conf");
  FILE* magnus = openConfigFile(path);
  if (magnus == nullptr) {
    logMessage("Config  file %s cannot be opened : %s", path, std::strerror(errno));
    return;
  }
  char serverXml[kServerPathSize];
  serverFilePath(serverXml, sizeof serverXml, "config/server.xml");
  if (FILE* xml = openConfigFile(serverXml)) {
    std::fclose(xml);
    webServerType.store(ServerModel::kAttachingWorkers);
    setServerFamily("iplanet6");
    printErrorMsg("This is a Iplanet6.0 server");
  } else {
    setServerFamily("netscape");
    printErrorMsg("This is a Iplanet4.0");
  }

  char line[kLineBufferSize];
  while (readConfigLine(magnus, line, kLineReadSize)) {
    if (const char* keyword = lineKeyword(line)) readMagnusLine(keyword, values);
  }
  std::fclose(magnus);

  if (webServerType.load() == ServerModel::kAttachingWorkers) {
    getIplanet6Endpoints();  // magnus.conf's endpoint lines are not used here
    return;
  }
  if (values.configuredPort < 0) {
    printErrorMsg("Could not find a port no for Netscape Server");
    return;
  }
  const char* text = values.addressSeen ? values.addressText : "*";
  uint32_t address = values.addressSeen ? values.address : inet_addr("*");
  if (values.sslOn) {
    appendSslEntry(values.configuredPort, text, address);
  } else {
    appendHttpEntry(values.configuredPort, text, address, kOrdinaryPortFlag);
  }
}

void getIplanet6Endpoints() {
  char path[kServerPathSize];
  FILE* endpoints =
      files::serverStatePath(rootDir, stateDir, files::kServerInfoName, path, sizeof path)
          ? openConfigFile(path)
          : nullptr;
  if (endpoints == nullptr) {
    logMessage("File %s not found to read Ip and port ", path);
    return;
  }
  char line[kLineBufferSize];
  char addressText[kLineBufferSize];
  while (readConfigLine(endpoints, line, kLineReadSize)) {
    const char* flag = skipBlanks(line);
    if (*flag == '\0') continue;
    const char* hash = std::strchr(flag, '#');
    if (hash == nullptr) continue;
    const char* colon = std::strchr(hash + 1, ':');
    if (colon == nullptr) continue;
    // "on", "o" and an empty flag text are the leading characters of "on".
    size_t flagLength = static_cast<size_t>(hash - flag);
    bool ssl = flagLength <= 2 && std::strncmp(flag, "on", flagLength) == 0;
    size_t textLength = static_cast<size_t>(colon - hash - 1);
    std::memcpy(addressText, hash + 1, textLength);
    addressText[textLength] = '\0';
    uint32_t address = inet_addr(addressText);
    int32_t port = toInt(colon + 1);
    if (ssl) {
      appendSslEntry(port, addressText, address);
    } else {
      appendHttpEntry(port, addressText, address, kOrdinaryPortFlag);
    }
  }
  std::fclose(endpoints);
}

}  // namespace vostrel
