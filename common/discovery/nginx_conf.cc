// nginx_conf.cc -- nginx's configuration: tokens, blocks, includes, listen.
#include "common/discovery/nginx_conf.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/base/adapter_log.h"
#include "common/base/process_state.h"
#include "common/discovery/endpoints.h"
#include "common/discovery/include_tree.h"
#include "common/discovery/line_reader.h"
#include "common/discovery/server_config.h"
#include "common/discovery/server_root.h"

namespace vostrel {
namespace {

// Reads an nginx configuration character by character, collecting words until a semicolon or brace
// ends them, then acts through readDirective, openBlock or closeBlock. Includes call readFile
// again with the same NginxReader, so they continue inside the blocks open at that point. Listens
// of an http server block wait in the reader until its closing brace, while worker names and
// counts go straight to the process state. getNginxConfigInfo sets the fixed values, starts the
// reading and removes duplicate endpoints at the end.
constexpr int kMaxWords = 16;
constexpr int kWordSize = 512;
constexpr int kMaxBlockDepth = 16;
constexpr int kBlockNameSize = 32;
constexpr int kMaxServerListens = 16;
constexpr int kDefaultPort = 80;

struct PendingListen {
  char text[kAddressTextSize];
  uint32_t address;
  int32_t port;
  bool ssl;
};

// One reading: the directive being collected, the open blocks, and the
// current http server block's listens (recorded when the block closes, once
// its "ssl on" is known).
struct NginxReader {
  char words[kMaxWords][kWordSize];
  int wordCount = 0;
  bool wordOpen = false;
  int wordLength = 0;
  char blocks[kMaxBlockDepth][kBlockNameSize];
  int blockDepth = 0;
  PendingListen listens[kMaxServerListens];
  int listenCount = 0;
  bool serverSsl = false;
  char confDir[kServerPathSize];
  IncludeTree tree;
  ServerIdentity identity;  // what the reading found so far
};

// Declared ahead because an include directive leads back into readFile through includeVisitor.
void readFile(NginxReader& reader, const char* path);

bool inHttpServer(const NginxReader& reader) {
  // Exactly two levels: a location inside the server is deeper, and a server under another outer
  // block fails the name test. Testing the depth first also keeps unset block names from being
  // read.
  return reader.blockDepth == 2 && std::strcmp(reader.blocks[0], "http") == 0 &&
         std::strcmp(reader.blocks[1], "server") == 0;
}

// Copies text into out (size bytes); false, leaving out empty, when it does not fit.
bool copyWhole(char* out, size_t size, const char* text) {
  size_t length = std::strlen(text);
  if (length >= size) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, text, length + 1);
  return true;
}

void beginWord(NginxReader& reader) {
  // Does nothing while a word is open, so a"b c" becomes the single word ab c.
  if (reader.wordOpen || reader.wordCount == kMaxWords) return;
  reader.wordOpen = true;
  reader.wordLength = 0;
  reader.words[reader.wordCount][0] = '\0';
}

void putChar(NginxReader& reader, char c) {
  if (reader.wordCount == kMaxWords) return;  // arguments past the 16th are not needed
  beginWord(reader);
  // A longer word is cut at 511 characters; the rest is consumed without being stored.
  if (reader.wordLength < kWordSize - 1) {
    reader.words[reader.wordCount][reader.wordLength++] = c;
    reader.words[reader.wordCount][reader.wordLength] = '\0';
  }
}

void endWord(NginxReader& reader) {
  // Makes a run of blanks harmless: without an open word no empty one is counted.
  if (!reader.wordOpen) return;
  reader.wordOpen = false;
  ++reader.wordCount;
}

// "listen address[:port] | port | [v6][:port] | unix:path  [flags]".
void readListen(NginxReader& reader) {
  if (reader.wordCount < 2 || std::strncmp(reader.words[1], "unix:", 5) == 0) return;
  bool ssl = false;
  for (int i = 2; i < reader.wordCount; ++i) {
    if (std::strcmp(reader.words[i], "ssl") == 0) ssl = true;
    if (std::strcmp(reader.words[i], "quic") == 0) return;  // UDP: no listen socket of ours
  }
  const char* value = reader.words[1];
  char text[kWordSize] = "*";
  int32_t port = kDefaultPort;
  uint32_t address = kAnyAddress;
  // Tested before the search for the last colon, which in a bare IPv6 address would hit a colon
  // inside the brackets. [::]:443 gives the text [::] and port 443.
  if (value[0] == '[') {
    const char* close = std::strchr(value, ']');
    if (close == nullptr) return;
    std::snprintf(text, sizeof text, "%.*s", static_cast<int>(close - value + 1), value);
    if (close[1] == ':') port = digitRun(close + 2);
  } else if (const char* colon = std::strrchr(value, ':')) {
    std::snprintf(text, sizeof text, "%.*s", static_cast<int>(colon - value), value);
    address = addressOf(text);
    port = digitRun(colon + 1);
  } else if (value[std::strspn(value, "0123456789")] == '\0') {
    port = digitRun(value);
  } else {
    std::snprintf(text, sizeof text, "%s", value);
    address = addressOf(text);
  }
  if (reader.listenCount == kMaxServerListens) {
    logMessage("nginx server block with more than %d listen lines, %s dropped", kMaxServerListens,
               value);
    return;
  }
  PendingListen& listen = reader.listens[reader.listenCount++];
  std::snprintf(listen.text, sizeof listen.text, "%s", text);
  listen.address = address;
  listen.port = port;
  listen.ssl = ssl;
}

// Many name-based servers share an endpoint: each is recorded once.
void recordServerBlock(NginxReader& reader) {
  if (reader.listenCount == 0) {
    PendingListen& listen = reader.listens[reader.listenCount++];
    std::snprintf(listen.text, sizeof listen.text, "*");
    listen.address = kAnyAddress;
    listen.port = kDefaultPort;
    listen.ssl = false;
  }
  for (int i = 0; i < reader.listenCount; ++i) {
    const PendingListen& listen = reader.listens[i];
    if (listen.ssl || reader.serverSsl) {
      if (!hasSslEntry(reader.identity, listen.port, listen.address)) {
        appendSslEntry(reader.identity, listen.port, listen.text, listen.address);
      }
    } else if (!hasHttpEntry(reader.identity, listen.port, listen.address)) {
      appendHttpEntry(reader.identity, listen.port, listen.text, listen.address, kOrdinaryPortFlag);
    }
  }
  reader.listenCount = 0;
  reader.serverSsl = false;
}

void includeVisitor(const char* path, void* context) {
  readFile(*static_cast<NginxReader*>(context), path);
}

void readDirective(NginxReader& reader) {
  const char* name = reader.words[0];
  if (std::strcmp(name, "include") == 0 && reader.wordCount >= 2) {
    char pattern[2 * kServerPathSize];
    const char* target = reader.words[1];
    std::snprintf(pattern, sizeof pattern, "%s%s", target[0] == '/' ? "" : reader.confDir, target);
    // The words are the next directive's from here on.
    reader.wordCount = 0;
    if (forEachIncluded(pattern, &includeVisitor, &reader) == 0 &&
        std::strpbrk(pattern, "*?[") == nullptr) {
      logMessage("nginx include %s: no such file", pattern);
    }
    return;
  }
  if (reader.blockDepth == 0 && std::strcmp(name, "user") == 0 && reader.wordCount >= 2) {
    // Without a group nginx takes the group named like the user. A name that
    // does not fit is left unset rather than cut to another user's name.
    if (!copyWhole(reader.identity.workerUser, kWorkerNameSize, reader.words[1]) ||
        !copyWhole(reader.identity.workerGroup, kWorkerNameSize,
                   reader.wordCount >= 3 ? reader.words[2] : reader.words[1])) {
      printErrorMsg("worker user name too long, ignored");
      reader.identity.workerUser[0] = '\0';
    }
  } else if (reader.blockDepth == 0 && std::strcmp(name, "worker_processes") == 0 &&
             reader.wordCount >= 2) {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    reader.identity.maxNumProcess = std::strcmp(reader.words[1], "auto") == 0
                                        ? static_cast<int32_t>(online > 0 ? online : 1)
                                        : digitRun(reader.words[1]);
    logMessage("nginx worker processes = %d", reader.identity.maxNumProcess);
  } else if (inHttpServer(reader) && std::strcmp(name, "listen") == 0) {
    readListen(reader);
  } else if (inHttpServer(reader) && std::strcmp(name, "ssl") == 0 && reader.wordCount >= 2 &&
             std::strcmp(reader.words[1], "on") == 0) {
    reader.serverSsl = true;
  }
}

void openBlock(NginxReader& reader) {
  // Past the bound a block is only counted, so its closing brace still matches.
  if (reader.blockDepth < kMaxBlockDepth) {
    // A block name that does not fit is stored empty and so matches neither "http" nor "server".
    copyWhole(reader.blocks[reader.blockDepth], kBlockNameSize,
              reader.wordCount > 0 ? reader.words[0] : "");
  }
  ++reader.blockDepth;
}

void closeBlock(NginxReader& reader) {
  if (reader.blockDepth == 0) return;
  // Must come before the depth is lowered, as inHttpServer recognises the block by its depth of 2.
  if (inHttpServer(reader)) recordServerBlock(reader);
  --reader.blockDepth;
}

// Quote, escape and comment state is local, so an unfinished quote in an included file does not
// reach its includer. Words and blocks live in the shared reader.
void readFile(NginxReader& reader, const char* path) {
  FILE* file = reader.tree.enter(path);
  if (file == nullptr) return;
  int quote = 0;
  bool escaped = false;
  bool comment = false;
  bool inVariable = false;
  int previous = 0;
  // The loop step updates previous even after a continue, so the test for ${ sees the character
  // directly before.
  for (int c = std::getc(file); c != EOF; previous = c, c = std::getc(file)) {
    if (comment) {
      comment = c != '\n';
      continue;
    }
    if (quote != 0) {
      if (escaped) {
        escaped = false;
        putChar(reader, static_cast<char>(c));
      } else if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        // Just the kind of quote that opened the text closes it; the other kind is an ordinary
        // character inside.
        quote = 0;
      } else {
        putChar(reader, static_cast<char>(c));
      }
      continue;
    }
    // Keeps the braces of ${name} in the word; taken as block braces they would upset the depth.
    if ((c == '{' && previous == '$') || (c == '}' && inVariable)) {  // ${name} in a word
      inVariable = c == '{';
      putChar(reader, static_cast<char>(c));
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      beginWord(reader);  // an empty quoted word is still a word
    } else if (c == '#' && !reader.wordOpen) {
      comment = true;
    } else if (isBlank(static_cast<char>(c))) {
      endWord(reader);
    } else if (c == ';' || c == '{' || c == '}') {
      // Finishes a word that touches the delimiter, so "listen 80;" reaches readDirective with
      // both words.
      endWord(reader);
      if (c == ';' && reader.wordCount > 0) readDirective(reader);
      if (c == '{') openBlock(reader);
      if (c == '}') closeBlock(reader);
      reader.wordCount = 0;
    } else {
      putChar(reader, static_cast<char>(c));
    }
  }
  endWord(reader);
  // A directive cut off by the end of the file is dropped and does not run into the includer's
  // next one.
  reader.wordCount = 0;
  reader.tree.leave(file);
}

}  // namespace

ServerIdentity getNginxConfigInfo(const ServerIdentity& start) {
  NginxReader reader;
  reader.identity = start;
  readNumSemaphores(reader.identity);
  constexpr const char* kDefaults[] = {"conf/nginx.conf", "nginx.conf", nullptr};
  char path[kServerPathSize];
  if (serverConfigPath(reader.identity.rootDir, kDefaults, path, sizeof path)) {
    directoryOf(path, reader.confDir, sizeof reader.confDir);
    logMessage("nginx configuration %s", path);
    readFile(reader, path);
  } else {
    printErrorMsg("nginx configuration path too long");
  }
  removeDuplicateEndpoints(reader.identity);
  logMessage("numHttpPort = %d  sslNumHttpPort = %d", reader.identity.numHttpPort,
             reader.identity.sslNumHttpPort);
  return reader.identity;
}

}  // namespace vostrel
