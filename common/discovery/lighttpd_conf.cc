// lighttpd_conf.cc -- lighttpd's configuration: tokens, assignments,
// conditional blocks, includes.
#include "common/discovery/lighttpd_conf.h"

#include <arpa/inet.h>

#include <cctype>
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

// Reads a lighttpd configuration and turns it into the process-wide server model, worker names and
// endpoint tables. Control runs from getLighttpdConfigInfo to readFile, which opens a file through
// the include tree and lets readStatements pull tokens from nextToken and hand plain assignments
// to assign. One LighttpdReader is passed by reference through all of it, so an included file goes
// on with the variables, block depth and open socket block of the file that names it. Endpoints
// are recorded after the whole tree is read, because a top-level ssl.engine may stand below a
// socket block that inherits it.
constexpr int kTokenSize = 512;
constexpr int kMaxVariables = 32;
constexpr int kVariableNameSize = 64;
constexpr int kMaxSockets = 16;
constexpr int kDefaultPort = 80;

// End stands for the end of the file and also for a character that begins no token, so the loops
// over tokens have to stop on it.
enum class Token {
  End,
  String,
  Word,
  Condition,
  Operator,
  Open,
  Close,
  ArrayOpen,
  ArrayClose,
  Comma
};

// Holds one token at a time: the next call of nextToken overwrites text, so a caller copies what
// it still needs before moving on. The stream is borrowed from readFile, which gives it back to
// the include tree.
struct Lexer {
  FILE* file;
  Token kind;
  char text[kTokenSize];  // the string's contents, the word, the operator, the condition's name
  char key[kTokenSize];   // a condition's ["key"]
};

struct SocketBlock {
  char text[kAddressTextSize];
  uint32_t address;
  int32_t port;
  int ssl;  // -1 not set in the block: the top level's value holds
};

struct LighttpdReader {
  char names[kMaxVariables][kVariableNameSize] = {};
  char values[kMaxVariables][kTokenSize] = {};
  int variableCount = 0;
  int32_t port = kDefaultPort;
  char bind[kTokenSize] = "*";
  bool ssl = false;
  int32_t maxWorker = 0;
  SocketBlock sockets[kMaxSockets] = {};
  int socketCount = 0;
  int currentSocket = -1;  // the $SERVER["socket"] block being read, or -1
  int blockDepth = 0;
  char confDir[kServerPathSize] = {};
  IncludeTree tree;
  ServerIdentity identity;  // what the reading found so far
};

// Declared ahead because includes recurse: readFile, readStatements, include, includeVisitor and
// readFile again.
void readFile(LighttpdReader& reader, const char* path);

// Dots and hyphens belong to words, so server.max-worker arrives as a single token.
bool isWordChar(int c) { return std::isalnum(c) || c == '_' || c == '.' || c == '-'; }

// Expects the opening quote to be consumed already and stops just past the closing one, or at the
// end of the file.
void readString(Lexer& lexer) {
  int length = 0;
  for (int c = std::getc(lexer.file); c != EOF && c != '"'; c = std::getc(lexer.file)) {
    // A backslash is dropped and the character after it taken literally, so a\"b yields a"b and
    // the escaped quote does not end the string.
    if (c == '\\') c = std::getc(lexer.file);
    if (c == EOF) break;
    // Characters beyond 511 are read but not stored, which keeps the search for the closing quote
    // in step.
    if (length < kTokenSize - 1) lexer.text[length++] = static_cast<char>(c);
  }
  lexer.text[length] = '\0';
}

