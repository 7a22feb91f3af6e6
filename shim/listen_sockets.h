// listen_sockets.h -- the process's lists of measured listen sockets (common/endpoints.h) as the
// listen, accept and close hooks use them.
//
// An entry is a descriptor number and the identity (device and inode) of the socket that number
// held when it was recorded, so that a number closed behind the shim's back and reused for
// another socket is not taken for the recorded one. A closed or replaced listen socket leaves its
// list: its entry becomes -1, which appends reuse.
//
// Thread-safety: appends take mt (the lists change at listen time and, in iPlanet 6 workers,
// under the accept hook's mt4); removals are one compare-and-swap of the entry and take no lock,
// so a close never waits. An entry's identity is written before its number is published, so
// lookups read without a lock.
#pragma once

namespace vostrel {

inline constexpr int kSslListenSocket = 1;  // the kind of the connections it accepts
inline constexpr int kHttpListenSocket = 2;

// Records s, with the identity of the socket it is now, in the list of `kind` unless the list is
// full. A number already in that list gets its identity refreshed; in the other list it is
// dropped. Takes mt unless `holdingMt`.
void appendListenSocket(int kind, int s, bool holdingMt = false);

// 1 when s is in the SSL list, else 2 when it is in the HTTP list, else -1. A listed number
// whose socket is no longer the recorded one (fstat tells) answers -1 and leaves its list.
int listenSocketKind(int s);

// Drops s, or every listed number in [first, last], from both lists. A few loads when none is
// listed; never blocks.
void forgetListenSocket(int s);
void forgetListenSockets(unsigned first, unsigned last);

}  // namespace vostrel
