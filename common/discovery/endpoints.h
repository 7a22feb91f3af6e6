// endpoints.h -- the server's HTTP and SSL listen endpoints and the lists of
// the process's listen sockets that match them.
//
// Thread-safety: a reader fills the tables of the identity it builds; the
// process's serverIdentity is assigned once, in the single run of
// getWebServerInfo(), and is read-only afterwards, so the checks read it
// from any thread without a lock. The listen-socket lists are filled by the
// listen and accept hooks under their own locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/base/process_state.h"

namespace vostrel {

// The value inet_addr gives for "*" and any text that is not a dotted address;
// it stands for "any address" in both tables.
inline constexpr uint32_t kAnyAddress = 0xffffffffu;
// Port of an SSL entry that matches any port.
inline constexpr int32_t kAnyPort = -1;
// The tables are a ServerIdentity's http and ssl entries (server_identity.h): a reader fills
// the identity it returns; the checks below read the process's one copy, serverIdentity.

// One of the process's lists of listen sockets, filled by the hooks (a full list stays as it
// is): entries 0 .. count-1 of `sockets`.
struct ListenSocketList {
  int32_t sockets[kMaxEndpoints];
  std::atomic<int32_t> count;
};

// The HTTP and the SSL list; each lives once in the process, zero at load.
ListenSocketList& httpListenSockets();
ListenSocketList& sslListenSockets();

// Both lists' counts set to 0 (the entries stay), as a new identification starts them.
void restartListenSocketLists();

// Appends (port, text, address) to the HTTP table with mark portFlag. The
// address is inet_addr("*") for "_default_" and "*" (any case), otherwise
// inet_addr(addressText). A full table drops the entry with one log line; a
// text longer than 49 characters is cut with one log line.
void addIpAddress(ServerIdentity& identity, int port, const char* addressText, int portFlag);

// The same for the SSL table, without a mark.
void addSSLIpAddress(ServerIdentity& identity, int port, const char* addressText);

// Appends with an already converted address (the "Listen", "Port" and
// Netscape entries); same overflow rules as above.
void appendHttpEntry(ServerIdentity& identity, int port, const char* addressText, uint32_t address,
                     int portFlag);
void appendSslEntry(ServerIdentity& identity, int port, const char* addressText, uint32_t address);

// Gives HTTP entry `index` another address and text (the "BindAddress" rule);
// the text is cut like an appended one.
void setHttpEntryAddress(ServerIdentity& identity, int index, const char* addressText,
                         uint32_t address);

// Remove one entry; the entries behind it move up by one, whole (port,
// address, text and mark), and the count drops.
void removeHttpEntry(ServerIdentity& identity, int index);
void removeSslEntry(ServerIdentity& identity, int index);

// The duplicate passes: within each table, and HTTP entries that an SSL entry
// repeats; entries compare by converted address and port, the first stays.
void removeDuplicateEndpoints(ServerIdentity& identity);

// The address addIpAddress stores for `addressText`.
uint32_t addressOf(const char* addressText);

// True when the table already holds (port, address).
bool hasHttpEntry(const ServerIdentity& identity, int port, uint32_t address);
bool hasSslEntry(const ServerIdentity& identity, int port, uint32_t address);

// 1 when the socket's local (address, port) matches an HTTP entry: same port,
// and the entry's address equals `address`, or is kAnyAddress, or `address` is
// 0 (socket bound to any address). `address` is in network byte order, `port`
// in host byte order. Never allocates.
int checkForHttpPort(uint32_t address, int port);

// 1 when the pair matches an SSL entry; an entry with port kAnyPort matches
// any port on its address (or on every address when its address is
// kAnyAddress). Never allocates.
int checkForSslPort(uint32_t address, int port);

// Empties both tables, marks set to kOrdinaryPortFlag.
void clearEndpointTables(ServerIdentity& identity);

// Empties both listen-socket lists. The lists start empty at load and are
// owned by the hooks afterwards; tests only.
void clearListenSocketLists();

}  // namespace vostrel
