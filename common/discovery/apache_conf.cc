// apache_conf.cc -- the Apache configuration reader, shim and module variants
// from one source.
#include "common/discovery/apache_conf.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/discovery/endpoints.h"
#include "common/discovery/line_reader.h"
#include "common/discovery/server_root.h"
#include "common/layout/agent_files.h"
#include "common/layout/process_state.h"
#include "common/layout/variant.h"
#include "common/segment/adapter_log.h"

namespace vostrel {
namespace {

// The reader's state for one run; nothing of it outlives the run.
struct ApacheReader {
  int isIBMHTTPserver = 0;
  bool virtualHostMode = false;
  char moduleName[kLineBufferSize] = "NONE";
  bool threadedApache2 = false;
  bool insideModuleBlock = false;
  int32_t globalSSLEnable = 0;
  bool listenSeen = false;
  int32_t configuredPort = -1;
  uint32_t bindAddress = 0;
  char bindText[kLineBufferSize] = {};
};

// Copies text[0, length) into out (kLineBufferSize bytes).
void copySpan(const char* text, size_t length, char* out) {
  if (length >= static_cast<size_t>(kLineBufferSize)) length = kLineBufferSize - 1;
  std::memcpy(out, text, length);
  out[length] = '\0';
}

// Expands ${NAME} from the environment as Apache does (an undefined name is
// kept as written) into out; false when the result does not fit.
bool expandEnvironment(const char* text, char* out, int size) {
  int used = 0;
  auto put = [&](const char* piece, size_t length) {
    if (used + static_cast<int>(length) >= size) return false;
    std::memcpy(out + used, piece, length);
    used += static_cast<int>(length);
    return true;
  };
  while (*text != '\0') {
    const char* close = text[0] == '$' && text[1] == '{' ? std::strchr(text + 2, '}') : nullptr;
    if (close == nullptr) {
      if (!put(text, 1)) return false;
      ++text;
      continue;
    }
    char name[kLineBufferSize];
    copySpan(text + 2, static_cast<size_t>(close - text - 2), name);
    const char* value = std::getenv(name);
    bool fits = value != nullptr ? put(value, std::strlen(value))
                                 : put(text, static_cast<size_t>(close - text + 1));
    if (!fits) return false;
    text = close + 1;
  }
  out[used] = '\0';
  return true;
}

// "User"/"Group": the first argument, without surrounding quotes, expanded.
void keepWorkerName(const char* value, char* out, const char* what) {
  char word[kLineBufferSize];
  if (*value == '"') {
    const char* end = std::strchr(value + 1, '"');
    copySpan(value + 1, end != nullptr ? static_cast<size_t>(end - value - 1) : 0, word);
  } else {
    copyWord(value, "", word, sizeof word);
  }
  if (!expandEnvironment(word, out, kWorkerNameSize)) {
    logMessage("worker %s name too long, ignored", what);
    out[0] = '\0';
  }
}

// The first word of every line of the module name file; the last line wins.
void readModuleName(ApacheReader& reader) {
  char path[kServerPathSize];
  serverFilePath(path, sizeof path, files::kServerInfoRelative);
  FILE* file = openConfigFile(path);
  if (file == nullptr) {
    logMessage("The file %s cannot be read ", path);
    return;
  }
  char line[kLineBufferSize];
  while (readConfigLine(file, line, kLineReadSize)) {
    copyWord(skipBlanks(line), "", reader.moduleName, sizeof reader.moduleName);
    logMessage("The apache module is %s:%d", reader.moduleName,
               static_cast<int>(std::strlen(reader.moduleName)));
  }
  std::fclose(file);
}

// "Listen [address:]port".
void readListen(ApacheReader& reader, const char* value) {
  if (const char* colon = std::strchr(value, ':')) {
    char text[kLineBufferSize];
    copySpan(value, static_cast<size_t>(colon - value), text);
    appendHttpEntry(digitRun(colon + 1), text, inet_addr(text), kOrdinaryPortFlag);
  } else {
    appendHttpEntry(digitRun(value), "*", inet_addr("*"), kOrdinaryPortFlag);
  }
  reader.listenSeen = true;
}

// A line holding "<IfModule" and the module name, both case-sensitively.
bool isModuleLine(const ApacheReader& reader, const char* line) {
  return std::strstr(line, "<IfModule") != nullptr &&
         std::strstr(line, reader.moduleName) != nullptr;
}

void logLineAsRead(const char* line) {
  char copy[kLineBufferSize];
  copySpan(line, std::strlen(line), copy);
  chopLineEnd(copy);
  printErrorMsg(copy);
}

template <bool Module>
void readVirtualHost(FILE* config, char* line) {
  char text[kLineBufferSize];
  int32_t port = kAnyPort;
  const char* keyword = lineKeyword(line);
  const char* value = keyword != nullptr ? afterWord(keyword) : line;
  if (const char* colon = std::strchr(value, ':')) {
    copySpan(value, static_cast<size_t>(colon - value), text);
    const char* portText = skipBlanks(colon + 1);
    port = *portText == '*' ? kAnyPort : digitRun(portText);
  } else {
    copyWord(value, ">", text, sizeof text);
  }
  while (readConfigLine(config, line, kBlockLineReadSize)) {
    keyword = lineKeyword(line);
    if (keyword == nullptr) continue;
    if (wordIs(keyword, "</VirtualHost") || wordIs(keyword, "</VirtualHost>")) return;
    bool sslEngineOn = wordIs(keyword, "SSLEngine") && wordIs(afterWord(keyword), "on");
    if (sslEngineOn || (!Module && wordIs(keyword, "SSLEnable"))) {
      addSSLIpAddress(port, text);
    } else if (!Module && wordIs(keyword, "SSLDisable")) {
      addIpAddress(port, text, kSslDisabledPortFlag);
    }
  }
}

// "<IfDefine": the run of letters after the keyword decides.
void readIfDefine(FILE* config, const char* keyword) {
  const char* word = afterWord(keyword);
  const char* end = word;
  while (std::isalpha(static_cast<unsigned char>(*end))) ++end;
  if (*end == '\n') return;
  if (end - word == 3 && strncasecmp(word, "SSL", 3) == 0) ignoreSSLdirectives(config);
}

// The process-limit rules, which differ by variant and process model.
template <bool Module>
void readLimitLine(ApacheReader& reader, const char* line, const char* keyword) {
  const char* value = afterWord(keyword);
  if constexpr (Module) {
    if (wordIs(keyword, "MaxClients")) {
      maxNumProcess = digitRun(value);
      return;
    }
    if (isModuleLine(reader, line)) {
      printErrorMsg("Type of module installed  ..");
      logLineAsRead(line);
      reader.insideModuleBlock = true;
    } else if (reader.insideModuleBlock && sameText(reader.moduleName, "perchild") &&
               wordIs(keyword, "NumServers")) {
      maxNumProcess = digitRun(value);
      reader.insideModuleBlock = false;
    }
  } else if (!reader.threadedApache2) {
    if (wordIs(keyword, "MaxClients")) {
      maxNumProcess = digitRun(value);
    } else if (reader.isIBMHTTPserver == 1 && wordIs(keyword, "SSLEnable")) {
      reader.globalSSLEnable = 1;
    } else if (reader.isIBMHTTPserver == 1 && wordIs(keyword, "SSLDisable")) {
      reader.globalSSLEnable = 0;
    }
  } else if (isModuleLine(reader, line)) {
    logLineAsRead(line);
    printErrorMsg("Got the module entry here ..");
    reader.insideModuleBlock = true;
  } else if (reader.insideModuleBlock) {
    // Only taking a value leaves the block, not the block's closing line.
    if ((sameText(reader.moduleName, "worker") && wordIs(keyword, "MaxClients")) ||
        (sameText(reader.moduleName, "perchild") && wordIs(keyword, "NumServers"))) {
      maxNumProcess = digitRun(value);
      reader.insideModuleBlock = false;
    }
  }
}

template <bool Module>
void readConfigFile(ApacheReader& reader, FILE* config) {
  char line[kLineBufferSize];
  while (readConfigLine(config, line, kLineReadSize)) {
    const char* keyword = lineKeyword(line);
    if (keyword == nullptr) continue;
    const char* value = afterWord(keyword);
    if (reader.virtualHostMode && wordIs(keyword, "<VirtualHost")) {
      readVirtualHost<Module>(config, line);
    } else if (!reader.virtualHostMode && wordIs(keyword, "<IfDefine")) {
      readIfDefine(config, keyword);
    } else if (wordIs(keyword, "Port")) {
      reader.configuredPort = digitRun(value);
    } else if (wordIs(keyword, "Listen")) {
      readListen(reader, value);
    } else if (wordIs(keyword, "BindAddress")) {
      copyWord(value, "", reader.bindText, sizeof reader.bindText);
      reader.bindAddress = inet_addr(reader.bindText);
    } else if (wordIs(keyword, "User")) {
      keepWorkerName(value, workerUser, "user");
    } else if (wordIs(keyword, "Group")) {
      keepWorkerName(value, workerGroup, "group");
    } else {
      readLimitLine<Module>(reader, line, keyword);
    }
  }
}

// Without "Listen", the "Port" line gives the one HTTP endpoint, moved to the
// "BindAddress" address when that names one.
void applyPortDefault(const ApacheReader& reader) {
  if (reader.listenSeen || reader.configuredPort <= 0) return;
  appendHttpEntry(reader.configuredPort, "*", inet_addr("*"), kOrdinaryPortFlag);
  if (reader.bindAddress == 0 || reader.bindAddress == kAnyAddress) return;
  for (int i = 0; i < numHttpPort; ++i) setHttpEntryAddress(i, reader.bindText, reader.bindAddress);
}

// Entries compare by converted address and port; the first occurrence stays.
void removeDuplicates() {
  for (int i = 0; i < numHttpPort; ++i) {
    for (int j = numHttpPort - 1; j > i; --j) {
      if (httpPort[j] == httpPort[i] && ipAddress[j] == ipAddress[i]) removeHttpEntry(j);
    }
  }
  for (int i = 0; i < sslNumHttpPort; ++i) {
    for (int j = sslNumHttpPort - 1; j > i; --j) {
      if (sslHttpPort[j] == sslHttpPort[i] && sslIpAddress[j] == sslIpAddress[i]) {
        removeSslEntry(j);
      }
    }
  }
  for (int i = numHttpPort - 1; i >= 0; --i) {
    for (int s = 0; s < sslNumHttpPort; ++s) {
      if (httpPort[i] == sslHttpPort[s] && ipAddress[i] == sslIpAddress[s]) {
        removeHttpEntry(i);
        break;
      }
    }
  }
}

// IBM HTTP Server with a top-level "SSLEnable": every endpoint not marked by
// an "SSLDisable" virtual host speaks SSL.
void applyGlobalSsl() {
  int kept = 0;
  for (int i = 0; i < numHttpPort; ++i) {
    if (ibmPortFlag[i] != kSslDisabledPortFlag) {
      appendSslEntry(httpPort[i], ipAddressName[i], ipAddress[i]);
      continue;
    }
    if (kept != i) {
      httpPort[kept] = httpPort[i];
      ipAddress[kept] = ipAddress[i];
      std::memcpy(ipAddressName[kept], ipAddressName[i], kAddressTextSize);
      ibmPortFlag[kept] = ibmPortFlag[i];
    }
    ++kept;
  }
  for (int i = kept; i < numHttpPort; ++i) ibmPortFlag[i] = kOrdinaryPortFlag;
  numHttpPort = kept;
  printErrorMsg("This is IBM HTTP Server GlobalSSLEnabled ..");
}

void readEnvironment(ApacheReader& reader, bool module) {
  const char* sslFactor = std::getenv("SSL_FACTOR");
  reader.virtualHostMode = sslFactor != nullptr ? !sameText(sslFactor, "start") : module;
  if (reader.isIBMHTTPserver == 1) reader.virtualHostMode = true;

  if (module) {
    numSemaphores = 1;
  } else if (const char* semaphores = std::getenv("NUM_SEMAPHORES")) {
    numSemaphores = toInt(semaphores);
  } else {
    numSemaphores = -1;
    printErrorMsg(" cannot find NUM_SEMAPHORES env-varible");
  }

  if (const char* interval = std::getenv("REQUEST_INTERVAL")) {
    requestInterval.store(toInt(interval));
  } else if (module) {
    requestInterval.store(5);
  } else {
    printErrorMsg("cannot find REQUEST_INTERVAL env-var");
  }
}

template <bool Module>
void readApacheConfig(int isIBMHTTPserver) {
  numHttpPort = 0;
  sslNumHttpPort = 0;
  ApacheReader reader;
  reader.isIBMHTTPserver = Module ? 0 : isIBMHTTPserver;
  readEnvironment(reader, Module);

  readModuleName(reader);
  if (sameText(reader.moduleName, "NONE") || sameText(reader.moduleName, "prefork")) {
    printErrorMsg(Module ? "This is apache server version 1.3.x(or apache2.0 with prefork module"
                         : "This is apache server version 1.3.x");
  } else {
    webServerType.store(ServerModel::kThreadedWorkers);
    reader.threadedApache2 = true;
    printErrorMsg("This is apache server version 2.x");
  }

  char path[kServerPathSize];
  serverFilePath(path, sizeof path, "conf/httpd.conf");
  FILE* config = openConfigFile(path);
  if (config == nullptr) {
    logMessage("Could not open Apache config file! %s: %s", path, std::strerror(errno));
    return;
  }
  readConfigFile<Module>(reader, config);
  std::fclose(config);

  applyPortDefault(reader);
  removeDuplicates();
  if constexpr (!Module) {
    logMessage(
        "numHttpPort = %d  sslNumHttpPort = %d isIBMHTTPserver = %d \t\t\tglobalSSLEnable = %d ",
        numHttpPort, sslNumHttpPort, reader.isIBMHTTPserver, reader.globalSSLEnable);
    if (reader.globalSSLEnable == 1) applyGlobalSsl();
    logMessage(
        "After check numHttpPort = %d  sslNumHttpPort = %d \t\t isIBMHTTPserver = %d "
        "globalSSLEnable = %d ",
        numHttpPort, sslNumHttpPort, reader.isIBMHTTPserver, reader.globalSSLEnable);
  }
}

}  // namespace

void getApacheConfigInfoShim(int isIBMHTTPserver) { readApacheConfig<false>(isIBMHTTPserver); }

void getApacheConfigInfoModule() { readApacheConfig<true>(0); }

void getApacheConfigInfo(int isIBMHTTPserver) {
  if constexpr (kModule) {
    getApacheConfigInfoModule();
  } else {
    getApacheConfigInfoShim(isIBMHTTPserver);
  }
}

void getSSLWebSites(FILE* config, char* line) { readVirtualHost<kModule>(config, line); }

void ignoreSSLdirectives(FILE* config) {
  char line[kLineBufferSize];
  int openings = 1;
  int closings = 0;
  while (readConfigLine(config, line, kBlockLineReadSize)) {
    const char* keyword = lineKeyword(line);
    if (keyword == nullptr) continue;
    if (wordIs(keyword, "<IfDefine")) {
      ++openings;
    } else if (wordIs(keyword, "</IfDefine>") || wordIs(keyword, "</IfDefine")) {
      ++closings;
    }
    if (closings >= openings) return;
  }
}

}  // namespace vostrel
