// socket_kind.h -- what a descriptor is to the shim: the kind of connection it carries, which is
// the kind of the listen socket it was accepted through.
#pragma once

#include <cstdint>

namespace vostrel {

// The numbers are the ones typeOfSocket has always answered.
enum class SocketKind : int32_t {
  kNotMeasured = -1,
  kSsl = 1,        // through an SSL endpoint: bytes, or plaintext through the TLS hooks
  kPlainHttp = 2,  // through an HTTP endpoint: requests and responses read from the bytes
};

}  // namespace vostrel
