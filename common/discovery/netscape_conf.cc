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
  // Stays -1 until a Port line is read; a Netscape 4 server without one gets no endpoint.
  int32_t configuredPort = -1;
  bool sslOn = false;
  bool addressSeen = false;
  uint32_t address = 0;
  // As large as the line buffer, so an address word taken from one line is not cut.
  char addressText[kLineBufferSize] = {};
};

// A user name that does not fit is left unset rather than cut to another
// user's name.
void keepWorkerUser(ServerIdentity& identity, const char* value) {
  if (copyWord(value, "", identity.workerUser, kWorkerNameSize) >= kWorkerNameSize) {
    printErrorMsg("worker user name too long, ignored");
    identity.workerUser[0] = '\0';
  }
}

void readMagnusLine(ServerIdentity& identity, const char* keyword, MagnusValues& values) {
  const char* value = afterWord(keyword);
  if (wordIs(keyword, "MaxProcs")) {
    identity.maxNumProcess = digitRun(value);
    logMessage("Netscape maxNumProcess =  %d ", identity.maxNumProcess);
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
    keepWorkerUser(identity, value);
  }
}

}  // namespace

ServerIdentity getNetscapeConfigInfo(const ServerIdentity& start) {
  ServerIdentity identity = start;
  MagnusValues values;
  readNumSemaphores(identity);

  char path[kServerPathSize];
  serverFilePath(identity, path, sizeof path, "config/magnus.conf");
  FILE* magnus = openConfigFile(path);
  if (magnus == nullptr) {
    logMessage("Config  file %s cannot be opened : %s", path, std::strerror(errno));
    return identity;
  }
  char serverXml[kServerPathSize];
  serverFilePath(identity, serverXml, sizeof serverXml, "config/server.xml");
  if (FILE* xml = openConfigFile(serverXml)) {
    std::fclose(xml);
    webServerType.store(ServerModel::kAttachingWorkers);
    setServerFamily(identity, "iplanet6");
    printErrorMsg("This is a Iplanet6.0 server");
  } else {
    setServerFamily(identity, "netscape");
    printErrorMsg("This is a Iplanet4.0");
  }

  char line[kLineBufferSize];
  while (readConfigLine(magnus, line, kLineReadSize)) {
    if (const char* keyword = lineKeyword(line)) readMagnusLine(identity, keyword, values);
  }
  std::fclose(magnus);

  if (webServerType.load() == ServerModel::kAttachingWorkers) {
    getIplanet6Endpoints(identity);  // magnus.conf's endpoint lines are not used here
    return identity;
  }
  if (values.configuredPort < 0) {
    printErrorMsg("Could not find a port no for Netscape Server");
    return identity;
  }
  const char* text = values.addressSeen ? values.addressText : "*";
  uint32_t address = values.addressSeen ? values.address : inet_addr("*");
  if (values.sslOn) {
    appendSslEntry(identity, values.configuredPort, text, address);
  } else {
    appendHttpEntry(identity, values.configuredPort, text, address, kOrdinaryPortFlag);
  }
  return identity;
}

void getIplanet6Endpoints(ServerIdentity& identity) {
  char path[kServerPathSize];
  FILE* endpoints = files::serverStatePath(identity.rootDir, identity.stateDir,
                                           files::kServerInfoName, path, sizeof path)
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
      appendSslEntry(identity, port, addressText, address);
    } else {
      appendHttpEntry(identity, port, addressText, address, kOrdinaryPortFlag);
    }
  }
  std::fclose(endpoints);
}

}  // namespace vostrel
