// endpoints.cc -- the HTTP and SSL endpoint tables and their matching rules.
#include "common/discovery/endpoints.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/base/adapter_log.h"
#include "common/discovery/line_reader.h"

namespace vostrel {

int32_t httpListenSocket[kMaxEndpoints];
int32_t sslHttpListenSocket[kMaxEndpoints];
std::atomic<int32_t> numHttpListenSocket{0};
std::atomic<int32_t> numSSLHttpListenSocket{0};

namespace {

// Copies at most 49 characters; a longer text is cut and the cut logged.
void storeAddressText(char* column, const char* text) {
  size_t length = std::strlen(text);
  if (length >= static_cast<size_t>(kAddressTextSize)) {
    logMessage("address text %.49s... cut to %d characters", text, kAddressTextSize - 1);
    length = kAddressTextSize - 1;
  }
  std::memcpy(column, text, length);
  column[length] = '\0';
}

bool roomFor(int32_t count, int port, const char* text) {
  if (count < kMaxEndpoints) return true;
  logMessage("endpoint table full, %.49s:%d dropped", text, port);
  return false;
}

uint32_t convertAddress(const char* text) {
  if (sameText(text, "_default_") || sameText(text, "*")) return inet_addr("*");
  return inet_addr(text);
}

}  // namespace

void appendHttpEntry(int port, const char* addressText, uint32_t address, int portFlag) {
  if (!roomFor(serverIdentity.numHttpPort, port, addressText)) return;
  int index = serverIdentity.numHttpPort;
  serverIdentity.http[index].httpPort = port;
  serverIdentity.http[index].ipAddress = address;
  storeAddressText(serverIdentity.http[index].ipAddressName, addressText);
  serverIdentity.http[index].ibmPortFlag = portFlag;
  serverIdentity.numHttpPort = index + 1;
}

void appendSslEntry(int port, const char* addressText, uint32_t address) {
  if (!roomFor(serverIdentity.sslNumHttpPort, port, addressText)) return;
  int index = serverIdentity.sslNumHttpPort;
  serverIdentity.ssl[index].sslHttpPort = port;
  serverIdentity.ssl[index].sslIpAddress = address;
  storeAddressText(serverIdentity.ssl[index].sslIpAddressName, addressText);
  serverIdentity.sslNumHttpPort = index + 1;
}

void addIpAddress(int port, const char* addressText, int portFlag) {
  appendHttpEntry(port, addressText, convertAddress(addressText), portFlag);
}

void addSSLIpAddress(int port, const char* addressText) {
  appendSslEntry(port, addressText, convertAddress(addressText));
}

void setHttpEntryAddress(int index, const char* addressText, uint32_t address) {
  if (index < 0 || index >= serverIdentity.numHttpPort) return;
  serverIdentity.http[index].ipAddress = address;
  storeAddressText(serverIdentity.http[index].ipAddressName, addressText);
}

void removeHttpEntry(int index) {
  if (index < 0 || index >= serverIdentity.numHttpPort) return;
  for (int i = index + 1; i < serverIdentity.numHttpPort; ++i) {
    serverIdentity.http[i - 1] = serverIdentity.http[i];  // whole: port, address, text and mark
  }
  --serverIdentity.numHttpPort;
}

void removeSslEntry(int index) {
  if (index < 0 || index >= serverIdentity.sslNumHttpPort) return;
  for (int i = index + 1; i < serverIdentity.sslNumHttpPort; ++i) {
    serverIdentity.ssl[i - 1] = serverIdentity.ssl[i];
  }
  --serverIdentity.sslNumHttpPort;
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

void clearEndpointTables() {
  for (HttpEndpoint& entry : serverIdentity.http) entry = HttpEndpoint{};
  serverIdentity.numHttpPort = 0;
  for (SslEndpoint& entry : serverIdentity.ssl) entry = SslEndpoint{};
  serverIdentity.sslNumHttpPort = 0;
}

void clearListenSocketLists() {
  std::memset(httpListenSocket, 0, sizeof httpListenSocket);
  std::memset(sslHttpListenSocket, 0, sizeof sslHttpListenSocket);
  numHttpListenSocket.store(0);
  numSSLHttpListenSocket.store(0);
}

// Entries compare by converted address and port; the first occurrence stays.
void removeDuplicateEndpoints() {
  for (int i = 0; i < serverIdentity.numHttpPort; ++i) {
    for (int j = serverIdentity.numHttpPort - 1; j > i; --j) {
      if (serverIdentity.http[j].httpPort == serverIdentity.http[i].httpPort &&
          serverIdentity.http[j].ipAddress == serverIdentity.http[i].ipAddress)
        removeHttpEntry(j);
    }
  }
  for (int i = 0; i < serverIdentity.sslNumHttpPort; ++i) {
    for (int j = serverIdentity.sslNumHttpPort - 1; j > i; --j) {
      if (serverIdentity.ssl[j].sslHttpPort == serverIdentity.ssl[i].sslHttpPort &&
          serverIdentity.ssl[j].sslIpAddress == serverIdentity.ssl[i].sslIpAddress) {
        removeSslEntry(j);
      }
    }
  }
  for (int i = serverIdentity.numHttpPort - 1; i >= 0; --i) {
    for (int s = 0; s < serverIdentity.sslNumHttpPort; ++s) {
      if (serverIdentity.http[i].httpPort == serverIdentity.ssl[s].sslHttpPort &&
          serverIdentity.http[i].ipAddress == serverIdentity.ssl[s].sslIpAddress) {
        removeHttpEntry(i);
        break;
      }
    }
  }
}

uint32_t addressOf(const char* addressText) { return convertAddress(addressText); }

bool hasHttpEntry(int port, uint32_t address) {
  for (int i = 0; i < serverIdentity.numHttpPort; ++i) {
    if (serverIdentity.http[i].httpPort == port && serverIdentity.http[i].ipAddress == address)
      return true;
  }
  return false;
}

bool hasSslEntry(int port, uint32_t address) {
  for (int i = 0; i < serverIdentity.sslNumHttpPort; ++i) {
    if (serverIdentity.ssl[i].sslHttpPort == port && serverIdentity.ssl[i].sslIpAddress == address)
      return true;
  }
  return false;
}

}  // namespace vostrel
