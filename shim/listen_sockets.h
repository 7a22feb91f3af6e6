// listen_sockets.h -- the process's lists of measured listen sockets (common/endpoints.h) as the
// listen and accept hooks use them.
//
// Thread-safety: appends take mt (the lists change only at listen time and, in iPlanet 6
// workers, under the accept hook's mt4); an entry is written before the count that covers it is
// published, so listenSocketKind reads without a lock.
#pragma once

namespace vostrel {

inline constexpr int kSslListenSocket = 1;  // the kind of the connections it accepts
inline constexpr int kHttpListenSocket = 2;

// Appends s to the list of `kind` unless the list is full or already holds s. Takes mt unless
// `holdingMt`.
void appendListenSocket(int kind, int s, bool holdingMt = false);

// 1 when s is in the SSL list, else 2 when it is in the HTTP list, else -1.
int listenSocketKind(int s);

}  // namespace vostrel