// The next token; comments and white space are passed over.
void nextToken(Lexer& lexer) {
  int c = std::getc(lexer.file);
  while (c != EOF && (isBlank(static_cast<char>(c)) || c == '#')) {
    if (c == '#') {
      while (c != EOF && c != '\n') c = std::getc(lexer.file);
    }
    c = std::getc(lexer.file);
  }
  // Cleared here so that punctuation tokens carry no text left over from the token before.
  lexer.text[0] = '\0';
  if (c == EOF) {
    lexer.kind = Token::End;
    return;
  }
  if (c == '"') {
    lexer.kind = Token::String;
    readString(lexer);
    return;
  }
  if (c == '$') {  // $SERVER["socket"], $HTTP["host"], ...
    int length = 0;
    for (c = std::getc(lexer.file); c != EOF && std::isalnum(c); c = std::getc(lexer.file)) {
      if (length < kTokenSize - 1) lexer.text[length++] = static_cast<char>(c);
    }
    lexer.text[length] = '\0';
    lexer.key[0] = '\0';
    if (c == '[' && std::getc(lexer.file) == '"') {
      // The key is read through a second lexer on the same stream because readString writes to
      // text, which already holds the condition's name.
      Lexer inner{lexer.file, Token::String, {}, {}};
      readString(inner);
      std::memcpy(lexer.key, inner.text, sizeof lexer.key);
      c = std::getc(lexer.file);  // ']'
    } else if (c != EOF) {
      // The character that ended the name may begin the next token, so it goes back to the stream.
      std::ungetc(c, lexer.file);
    }
    lexer.kind = Token::Condition;
    return;
  }
  if (c == '{' || c == '}' || c == '(' || c == ')' || c == ',') {
    lexer.kind = c == '{'   ? Token::Open
                 : c == '}' ? Token::Close
                 : c == '(' ? Token::ArrayOpen
                 : c == ')' ? Token::ArrayClose
                            : Token::Comma;
    return;
  }
  if (std::strchr("=!+:~^$<>", c) != nullptr) {
    int length = 0;
    // Two characters at most make an operator, which covers ==, =~, != and +=; a third is pushed
    // back for the next token.
    while (c != EOF && std::strchr("=!+:~^$<>", c) != nullptr && length < 2) {
      lexer.text[length++] = static_cast<char>(c);
      c = std::getc(lexer.file);
    }
    lexer.text[length] = '\0';
    if (c != EOF) std::ungetc(c, lexer.file);
    // "+" then a value: the concatenation operator was read with what follows.
    lexer.kind = Token::Operator;
    return;
  }
  int length = 0;
  while (c != EOF && isWordChar(c)) {
    if (length < kTokenSize - 1) lexer.text[length++] = static_cast<char>(c);
    c = std::getc(lexer.file);
  }
  lexer.text[length] = '\0';
  if (c != EOF) std::ungetc(c, lexer.file);
  lexer.kind = length > 0 ? Token::Word : Token::End;  // an unknown character ends the file
}

// Null means the name is unknown; readValue then uses the word itself. Names starting with env.
// are looked up in the process environment.
const char* variable(const LighttpdReader& reader, const char* name) {
  if (std::strncmp(name, "env.", 4) == 0) return std::getenv(name + 4);
  // Searched from the newest entry back, because remember appends a reassigned name instead of
  // replacing it: the latest value wins.
  for (int i = reader.variableCount - 1; i >= 0; --i) {
    if (std::strcmp(reader.names[i], name) == 0) return reader.values[i];
  }
  return nullptr;
}

// A name assigned twice takes two slots, so the bound of 32 counts stored assignments and not
// distinct names.
void remember(LighttpdReader& reader, const char* name, const char* value) {
  if (reader.variableCount == kMaxVariables || std::strlen(name) >= kVariableNameSize) return;
  std::memcpy(reader.names[reader.variableCount], name, std::strlen(name) + 1);
  std::snprintf(reader.values[reader.variableCount], kTokenSize, "%s", value);
  ++reader.variableCount;
}

// Called with the opening parenthesis already read, hence the count starts at 1. For ( "a", ( "b"
// ) ) it goes 1, 2, 1, 0 and stops on the outer closing parenthesis.
void skipArray(Lexer& lexer) {
  for (int open = 1; open > 0 && lexer.kind != Token::End;) {
    nextToken(lexer);
    if (lexer.kind == Token::ArrayOpen) ++open;
    if (lexer.kind == Token::ArrayClose) --open;
  }
}

// value := term ("+" term)*; out gets the text of strings, numbers and known
// variables joined (arrays add nothing). Leaves the lexer on the token after.
void readValue(LighttpdReader& reader, Lexer& lexer, char* out) {
  // The caller's buffer must hold kTokenSize bytes, the size the appends below are bounded by.
  out[0] = '\0';
  for (;;) {
    nextToken(lexer);
    const char* piece = "";
    if (lexer.kind == Token::String) {
      piece = lexer.text;
    } else if (lexer.kind == Token::Word) {
      const char* known = variable(reader, lexer.text);
      // An unknown word stands for itself, which is how a number such as 8080 gets through.
      piece = known != nullptr ? known : lexer.text;
    } else if (lexer.kind == Token::ArrayOpen) {
      skipArray(lexer);
    } else {
      // A token that cannot start a term stays current, so the caller decides what it means.
      return;
    }
    size_t used = std::strlen(out);
    // At most 511 characters are in use, so at least one byte remains for the terminator and a
    // longer result is cut. With base set to "/srv", base + "/conf" gives /srv/conf.
    std::snprintf(out + used, kTokenSize - used, "%s", piece);
    nextToken(lexer);
    if (!(lexer.kind == Token::Operator && std::strcmp(lexer.text, "+") == 0)) return;
  }
}

void includeVisitor(const char* path, void* context) {
  readFile(*static_cast<LighttpdReader*>(context), path);
}

