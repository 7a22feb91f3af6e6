// endpoints.cc -- the HTTP and SSL endpoint tables and their matching rules.
#include "common/discovery/endpoints.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/base/adapter_log.h"
#include "common/discovery/line_reader.h"

namespace vostrel {

namespace {

// Constant-initialised: no static constructor runs.
ListenSocketList httpLists = {};
ListenSocketList sslLists = {};

// Copies at most 49 characters; a longer text is cut and the cut logged.
void storeAddressText(char* column, const char* text) {
  // With 50 bytes per column, a text of 50 or more characters is cut to 49, which leaves the last
  // byte for the NUL.
  size_t length = std::strlen(text);
  if (length >= static_cast<size_t>(kAddressTextSize)) {
    logMessage("address text %.49s... cut to %d characters", text, kAddressTextSize - 1);
    length = kAddressTextSize - 1;
  }
  std::memcpy(column, text, length);
  column[length] = '\0';
}

// Both append functions ask here before writing, so an entry that does not fit is dropped and
// those already stored stay unchanged.
bool roomFor(int32_t count, int port, const char* text) {
  if (count < kMaxEndpoints) return true;
  logMessage("endpoint table full, %.49s:%d dropped", text, port);
  return false;
}

uint32_t convertAddress(const char* text) {
  // Both spellings end up as kAnyAddress, so "_default_:443" and "*:443" count as the same
  // endpoint when duplicates are removed.
  if (sameText(text, "_default_") || sameText(text, "*")) return inet_addr("*");
  return inet_addr(text);
}

}  // namespace

void appendHttpEntry(ServerIdentity& identity, int port, const char* addressText, uint32_t address,
                     int portFlag) {
  if (!roomFor(identity.numHttpPort, port, addressText)) return;
  int index = identity.numHttpPort;
  identity.http[index].httpPort = port;
  identity.http[index].ipAddress = address;
  storeAddressText(identity.http[index].ipAddressName, addressText);
  identity.http[index].ibmPortFlag = portFlag;
  identity.numHttpPort = index + 1;
}

void appendSslEntry(ServerIdentity& identity, int port, const char* addressText, uint32_t address) {
  if (!roomFor(identity.sslNumHttpPort, port, addressText)) return;
  int index = identity.sslNumHttpPort;
  identity.ssl[index].sslHttpPort = port;
  identity.ssl[index].sslIpAddress = address;
  storeAddressText(identity.ssl[index].sslIpAddressName, addressText);
  identity.sslNumHttpPort = index + 1;
}

void addIpAddress(ServerIdentity& identity, int port, const char* addressText, int portFlag) {
  appendHttpEntry(identity, port, addressText, convertAddress(addressText), portFlag);
}

void addSSLIpAddress(ServerIdentity& identity, int port, const char* addressText) {
  appendSslEntry(identity, port, addressText, convertAddress(addressText));
}

void setHttpEntryAddress(ServerIdentity& identity, int index, const char* addressText,
                         uint32_t address) {
  if (index < 0 || index >= identity.numHttpPort) return;
  identity.http[index].ipAddress = address;
  storeAddressText(identity.http[index].ipAddressName, addressText);
}

void removeHttpEntry(ServerIdentity& identity, int index) {
  if (index < 0 || index >= identity.numHttpPort) return;
  for (int i = index + 1; i < identity.numHttpPort; ++i) {
    identity.http[i - 1] = identity.http[i];  // whole: port, address, text and mark
  }
  --identity.numHttpPort;
}

void removeSslEntry(ServerIdentity& identity, int index) {
  if (index < 0 || index >= identity.sslNumHttpPort) return;
  for (int i = index + 1; i < identity.sslNumHttpPort; ++i) {
    identity.ssl[i - 1] = identity.ssl[i];
  }
  --identity.sslNumHttpPort;
}

int checkForHttpPort(uint32_t address, int port) {
  for (int i = 0; i < serverIdentity.numHttpPort; ++i) {
    if (serverIdentity.http[i].httpPort != port) continue;
    if (serverIdentity.http[i].ipAddress == address ||
        serverIdentity.http[i].ipAddress == kAnyAddress || address == 0)
      return 1;
  }
  return 0;
}

int checkForSslPort(uint32_t address, int port) {
  for (int i = 0; i < serverIdentity.sslNumHttpPort; ++i) {
    bool portMatches =
        serverIdentity.ssl[i].sslHttpPort == port || serverIdentity.ssl[i].sslHttpPort == kAnyPort;
    bool addressMatches = serverIdentity.ssl[i].sslIpAddress == address ||
                          serverIdentity.ssl[i].sslIpAddress == kAnyAddress;
    // A socket bound to any address matches on the port alone, but not
    // through an any-port entry.
    if (portMatches && addressMatches) return 1;
    if (serverIdentity.ssl[i].sslHttpPort == port && address == 0) return 1;
  }
  return 0;
}

void clearEndpointTables(ServerIdentity& identity) {
  for (HttpEndpoint& entry : identity.http) entry = HttpEndpoint{};
  identity.numHttpPort = 0;
  for (SslEndpoint& entry : identity.ssl) entry = SslEndpoint{};
  identity.sslNumHttpPort = 0;
}

ListenSocketList& httpListenSockets() { return httpLists; }
ListenSocketList& sslListenSockets() { return sslLists; }

void restartListenSocketLists() {
  httpLists.count.store(0, std::memory_order_relaxed);
  sslLists.count.store(0, std::memory_order_relaxed);
}

void clearListenSocketLists() {
  std::memset(httpLists.sockets, 0, sizeof httpLists.sockets);
  std::memset(sslLists.sockets, 0, sizeof sslLists.sockets);
  httpLists.count.store(0);
  sslLists.count.store(0);
}

// Entries compare by converted address and port; the first occurrence stays.
void removeDuplicateEndpoints(ServerIdentity& identity) {
  for (int i = 0; i < identity.numHttpPort; ++i) {
    for (int j = identity.numHttpPort - 1; j > i; --j) {
      if (identity.http[j].httpPort == identity.http[i].httpPort &&
          identity.http[j].ipAddress == identity.http[i].ipAddress)
        removeHttpEntry(identity, j);
    }
  }
  for (int i = 0; i < identity.sslNumHttpPort; ++i) {
    for (int j = identity.sslNumHttpPort - 1; j > i; --j) {
      if (identity.ssl[j].sslHttpPort == identity.ssl[i].sslHttpPort &&
          identity.ssl[j].sslIpAddress == identity.ssl[i].sslIpAddress) {
        removeSslEntry(identity, j);
      }
    }
  }
  for (int i = identity.numHttpPort - 1; i >= 0; --i) {
    for (int s = 0; s < identity.sslNumHttpPort; ++s) {
      if (identity.http[i].httpPort == identity.ssl[s].sslHttpPort &&
          identity.http[i].ipAddress == identity.ssl[s].sslIpAddress) {
        removeHttpEntry(identity, i);
        break;
      }
    }
  }
}

uint32_t addressOf(const char* addressText) { return convertAddress(addressText); }

bool hasHttpEntry(const ServerIdentity& identity, int port, uint32_t address) {
  for (int i = 0; i < identity.numHttpPort; ++i) {
    if (identity.http[i].httpPort == port && identity.http[i].ipAddress == address) return true;
  }
  return false;
}

bool hasSslEntry(const ServerIdentity& identity, int port, uint32_t address) {
  for (int i = 0; i < identity.sslNumHttpPort; ++i) {
    if (identity.ssl[i].sslHttpPort == port && identity.ssl[i].sslIpAddress == address) return true;
  }
  return false;
}

}  // namespace vostrel
