// endpoints.cc -- the HTTP and SSL endpoint tables and their matching rules.
#include "common/discovery/endpoints.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/base/adapter_log.h"
#include "common/discovery/line_reader.h"

namespace vostrel {

int32_t httpPort[kMaxEndpoints];
uint32_t ipAddress[kMaxEndpoints];
char ipAddressName[kMaxEndpoints][kAddressTextSize];
int32_t ibmPortFlag[kMaxEndpoints] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
int32_t numHttpPort = 0;

int32_t sslHttpPort[kMaxEndpoints];
uint32_t sslIpAddress[kMaxEndpoints];
char sslIpAddressName[kMaxEndpoints][kAddressTextSize];
int32_t sslNumHttpPort = 0;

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
  if (!roomFor(numHttpPort, port, addressText)) return;
  int index = numHttpPort;
  httpPort[index] = port;
  ipAddress[index] = address;
  storeAddressText(ipAddressName[index], addressText);
  ibmPortFlag[index] = portFlag;
  numHttpPort = index + 1;
}

void appendSslEntry(int port, const char* addressText, uint32_t address) {
  if (!roomFor(sslNumHttpPort, port, addressText)) return;
  int index = sslNumHttpPort;
  sslHttpPort[index] = port;
  sslIpAddress[index] = address;
  storeAddressText(sslIpAddressName[index], addressText);
  sslNumHttpPort = index + 1;
}

void addIpAddress(int port, const char* addressText, int portFlag) {
  appendHttpEntry(port, addressText, convertAddress(addressText), portFlag);
}

void addSSLIpAddress(int port, const char* addressText) {
  appendSslEntry(port, addressText, convertAddress(addressText));
}

void setHttpEntryAddress(int index, const char* addressText, uint32_t address) {
  if (index < 0 || index >= numHttpPort) return;
  ipAddress[index] = address;
  storeAddressText(ipAddressName[index], addressText);
}

void removeHttpEntry(int index) {
  if (index < 0 || index >= numHttpPort) return;
  for (int i = index + 1; i < numHttpPort; ++i) {
    httpPort[i - 1] = httpPort[i];
    ipAddress[i - 1] = ipAddress[i];
    std::memcpy(ipAddressName[i - 1], ipAddressName[i], kAddressTextSize);
    ibmPortFlag[i - 1] = ibmPortFlag[i];
  }
  --numHttpPort;
}

void removeSslEntry(int index) {
  if (index < 0 || index >= sslNumHttpPort) return;
  for (int i = index + 1; i < sslNumHttpPort; ++i) {
    sslHttpPort[i - 1] = sslHttpPort[i];
    sslIpAddress[i - 1] = sslIpAddress[i];
    std::memcpy(sslIpAddressName[i - 1], sslIpAddressName[i], kAddressTextSize);
  }
  --sslNumHttpPort;
}

int checkForHttpPort(uint32_t address, int port) {
  for (int i = 0; i < numHttpPort; ++i) {
    if (httpPort[i] != port) continue;
    if (ipAddress[i] == address || ipAddress[i] == kAnyAddress || address == 0) return 1;
  }
  return 0;
}

int checkForSslPort(uint32_t address, int port) {
  for (int i = 0; i < sslNumHttpPort; ++i) {
    bool portMatches = sslHttpPort[i] == port || sslHttpPort[i] == kAnyPort;
    bool addressMatches = sslIpAddress[i] == address || sslIpAddress[i] == kAnyAddress;
    // A socket bound to any address matches on the port alone, but not
    // through an any-port entry.
    if (portMatches && addressMatches) return 1;
    if (sslHttpPort[i] == port && address == 0) return 1;
  }
  return 0;
}

void clearEndpointTables() {
  std::memset(httpPort, 0, sizeof httpPort);
  std::memset(ipAddress, 0, sizeof ipAddress);
  std::memset(ipAddressName, 0, sizeof ipAddressName);
  for (int32_t& flag : ibmPortFlag) flag = kOrdinaryPortFlag;
  numHttpPort = 0;
  std::memset(sslHttpPort, 0, sizeof sslHttpPort);
  std::memset(sslIpAddress, 0, sizeof sslIpAddress);
  std::memset(sslIpAddressName, 0, sizeof sslIpAddressName);
  sslNumHttpPort = 0;
}

void clearListenSocketLists() {
  std::memset(httpListenSocket, 0, sizeof httpListenSocket);
  std::memset(sslHttpListenSocket, 0, sizeof sslHttpListenSocket);
  numHttpListenSocket.store(0);
  numSSLHttpListenSocket.store(0);
}

// Entries compare by converted address and port; the first occurrence stays.
void removeDuplicateEndpoints() {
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

uint32_t addressOf(const char* addressText) { return convertAddress(addressText); }

bool hasHttpEntry(int port, uint32_t address) {
  for (int i = 0; i < numHttpPort; ++i) {
    if (httpPort[i] == port && ipAddress[i] == address) return true;
  }
  return false;
}

bool hasSslEntry(int port, uint32_t address) {
  for (int i = 0; i < sslNumHttpPort; ++i) {
    if (sslHttpPort[i] == port && sslIpAddress[i] == address) return true;
  }
  return false;
}

}  // namespace vostrel
