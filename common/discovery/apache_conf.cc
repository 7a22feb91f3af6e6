// apache_conf.cc -- the Apache configuration reader, shim and module variants
// from one source.
#include "common/discovery/apache_conf.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/base/adapter_log.h"
#include "common/base/process_state.h"
#include "common/base/variant.h"
#include "common/discovery/apache_walk.h"
#include "common/discovery/endpoints.h"
#include "common/discovery/line_reader.h"
#include "common/discovery/server_config.h"
#include "common/discovery/server_root.h"
#include "common/discovery/variable_expansion.h"
#include "common/layout/state_files.h"

namespace vostrel {
namespace {

// The reader's state for one run; nothing of it outlives the run.
struct ApacheReader {
  int isIBMHTTPserver = 0;
  bool virtualHostMode = false;
  // "NONE" stands for no MPM found. readApacheConfig treats it like "prefork", as a server without
  // threaded workers, and nameApacheFamily turns it into "apache13".
  char moduleName[kLineBufferSize] = "NONE";
  bool threadedApache2 = false;
  bool insideModuleBlock = false;
  // Set by a top-level "SSLEnable" and cleared by a later "SSLDisable", so the last one read
  // decides whether applyGlobalSsl runs.
  int32_t globalSSLEnable = 0;
  bool listenSeen = false;
  // Stays -1 until a "Port" line is read, which applyPortDefault takes as nothing to add.
  int32_t configuredPort = -1;
  uint32_t bindAddress = 0;
  char bindText[kLineBufferSize] = {};
  bool moduleFileRead = false;
  // VOSTREL_SERVER_CONFIG names the main file: the tree is read as the server
  // reads it (apache_walk.h) and the installed rules below apply.
  bool installed = false;
  ServerIdentity identity;  // what the reading found so far
};

// Copies text[0, length) into out (kLineBufferSize bytes).
void copySpan(const char* text, size_t length, char* out) {
  // Longer text is cut to kLineBufferSize - 1 bytes, which leaves room for the terminator, so out
  // is terminated whatever the length.
  if (length >= static_cast<size_t>(kLineBufferSize)) length = kLineBufferSize - 1;
  std::memcpy(out, text, length);
  out[length] = '\0';
}

// Expands ${NAME} from the environment as Apache does (an undefined name is
// kept as written) into out; false when the result does not fit.
bool expandEnvironment(const char* text, char* out, int size) {
  return expandVariables(text, out, size, [](const char* name) { return std::getenv(name); });
}

// "User"/"Group": the first argument, without surrounding quotes, expanded.
void keepWorkerName(const char* value, char* out, const char* what) {
  // A quoted name runs to the closing quote and may hold blanks; with no closing quote the length
  // is 0 and the name ends up empty. Expansion comes after the quotes are gone, and out must hold
  // kWorkerNameSize bytes.
  char word[kLineBufferSize];
  if (*value == '"') {
    const char* end = std::strchr(value + 1, '"');
    copySpan(value + 1, end != nullptr ? static_cast<size_t>(end - value - 1) : 0, word);
  } else {
    copyWord(value, "", word, sizeof word);
  }
  if (!expandEnvironment(word, out, kWorkerNameSize)) {
    logMessage("worker %s name too long, ignored", what);
    // Clears the name instead of keeping part of it, since a cut name could be that of a different
    // account.
    out[0] = '\0';
  }
}

// The first word of every line of the module name file; the last line wins.
void readModuleName(ApacheReader& reader) {
  char path[kServerPathSize];
  FILE* file = files::serverStatePath(reader.identity.rootDir, reader.identity.stateDir,
                                      files::kServerInfoName, path, sizeof path)
                   ? openConfigFile(path)
                   : nullptr;
  if (file == nullptr) {
    logMessage("The file %s cannot be read ", path);
    // moduleName keeps "NONE" and moduleFileRead stays false, which is what lets readApacheConfig
    // ask the configuration for the MPM. A file that opens but has no lines also leaves "NONE",
    // yet counts as read, so that second look is not taken.
    return;
  }
  reader.moduleFileRead = true;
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
    appendHttpEntry(reader.identity, digitRun(colon + 1), text, inet_addr(text), kOrdinaryPortFlag);
  } else {
    // "*" is not a dotted address, so inet_addr answers INADDR_NONE (all bits set), and that value
    // stands for any address in the table.
    appendHttpEntry(reader.identity, digitRun(value), "*", inet_addr("*"), kOrdinaryPortFlag);
  }
  reader.listenSeen = true;
}

// Installed: "Listen [address:]port [protocol]"; a bracketed IPv6 address is
// kept as its text (any address for the IPv4 tables), "https" makes the
// endpoint an SSL one.
void readInstalledListen(ApacheReader& reader, const char* value) {
  char text[kLineBufferSize] = "*";
  const char* portText = value;
  if (*value == '[') {
    const char* close = std::strchr(value, ']');
    // Leaves before listenSeen is set, so a malformed line does not keep applyPortDefault from
    // using the "Port" line.
    if (close == nullptr) return;
    copySpan(value, static_cast<size_t>(close - value + 1), text);
    // For "[::1]:8443 https" the text kept is "[::1]", brackets included, and portText starts at
    // "8443". The opening bracket is tested later to recognise an IPv6 address.
    portText = close[1] == ':' ? close + 2 : close + 1;
  } else if (const char* colon = std::strchr(value, ':');
             colon != nullptr &&
             (!std::strpbrk(value, " \t") || colon < std::strpbrk(value, " \t"))) {
    // Only a colon ahead of the first blank separates address and port, so one in a later argument
    // is ignored. "Listen 443 https" has none: text stays "*" and the port is read from the start
    // of value.
    copySpan(value, static_cast<size_t>(colon - value), text);
    portText = colon + 1;
  }
  const char* protocol = afterWord(portText);
  int32_t port = digitRun(portText);
  // inet_addr understands IPv4 only, so a bracketed address is given kAnyAddress directly instead
  // of being parsed.
  uint32_t address = text[0] == '[' ? kAnyAddress : inet_addr(text);
  if (wordIs(protocol, "https")) {
    // The duplicate test compares port and address within the SSL table alone; the HTTP branch
    // below does the same with its own table. A repeated line adds nothing but still counts as a
    // "Listen" seen.
    if (!hasSslEntry(reader.identity, port, address))
      appendSslEntry(reader.identity, port, text, address);
  } else if (!hasHttpEntry(reader.identity, port, address)) {
    appendHttpEntry(reader.identity, port, text, address, kOrdinaryPortFlag);
  }
  reader.listenSeen = true;
}

// Installed: "PidFile path", relative to ServerRoot.
void readPidFile(ServerIdentity& identity, const ApacheConfigWalker& lines, const char* value) {
  char path[kLineBufferSize];
  if (*value == '"') {
    const char* end = std::strchr(value + 1, '"');
    copySpan(value + 1, end != nullptr ? static_cast<size_t>(end - value - 1) : 0, path);
  } else {
    copyWord(value, "", path, sizeof path);
  }
  // An absolute path is kept as written and any other gets the server root in front. The format
  // puts no slash between the two, so the root has to end with one: "/srv/web/" and
  // "logs/httpd.pid" give "/srv/web/logs/httpd.pid".
  int length = std::snprintf(identity.serverPidFile, sizeof identity.serverPidFile, "%s%s",
                             path[0] == '/' ? "" : lines.serverRoot(), path);
  if (length < 0 || length >= static_cast<int>(sizeof identity.serverPidFile)) {
    logMessage("PidFile %s too long, ignored", path);
    // snprintf has already stored a cut path here; it is cleared because it would name some other
    // file.
    identity.serverPidFile[0] = '\0';
  }
}

// A line holding "<IfModule" and the module name, both case-sensitively.
bool isModuleLine(const ApacheReader& reader, const char* line) {
  // Both tests are substring searches, so the module name "worker" matches "<IfModule worker.c>"
  // as well as "<IfModule mpm_worker_module>".
  return std::strstr(line, "<IfModule") != nullptr &&
         std::strstr(line, reader.moduleName) != nullptr;
}

// Works on a copy because chopLineEnd changes its argument, while the caller's line is const and
// its keyword pointer still refers into it.
void logLineAsRead(const char* line) {
  char copy[kLineBufferSize];
  copySpan(line, std::strlen(line), copy);
  chopLineEnd(copy);
  printErrorMsg(copy);
}

// Installed trees may hold many name-based hosts on one endpoint: each
// endpoint is added once, so they cannot fill the table before the
// duplicate pass.
void addVirtualHostSsl(ServerIdentity& identity, const ApacheConfigWalker& config, int32_t port,
                       const char* text) {
  if (config.installed() && hasSslEntry(identity, port, addressOf(text))) return;
  addSSLIpAddress(identity, port, text);
}

// Takes address and port from the opening line, then reads on to the closing tag or the end of the
// input, adding an entry for each SSL directive it meets. `line` serves as the buffer for the
// whole block, so the caller's pointers into it are stale on return.
template <bool Module>
void readVirtualHost(ServerIdentity& identity, ApacheConfigWalker& config, char* line) {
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
  while (config.next(line, kBlockLineReadSize)) {
    keyword = lineKeyword(line);
    if (keyword == nullptr) continue;
    if (wordIs(keyword, "</VirtualHost") || wordIs(keyword, "</VirtualHost>")) return;
    // "SSLEngine on" counts in both variants, whereas "SSLEnable" and "SSLDisable" are looked at
    // in the shim only.
    bool sslEngineOn = wordIs(keyword, "SSLEngine") && wordIs(afterWord(keyword), "on");
    if (sslEngineOn || (!Module && wordIs(keyword, "SSLEnable"))) {
      addVirtualHostSsl(identity, config, port, text);
    } else if (!Module && wordIs(keyword, "SSLDisable")) {
      // The flag is what applyGlobalSsl later tests to leave this endpoint in the HTTP table when
      // a top-level "SSLEnable" turns the others into SSL ones.
      addIpAddress(identity, port, text, kSslDisabledPortFlag);
    }
  }
}

void skipSslSection(ApacheConfigWalker& config);

// "<IfDefine": the run of letters after the keyword decides.
void readIfDefine(ApacheConfigWalker& config, const char* keyword) {
  // "<IfDefine SSL>" has the run "SSL" and is skipped. "<IfDefine !SSL>" has an empty run, because
  // '!' is not a letter, and "<IfDefine HAVE_SSL>" has "HAVE"; the lines of both are read as
  // ordinary configuration.
  const char* word = afterWord(keyword);
  const char* end = word;
  while (std::isalpha(static_cast<unsigned char>(*end))) ++end;
  if (*end == '\n') return;
  if (end - word == 3 && strncasecmp(word, "SSL", 3) == 0) skipSslSection(config);
}

void skipSslSection(ApacheConfigWalker& config) {
  char line[kLineBufferSize];
  // Starts at 1 for the opening line the caller has already read. With one nested section openings
  // becomes 2, so the inner closing line (1 of 2) does not end the skip and the outer one (2 of 2)
  // does. An unclosed section is skipped to the end of the input.
  int openings = 1;
  int closings = 0;
  while (config.next(line, kBlockLineReadSize)) {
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

// Installed: the walker has decided the sections, so only the loaded MPM's
// limits are left; the last MaxRequestWorkers (MaxClients) wins.
void readInstalledLimitLine(ApacheReader& reader, const char* keyword) {
  if (wordIs(keyword, "MaxClients") || wordIs(keyword, "MaxRequestWorkers")) {
    // Each match overwrites the one before. "SSLEnable" lines of a virtual host do not get here:
    // an installed run has virtualHostMode on, so readVirtualHost consumes them.
    reader.identity.maxNumProcess = digitRun(afterWord(keyword));
  } else if (reader.isIBMHTTPserver == 1 && wordIs(keyword, "SSLEnable")) {
    reader.globalSSLEnable = 1;
  } else if (reader.isIBMHTTPserver == 1 && wordIs(keyword, "SSLDisable")) {
    reader.globalSSLEnable = 0;
  }
}

// The process-limit rules, which differ by variant and process model.
template <bool Module>
void readLimitLine(ApacheReader& reader, const char* line, const char* keyword) {
  // The module and the unthreaded shim take "MaxClients" wherever it stands. The threaded shim
  // takes a limit only after the line opening the running MPM's section: with "worker", a
  // "MaxClients 150" under an earlier "<IfModule prefork.c>" is passed over and "MaxClients 400"
  // under "<IfModule worker.c>" is kept.
  const char* value = afterWord(keyword);
  if constexpr (Module) {
    if (wordIs(keyword, "MaxClients")) {
      reader.identity.maxNumProcess = digitRun(value);
      return;
    }
    if (isModuleLine(reader, line)) {
      printErrorMsg("Type of module installed  ..");
      logLineAsRead(line);
      reader.insideModuleBlock = true;
    } else if (reader.insideModuleBlock && sameText(reader.moduleName, "perchild") &&
               wordIs(keyword, "NumServers")) {
      reader.identity.maxNumProcess = digitRun(value);
      reader.insideModuleBlock = false;
    }
  } else if (!reader.threadedApache2) {
    if (wordIs(keyword, "MaxClients")) {
      reader.identity.maxNumProcess = digitRun(value);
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
      reader.identity.maxNumProcess = digitRun(value);
      reader.insideModuleBlock = false;
    }
  }
}

// Sorts each line by its keyword, first match wins, with the limit rules last. virtualHostMode
// picks one of two readings: when on, virtual hosts are read as blocks and define sections line by
// line; when off, SSL define sections are skipped and lines inside a virtual host are treated like
// top-level ones.
template <bool Module>
void readConfigFile(ApacheReader& reader, ApacheConfigWalker& config) {
  char line[kLineBufferSize];
  while (config.next(line, kLineReadSize)) {
    const char* keyword = lineKeyword(line);
    if (keyword == nullptr) continue;
    const char* value = afterWord(keyword);
    if (reader.virtualHostMode && wordIs(keyword, "<VirtualHost")) {
      readVirtualHost<Module>(reader.identity, config, line);
    } else if (!reader.virtualHostMode && wordIs(keyword, "<IfDefine")) {
      readIfDefine(config, keyword);
    } else if (wordIs(keyword, "Port")) {
      // Only remembered here, since a "Listen" further down would override it; applyPortDefault
      // decides after the last line.
      reader.configuredPort = digitRun(value);
    } else if (wordIs(keyword, "Listen")) {
      if (reader.installed) {
        readInstalledListen(reader, value);
      } else {
        readListen(reader, value);
      }
    } else if (reader.installed && wordIs(keyword, "PidFile")) {
      readPidFile(reader.identity, config, value);
    } else if (wordIs(keyword, "BindAddress")) {
      copyWord(value, "", reader.bindText, sizeof reader.bindText);
      reader.bindAddress = inet_addr(reader.bindText);
    } else if (wordIs(keyword, "User")) {
      keepWorkerName(value, reader.identity.workerUser, "user");
    } else if (wordIs(keyword, "Group")) {
      keepWorkerName(value, reader.identity.workerGroup, "group");
    } else if (reader.installed) {
      readInstalledLimitLine(reader, keyword);
    } else {
      readLimitLine<Module>(reader, line, keyword);
    }
  }
}

// Without "Listen", the "Port" line gives the one HTTP endpoint, moved to the
// "BindAddress" address when that names one.
void applyPortDefault(ApacheReader& reader) {
  if (reader.listenSeen || reader.configuredPort <= 0) return;
  appendHttpEntry(reader.identity, reader.configuredPort, "*", inet_addr("*"), kOrdinaryPortFlag);
  if (reader.bindAddress == 0 || reader.bindAddress == kAnyAddress) return;
  for (int i = 0; i < reader.identity.numHttpPort; ++i)
    setHttpEntryAddress(reader.identity, i, reader.bindText, reader.bindAddress);
}

// IBM HTTP Server with a top-level "SSLEnable": every endpoint not marked by
// an "SSLDisable" virtual host speaks SSL.
void applyGlobalSsl(ServerIdentity& identity) {
  // Moves entries to the SSL table and closes the gaps in one pass. With ports 80, 8080 (SSL
  // disabled) and 443, the first and last are appended as SSL, 8080 moves from index 1 to 0, and
  // kept ends at 1. kept never passes i, so no unread entry is overwritten.
  int kept = 0;
  for (int i = 0; i < identity.numHttpPort; ++i) {
    if (identity.http[i].ibmPortFlag != kSslDisabledPortFlag) {
      appendSslEntry(identity, identity.http[i].httpPort, identity.http[i].ipAddressName,
                     identity.http[i].ipAddress);
      continue;
    }
    if (kept != i) identity.http[kept] = identity.http[i];
    ++kept;
  }
  // The entries behind kept still hold their old values; their flags are reset before the count
  // shrinks past them.
  for (int i = kept; i < identity.numHttpPort; ++i)
    identity.http[i].ibmPortFlag = kOrdinaryPortFlag;
  identity.numHttpPort = kept;
  printErrorMsg("This is IBM HTTP Server GlobalSSLEnabled ..");
}

void readEnvironment(ApacheReader& reader, bool module) {
  const char* sslFactor = std::getenv("SSL_FACTOR");
  // "start" turns virtual host reading off and any other value turns it on; when the variable is
  // unset the module reads virtual hosts and the shim does not. IBM HTTP Server overrides all of
  // this, so isIBMHTTPserver must be set before this call.
  reader.virtualHostMode = sslFactor != nullptr ? !sameText(sslFactor, "start") : module;
  if (reader.isIBMHTTPserver == 1) reader.virtualHostMode = true;

  if (module) {
    reader.identity.numSemaphores = 1;
  } else {
    readNumSemaphores(reader.identity);
  }

  if (const char* interval = std::getenv("REQUEST_INTERVAL")) {
    // requestInterval outlives this run, unlike the reader. Without the variable the module stores
    // 5, while the shim leaves the present value alone.
    requestInterval.store(toInt(interval));
  } else if (module) {
    requestInterval.store(5);
  } else {
    printErrorMsg("cannot find REQUEST_INTERVAL env-var");
  }
}

// The main configuration file's path: VOSTREL_SERVER_CONFIG (relative to the
// root) or rootDir + "conf/httpd.conf"; the envvars file beside an installed one.
bool configPaths(const ApacheReader& reader, char* path, char* envvars, int size) {
  // Emptied first so that the root layout, which returns on the next line, hands back a terminated
  // empty string. Both output buffers must hold size bytes.
  envvars[0] = '\0';
  if (!reader.installed) return serverFilePath(reader.identity, path, size, "conf/httpd.conf");
  constexpr const char* kDefaults[] = {"conf/httpd.conf", nullptr};
  if (!serverConfigPath(reader.identity.rootDir, kDefaults, path, size)) return false;
  char directory[kServerPathSize];
  directoryOf(path, directory, sizeof directory);
  // snprintf answers the length the full path needs, so a result of size or more means it was cut,
  // and the caller then opens nothing.
  return std::snprintf(envvars, static_cast<size_t>(size), "%senvvars", directory) < size;
}

bool openConfig(const ApacheReader& reader, ApacheConfigWalker& walker, FILE** plain,
                const char* path, const char* envvars) {
  // The walker opens an installed tree itself and *plain stays null. Otherwise the stream goes to
  // the caller through *plain, and the caller closes it once the walk is over.
  if (reader.installed) return walker.openInstalled(path, reader.identity.rootDir, envvars);
  *plain = openConfigFile(path);
  if (*plain == nullptr) return false;
  walker.adopt(*plain);
  return true;
}

// Without a module name file, the MPM that the configuration loads decides,
// so a 2.x server is not read as 1.3 for want of a file.
void mpmFromConfiguration(ApacheReader& reader, const char* path, const char* envvars) {
  ApacheConfigWalker walker;
  walker.setQuiet(true);
  FILE* plain = nullptr;
  if (!openConfig(reader, walker, &plain, path, envvars)) return;
  char line[kLineBufferSize];
  // The lines themselves are not needed: walking them to the end is what lets the walker note the
  // MPM. readApacheConfig opens the configuration afresh for the real reading.
  while (walker.next(line, kLineReadSize)) {
  }
  if (walker.mpmName()[0] != '\0') {
    std::snprintf(reader.moduleName, sizeof reader.moduleName, "%s", walker.mpmName());
    logMessage("The apache module is %s:%d (LoadModule mpm_%s_module)", reader.moduleName,
               static_cast<int>(std::strlen(reader.moduleName)), reader.moduleName);
  }
  if (plain != nullptr) std::fclose(plain);
}

// The family the agent shows: the module's, IBM's, 1.3 (no MPM) or 2.x with its MPM.
template <bool Module>
void nameApacheFamily(ApacheReader& reader) {
  // Needs the final moduleName, so it runs after the module name file and the configuration have
  // been consulted. IBM is tested before the MPM, so such a server is "ibm" whichever MPM it
  // loads.
  if constexpr (Module) {
    setServerFamily(reader.identity, "apache13-module");
  } else if (reader.isIBMHTTPserver == 1) {
    setServerFamily(reader.identity, "ibm");
  } else if (reader.moduleName[0] == '\0' || sameText(reader.moduleName, "NONE")) {
    setServerFamily(reader.identity, "apache13");
  } else {
    char name[kServerFamilySize];
    int length = std::snprintf(name, sizeof name, "apache2-%s", reader.moduleName);
    // length is what the untruncated name would need and can exceed the buffer, hence the second
    // bound. "Worker" becomes "apache2-worker".
    for (int i = 0; i < length && i < kServerFamilySize - 1; ++i) {
      name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
    setServerFamily(reader.identity, name);
  }
}

// The order matters: the environment and the MPM settle how lines are interpreted before
// readConfigFile sees any, and the steps after it need the complete endpoint tables. Only the two
// endpoint counts of `start` are reset; its other fields carry over unless something read here
// replaces them.
template <bool Module>
ServerIdentity readApacheConfig(const ServerIdentity& start, int isIBMHTTPserver) {
  ApacheReader reader;
  reader.identity = start;
  reader.identity.numHttpPort = 0;
  reader.identity.sslNumHttpPort = 0;
  reader.isIBMHTTPserver = Module ? 0 : isIBMHTTPserver;
  reader.installed = serverConfigNamed();
  readEnvironment(reader, Module);
  // The installed tree decides its SSL sections itself; every active virtual
  // host is read.
  if (reader.installed) reader.virtualHostMode = true;

  char path[kServerPathSize];
  char envvars[kServerPathSize];
  bool named = configPaths(reader, path, envvars, sizeof path);
  readModuleName(reader);
  // The module name file has precedence; the configuration is consulted only when that file could
  // not be opened and a path is known.
  if (!reader.moduleFileRead && named) mpmFromConfiguration(reader, path, envvars);
  if (sameText(reader.moduleName, "NONE") || sameText(reader.moduleName, "prefork")) {
    printErrorMsg(Module ? "This is apache server version 1.3.x(or apache2.0 with prefork module"
                         : "This is apache server version 1.3.x");
  } else {
    // Stored for the whole process before the configuration is opened, so it holds even if opening
    // fails. The other branch leaves webServerType as it was.
    webServerType.store(ServerModel::kThreadedWorkers);
    reader.threadedApache2 = true;
    printErrorMsg("This is apache server version 2.x");
  }
  nameApacheFamily<Module>(reader);

  ApacheConfigWalker walker;
  FILE* plain = nullptr;
  if (!named || !openConfig(reader, walker, &plain, path, envvars)) {
    logMessage("Could not open Apache config file! %s: %s", path, std::strerror(errno));
    // The answer still carries the family and semaphore count found so far, but no endpoints.
    return reader.identity;
  }
  readConfigFile<Module>(reader, walker);
  if (plain != nullptr) std::fclose(plain);

  // The default endpoint goes in before duplicates are removed, so it is checked with the rest,
  // and applyGlobalSsl then moves a table already free of duplicates.
  applyPortDefault(reader);
  removeDuplicateEndpoints(reader.identity);
  if constexpr (!Module) {
    logMessage(
        "numHttpPort = %d  sslNumHttpPort = %d isIBMHTTPserver = %d \t\t\tglobalSSLEnable = %d ",
        reader.identity.numHttpPort, reader.identity.sslNumHttpPort, reader.isIBMHTTPserver,
        reader.globalSSLEnable);
    if (reader.globalSSLEnable == 1) applyGlobalSsl(reader.identity);
    logMessage(
        "After check numHttpPort = %d  sslNumHttpPort = %d \t\t isIBMHTTPserver = %d "
        "globalSSLEnable = %d ",
        reader.identity.numHttpPort, reader.identity.sslNumHttpPort, reader.isIBMHTTPserver,
        reader.globalSSLEnable);
  }
  return reader.identity;
}

}  // namespace

ServerIdentity getApacheConfigInfoShim(const ServerIdentity& start, int isIBMHTTPserver) {
  return readApacheConfig<false>(start, isIBMHTTPserver);
}

ServerIdentity getApacheConfigInfoModule(const ServerIdentity& start) {
  // The module has no IBM handling; readApacheConfig<true> sets the flag to 0 whatever is passed.
  return readApacheConfig<true>(start, 0);
}

ServerIdentity getApacheConfigInfo(const ServerIdentity& start, int isIBMHTTPserver) {
  if constexpr (kModule) {
    return getApacheConfigInfoModule(start);
  } else {
    return getApacheConfigInfoShim(start, isIBMHTTPserver);
  }
}

// Uses the block rules of the variant being built, so "SSLEnable" and "SSLDisable" have no effect
// in the module. config must stand just after the opening line, and closing it is left to whoever
// opened it.
void getSSLWebSites(ServerIdentity& identity, FILE* config, char* line) {
  ApacheConfigWalker walker;
  walker.adopt(config);
  readVirtualHost<kModule>(identity, walker, line);
}

// Reads from the line after the opening one, which the count in skipSslSection already includes,
// and leaves config just past the matching closing line.
void ignoreSSLdirectives(FILE* config) {
  ApacheConfigWalker walker;
  walker.adopt(config);
  skipSslSection(walker);
}

}  // namespace vostrel