void include(LighttpdReader& reader, const char* target) {
  char pattern[2 * kServerPathSize];
  // The two parts are joined without a separator, so confDir has to bring its own trailing slash.
  // It stays the main file's directory for nested includes too.
  std::snprintf(pattern, sizeof pattern, "%s%s", target[0] == '/' ? "" : reader.confDir, target);
  // A glob may match nothing without a log line; a plain name that matches nothing is reported.
  if (forEachIncluded(pattern, &includeVisitor, &reader) == 0 &&
      std::strpbrk(pattern, "*?[") == nullptr) {
    logMessage("lighttpd include %s: no such file", pattern);
  }
}

// A name that does not fit leaves out empty, since a cut name could be that of another user.
bool copyName(char* out, const char* text) {
  if (std::strlen(text) >= static_cast<size_t>(kWorkerNameSize)) {
    printErrorMsg("worker user name too long, ignored");
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, text, std::strlen(text) + 1);
  return true;
}

void assign(LighttpdReader& reader, const char* name, const char* value) {
  bool top = reader.blockDepth == 0;
  if (std::strcmp(name, "ssl.engine") == 0 && (top || reader.currentSocket >= 0)) {
    bool on = std::strcmp(value, "enable") == 0;
    if (top) {
      reader.ssl = on;
    } else {
      reader.sockets[reader.currentSocket].ssl = on ? 1 : 0;
    }
  }
  if (!top) return;
  remember(reader, name, value);
  if (std::strcmp(name, "server.port") == 0) {
    reader.port = digitRun(value);
  } else if (std::strcmp(name, "server.bind") == 0) {
    std::snprintf(reader.bind, sizeof reader.bind, "%s", value);
  } else if (std::strcmp(name, "server.username") == 0) {
    copyName(reader.identity.workerUser, value);
  } else if (std::strcmp(name, "server.groupname") == 0) {
    copyName(reader.identity.workerGroup, value);
  } else if (std::strcmp(name, "server.max-worker") == 0) {
    reader.maxWorker = digitRun(value);
  }
}

// "[v6]:port", "address:port", ":port"; a Unix socket path is no endpoint.
void openSocketBlock(LighttpdReader& reader, const char* value) {
  // Returning here leaves currentSocket at the caller's -1, so an ssl.engine in the skipped block
  // touches no other socket.
  if (value[0] == '/' || reader.socketCount == kMaxSockets) return;
  // The slot is filled before it is counted; when the closing bracket is missing, socketCount
  // stays as it was and the next block reuses the slot.
  SocketBlock& block = reader.sockets[reader.socketCount];
  block.ssl = -1;
  block.port = kDefaultPort;
  block.address = kAnyAddress;
  std::snprintf(block.text, sizeof block.text, "*");
  const char* colon = std::strrchr(value, ':');
  if (value[0] == '[') {
    const char* close = std::strchr(value, ']');
    if (close == nullptr) return;
    // For [::1]:443 the text becomes [::1] with its brackets and the port 443; address keeps
    // kAnyAddress, as it holds no IPv6 value.
    std::snprintf(block.text, sizeof block.text, "%.*s", static_cast<int>(close - value + 1),
                  value);
    if (close[1] == ':') block.port = digitRun(close + 2);
  } else if (colon != nullptr) {
    if (colon != value) {
      std::snprintf(block.text, sizeof block.text, "%.*s", static_cast<int>(colon - value), value);
      block.address = addressOf(block.text);
    }
    block.port = digitRun(colon + 1);
  }
  reader.currentSocket = reader.socketCount++;
}

