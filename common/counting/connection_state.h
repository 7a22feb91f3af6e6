// connection_state.h -- what the shim remembers about one connection between its calls: the
// framing scanners of both directions, the site the bytes being read belong to, and the
// pipelined requests that wait for their responses.
//
// Kept per connection slot (slot_table.h), not per descriptor: slots exist only for connections
// in use, so the descriptor table stays one byte and one slot number per descriptor. All-zero
// bytes are a slot never used; the capture code resets the state when a new connection takes
// the slot. Used by the thread serving the connection only (one at a time); no lock.
#pragma once

#include <cstdint>

#include "common/counting/http_stream.h"
#include "common/layout/records.h"

namespace vostrel {

// Requests that may wait behind the one being answered; more are counted but not answered.
inline constexpr int kPipelineDepth = 8;

struct PipelinedRequest {
  RequestInfo request;
  bool isHead;  // its response has no body
};

// The state of the slot's RequestInfo, which always holds the request being answered.
enum AnswerState : uint8_t {
  kNothingOutstanding = 0,  // answered (or no request yet): a new request goes straight there
  kAwaitingStatus = 1,      // waits for its final status line
  kAnswering = 2,           // its final status was counted; its body is being written
};

// The protocol a connection speaks, as far as its bytes have shown it.
enum ConnectionProtocol : uint8_t {
  kProtocolUnknown = 0,  // no byte of it read yet (an SSL connection: no plaintext yet)
  kProtocolHttp1 = 1,
  kProtocolUpgrading = 2,  // a 101 answered an HTTP/1 request; what follows says whether it is h2c
  kProtocolHttp2 = 3,      // HTTP/2: its state is the pool entry http2Entry - 1
};

struct ConnectionState {
  RequestScan request;
  ResponseScan response;
  int32_t receivingSite;   // site charged with the bytes being read; -1 none
  int32_t unchargedBytes;  // bytes of the request being read before its site was known
  bool siteUnknown;        // a request began and is not ready yet
  bool bytesOnly;          // HTTP/2, not HTTP/1, after 101, or unfollowable: bytes only
  uint8_t answerState;     // AnswerState of the slot's RequestInfo
  bool currentIsHead;      // the request being answered was a HEAD
  uint8_t queueStart;
  uint8_t queueLength;
  uint8_t protocol;    // ConnectionProtocol
  int32_t http2Entry;  // HTTP/2: its pool entry's index + 1; 0 none
  uint8_t openSite;    // 1 + the site whose open connections count this connection; 0 none
  PipelinedRequest queue[kPipelineDepth];
};

}  // namespace vostrel
