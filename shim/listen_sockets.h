// listen_sockets.h -- the process's lists of measured listen sockets (common/discovery/endpoints.h)
// as the listen, accept and close hooks use them.
//
// An entry is a descriptor number and a stamp, unique to that recording of the number. A closed
// or replaced listen socket leaves its list (its entry becomes -1, which appends reuse), and a
// listed number listened on again for an endpoint that is not measured leaves it too. The accept
// hook reads the stamp before the real call and asks for the kind under that stamp afterwards,
// so a connection that came through a socket ended meanwhile is not taken for one of the socket
// now under its number. (The stamp needs no system call; an inode check would cost a stat on
// every accept.)
//
// Thread-safety: appends take mt (the lists change at listen time and, in iPlanet 6 workers,
// under the accept hook's mt4); removals are one compare-and-swap of the entry and take no lock,
// so a close never waits. An entry's stamp is written before its number is published, so
// lookups read without a lock.
#pragma once

#include <cstdint>

#include "shim/socket_kind.h"

namespace vostrel {

// Records s in the list of `kind` (kSsl or kPlainHttp: the kind of the connections it accepts),
// with a new stamp, unless the list is full. A number already in that list keeps its entry (a
// server may listen again on the same socket); in the other list it is dropped. Takes mt unless
// `holdingMt`.
void appendListenSocket(SocketKind kind, int s, bool holdingMt = false);

// The stamp of s's entry, 0 when s is not listed.
uint32_t listenSocketStamp(int s);

// kSsl when s is in the SSL list, else kPlainHttp when it is in the HTTP list, under `stamp`;
// else kNotMeasured.
SocketKind listenSocketKind(int s, uint32_t stamp);

// Drops s, or every listed number in [first, last], from both lists. A few loads when none is
// listed; never blocks.
void forgetListenSocket(int s);
void forgetListenSockets(unsigned first, unsigned last);

}  // namespace vostrel