// Statements up to the block's '}' (or the end of the file at the top).
void readStatements(LighttpdReader& reader, Lexer& lexer, bool pending = false) {
  if (!pending) nextToken(lexer);
  while (lexer.kind != Token::End) {
    // The '}' is left as the current token: the caller lowers the depth first and then steps past
    // it.
    if (lexer.kind == Token::Close) return;
    if (lexer.kind == Token::Word && (std::strcmp(lexer.text, "include") == 0 ||
                                      std::strcmp(lexer.text, "include_shell") == 0)) {
      // "include" has seven letters, so index 7 holds either the terminator or the underscore.
      // This must be settled before readValue overwrites the text.
      bool shell = lexer.text[7] == '_';
      char target[kTokenSize];
      readValue(reader, lexer, target);
      if (shell) {
        logMessage("lighttpd include_shell \"%s\" not run; its output is not read", target);
      } else {
        // The token after the value is already in this file's lexer, and the included file gets a
        // lexer of its own, so nothing is lost across the call.
        include(reader, target);
      }
      continue;  // readValue left the next token
    }
    if (lexer.kind == Token::Word && std::strcmp(lexer.text, "else") == 0) {
      nextToken(lexer);
      continue;  // "else {" or "else $X[...] ... {" follows
    }
    if (lexer.kind == Token::Condition) {
      bool socket = std::strcmp(lexer.text, "SERVER") == 0 && std::strcmp(lexer.key, "socket") == 0;
      nextToken(lexer);  // the operator
      bool equal = lexer.kind == Token::Operator && std::strcmp(lexer.text, "==") == 0;
      char value[kTokenSize];
      readValue(reader, lexer, value);
      if (lexer.kind != Token::Open) continue;
      int outer = reader.currentSocket;
      // Cleared so that a nested block's ssl.engine does not land on the enclosing socket; the
      // saved value returns once the block is read.
      reader.currentSocket = -1;
      // Asked before blockDepth is raised: a socket block counts at the top level and with ==, as
      // other operators name no single endpoint.
      if (socket && equal && reader.blockDepth == 0) openSocketBlock(reader, value);
      ++reader.blockDepth;
      readStatements(reader, lexer);
      --reader.blockDepth;
      reader.currentSocket = outer;
      nextToken(lexer);
      continue;
    }
    if (lexer.kind == Token::Open) {  // the block of an "else"
      ++reader.blockDepth;
      int outer = reader.currentSocket;
      reader.currentSocket = -1;
      readStatements(reader, lexer);
      reader.currentSocket = outer;
      --reader.blockDepth;
      nextToken(lexer);
      continue;
    }
    if (lexer.kind == Token::Word) {
      char name[kTokenSize];
      // Copied out because the next token overwrites lexer.text.
      std::memcpy(name, lexer.text, sizeof name);
      nextToken(lexer);
      if (lexer.kind == Token::Operator) {
        // Values of other operators, such as +=, are still read to keep the tokens in step, but
        // are not assigned.
        bool plain = std::strcmp(lexer.text, "=") == 0 || std::strcmp(lexer.text, ":=") == 0;
        char value[kTokenSize];
        readValue(reader, lexer, value);
        if (plain) assign(reader, name, value);
        continue;
      }
      continue;  // a word on its own: the token after it is looked at next
    }
    nextToken(lexer);
  }
}

// Neither blockDepth nor currentSocket is reset, so an include inside a block is read as part of
// that block. A null from enter has been logged already and skips just this file.
void readFile(LighttpdReader& reader, const char* path) {
  FILE* file = reader.tree.enter(path);
  if (file == nullptr) return;
  Lexer lexer{file, Token::End, {}, {}};
  do {
    readStatements(reader, lexer);
    // A '}' without its block at this level is passed over.
  } while (lexer.kind == Token::Close);
  reader.tree.leave(file);
}

void record(ServerIdentity& identity, const char* text, uint32_t address, int32_t port, bool ssl) {
  if (ssl) {
    if (!hasSslEntry(identity, port, address)) appendSslEntry(identity, port, text, address);
  } else if (!hasHttpEntry(identity, port, address)) {
    appendHttpEntry(identity, port, text, address, kOrdinaryPortFlag);
  }
}

}  // namespace

ServerIdentity getLighttpdConfigInfo(const ServerIdentity& start) {
  LighttpdReader reader;
  reader.identity = start;
  readNumSemaphores(reader.identity);
  constexpr const char* kDefaults[] = {"conf/lighttpd.conf", "lighttpd.conf", nullptr};
  char path[kServerPathSize];
  if (!serverConfigPath(reader.identity.rootDir, kDefaults, path, sizeof path)) {
    printErrorMsg("lighttpd configuration path too long");
    return reader.identity;
  }
  directoryOf(path, reader.confDir, sizeof reader.confDir);
  logMessage("lighttpd configuration %s", path);
  if (FILE* probe = openConfigFile(path)) {
    std::fclose(probe);
  } else {
    logMessage("Config  file %s cannot be opened ", path);
    return reader.identity;
  }
  readFile(reader, path);

  if (reader.bind[0] != '/') {
    bool any = reader.bind[0] == '\0' || std::strcmp(reader.bind, "*") == 0;
    record(reader.identity, any ? "*" : reader.bind, any ? kAnyAddress : addressOf(reader.bind),
           reader.port, reader.ssl);
  }
  for (int i = 0; i < reader.socketCount; ++i) {
    const SocketBlock& block = reader.sockets[i];
    record(reader.identity, block.text, block.address, block.port,
           block.ssl == -1 ? reader.ssl : block.ssl == 1);
  }
  removeDuplicateEndpoints(reader.identity);
  if (reader.maxWorker > 0) {
    webServerType.store(ServerModel::kAttachingWorkers);
    reader.identity.maxNumProcess = reader.maxWorker;
  }
  logMessage("lighttpd workers = %d numHttpPort = %d  sslNumHttpPort = %d", reader.maxWorker,
             reader.identity.numHttpPort, reader.identity.sslNumHttpPort);
  return reader.identity;
}

}  // namespace vostrel
