// connection_flow.cc -- shared steps of the request and response capture on a connection's
// framing state.
#include "shim/connection_flow.h"

#include <cstring>

#include "common/counting/request_counting.h"
#include "common/counting/request_stream.h"
#include "common/counting/response_stream.h"
#include "common/counting/slot_table.h"
#include "shim/descriptor_table.h"
#include "shim/http2_capture.h"

namespace vostrel {

ConnectionState& connectionStateFor(int d, int slot) {
  return connectionStateFor(d, slotParts(slot));
}

ConnectionState& connectionStateFor(int d, const SlotParts& parts) {
  ConnectionState& state = parts.connection;
  if (takeFreshConnection(d)) {
    // What the slot's previous connection left waiting is answered by no one now.
    if (state.queueLength > 0) settleQueued(parts.result, state);
    // The URL and Host buffers need no clearing: their lengths are reset with each request.
    std::memset(&state.request.framing, 0, sizeof state.request.framing);
    std::memset(&state.response, 0, sizeof state.response);
    state.receivingSite = -1;
    state.unchargedBytes = 0;
    state.siteUnknown = false;
    state.bytesOnly = false;
    state.answerState = kNothingOutstanding;
    state.currentIsHead = false;
    state.queueStart = 0;
    state.queueLength = 0;
    // An HTTP/2 state the slot's last connection never gave back (it ends at close).
    if (state.http2Entry != 0) dropHttp2(state);
    state.protocol = kProtocolUnknown;
    state.openSite = 0;
  }
  return state;
}

void settleQueued(WorkingResult& result, ConnectionState& state) {
  for (int i = 0; i < state.queueLength && i < kPipelineDepth; ++i) {
    countRequestSettled(result, state.queue[(state.queueStart + i) % kPipelineDepth].request);
  }
  state.queueStart = 0;
  state.queueLength = 0;
}

void promoteNextRequest(int d, int slot, RequestInfo& current, ConnectionState& state) {
  state.answerState = kNothingOutstanding;
  if (state.queueLength > 0) {
    PipelinedRequest& next = state.queue[state.queueStart];
    current = next.request;
    next.request.inFlight = 0;  // the slot's copy is the one in flight and pending now
    next.request.pending = 0;
    state.currentIsHead = next.isHead;
    state.answerState = kAwaitingStatus;
    state.queueStart = static_cast<uint8_t>((state.queueStart + 1) % kPipelineDepth);
    --state.queueLength;
    return;
  }
  if (requestBytesOnly(state.request)) enterBytesOnly(d, slot, state);
}

void enterBytesOnly(int d, int slot, ConnectionState& state) {
  if (state.queueLength > 0) settleQueued(slotResult(slot), state);
  state.bytesOnly = true;
  setRequestBytesOnly(state.request);
  setResponseBytesOnly(state.response);
  setSeenWriteOnce(d, true);
}

}  // namespace vostrel
