// http2_capture.cc -- HTTP/2 streams counted as requests, from the frame reader's events.
#include "shim/http2_capture.h"

#include <atomic>
#include <cstring>

#include "common/base/adapter_log.h"
#include "common/counting/config_copy.h"
#include "common/counting/http_stream.h"
#include "common/counting/request_counting.h"
#include "common/counting/request_stream.h"
#include "common/counting/response_stream.h"
#include "common/counting/slot_table.h"
#include "shim/connection_flow.h"
#include "shim/descriptor_table.h"
#include "shim/http2_pool.h"

namespace vostrel {
namespace {

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kPrefaceLength = sizeof kPreface - 1;

// A stream's phase (Http2StreamCount::phase).
enum StreamPhase : uint8_t {
  kFree = 0,      // no stream has the index (or its request is settled)
  kAwaiting = 1,  // counted, waiting for its final status
  kAnswered = 2,  // its final status was counted
  kEnded = 3,     // aborted or settled before an answer; its bytes still count
  kRefused = 4,   // refused by the server: no request (bytes of one withdrawn stay at its site)
};

// RST_STREAM's REFUSED_STREAM: the server did not begin to process the stream.
constexpr uint32_t kRefusedStream = 0x7;
constexpr uint32_t kNoGoaway = 0x7FFFFFFFu;

using StreamCount = Http2StreamCount;

void setLive(Http2Entry& entry, int index, bool on) {
  const uint64_t bit = uint64_t{1} << (index % 64);
  entry.live[index / 64] = on ? entry.live[index / 64] | bit : entry.live[index / 64] & ~bit;
}

// Calls visit(stream) for each stream whose phase is not kFree, and frees it.
template <class Visit>
void freeLiveStreams(Http2Entry& entry, Visit visit) {
  for (int w = 0; w < static_cast<int>(sizeof entry.live / sizeof entry.live[0]); ++w) {
    while (entry.live[w] != 0) {
      const int bit = __builtin_ctzll(entry.live[w]);
      entry.live[w] &= entry.live[w] - 1;
      StreamCount& stream = entry.streams[w * 64 + bit];
      visit(stream);
      stream.phase = kFree;
    }
  }
}

std::atomic<int64_t> refusals{0};
std::atomic<bool> refusalLogged{false};
std::atomic<bool> lostLogged{false};

const char* failureName(Http2Failure why) {
  switch (why) {
    case Http2Failure::kPreface:
      return "no client preface";
    case Http2Failure::kFrame:
      return "a frame error";
    case Http2Failure::kHpack:
      return "an undecodable header block";
    case Http2Failure::kTableCap:
      return "a header table beyond its caps";
    case Http2Failure::kStreamCap:
      return "more concurrent streams than followed";
    case Http2Failure::kUpgradeSettings:
      return "a malformed HTTP2-Settings";
    case Http2Failure::kSkipped:
      return "bytes sent unseen outside a DATA payload";
    default:
      return "an unknown reason";
  }
}

// One feed's context for the reader's events.
struct Feeding {
  int d;
  int slot;
  WorkingResult& result;
  Http2Entry& entry;
  bool lost;  // the reader became bytes only during this feed
};

Http2Entry& entryOf(const ConnectionState& state) { return http2Entry(state.http2Entry - 1); }

StreamCount* streamAt(Feeding& f, uint16_t index) {
  return index < kHttp2Streams ? &f.entry.streams[index] : nullptr;
}

// A request from a client's header block or a server's promise: counted at once, awaiting its
// answer.
void countStream(Feeding& f, StreamCount& stream, const Http2RequestFields& fields) {
  // A stream left waiting under the index (never expected: the reader closes it first).
  if (stream.phase == kAwaiting) countRequestSettled(f.result, stream.request);
  stream.request = RequestInfo{};
  stream.request.siteIndex = -1;
  setLive(f.entry, static_cast<int>(&stream - f.entry.streams), true);
  // Every method token is measured, as on HTTP/1.
  const bool measured = fields.method != nullptr && fields.methodLength > 0;
  RequestText text{nullptr, 0, nullptr, 0, typeOfSocket(f.d) == SocketKind::kSsl};
  if (measured && fields.authority != nullptr && !fields.authorityCut) {
    text.host = fields.authority;
    text.hostLength = fields.authorityLength;
  }
  if (measured && fields.path != nullptr && !fields.pathCut) {
    text.url = fields.path;
    text.urlLength = fields.pathLength;
  }
  const bool firstOnConnection = seenHttpConnection(f.d);
  bool matched = false;
  {
    ConfigView view;  // one consistent configuration for both matches
    matched = countRequestStart(f.result, stream.request, *view, text, firstOnConnection,
                                /*awaitsAnswer=*/true);
  }
  countHttp2Request(stream.request);
  stream.phase = kAwaiting;
  if (matched && firstOnConnection) {
    // The site counts the connection once; its close ends it there (shim_close.cc).
    setSeenHttpConnection(f.d, false);
    slotRequest(f.slot).siteIndex = stream.request.siteIndex;
  }
}

void onRequestHead(void* context, const Http2RequestHead& head) {
  auto& f = *static_cast<Feeding*>(context);
  StreamCount* stream = streamAt(f, head.index);
  if (stream == nullptr) return;
  if (head.streamId > f.entry.serverLastStream) {
    // Opened after the server's GOAWAY named an earlier last stream: it will not be served, and
    // the client asks again on a connection of its own.
    stream->request = RequestInfo{};
    stream->request.siteIndex = -1;
    stream->phase = kRefused;
    setLive(f.entry, head.index, true);
    return;
  }
  countStream(f, *stream, head.fields);
}

// A request the server will not serve: no request after all.
void refuse(Feeding& f, StreamCount& stream) {
  countRequestWithdrawn(f.result, stream.request, /*http2=*/true);
  stream.phase = kRefused;
}

void onPushPromise(void* context, const Http2PushPromise& push) {
  auto& f = *static_cast<Feeding*>(context);
  if (StreamCount* stream = streamAt(f, push.promisedIndex)) countStream(f, *stream, push.fields);
}

void onResponseHead(void* context, const Http2ResponseHead& head) {
  auto& f = *static_cast<Feeding*>(context);
  StreamCount* stream = streamAt(f, head.index);
  if (head.interim || stream == nullptr || stream->phase != kAwaiting) return;
  countResponseStart(f.result, &stream->request, statusClassOf(head.status, head.voStatus));
  stream->phase = kAnswered;
}

void onStreamBytes(void* context, Http2Side from, uint32_t /*streamId*/, uint16_t index,
                   uint32_t bytes) {
  auto& f = *static_cast<Feeding*>(context);
  StreamCount* stream = streamAt(f, index);
  if (stream == nullptr || stream->phase == kFree || bytes == 0) return;
  const int32_t counted = byteCount(static_cast<long long>(bytes));
  if (from == Http2Side::kClient) {
    countSiteBytesReceived(f.result, stream->request.siteIndex, counted);
  } else {
    countRequestBytesSent(f.result, stream->request, counted);
  }
}

void onStreamReset(void* context, Http2Side from, uint32_t /*streamId*/, uint16_t index,
                   uint32_t errorCode) {
  auto& f = *static_cast<Feeding*>(context);
  StreamCount* stream = streamAt(f, index);
  if (stream == nullptr || stream->phase != kAwaiting) return;
  // The client gave up on it: an abort. The server refused it: no request (the client asks
  // again). The server cancelled it otherwise: a request without an answer to count.
  if (from == Http2Side::kClient) {
    countRequestAborted(f.result, stream->request);
  } else if (errorCode == kRefusedStream) {
    refuse(f, *stream);
    return;
  } else {
    countRequestSettled(f.result, stream->request);
  }
  stream->phase = kEnded;
}

void onStreamClosed(void* context, uint32_t /*streamId*/, uint16_t index) {
  auto& f = *static_cast<Feeding*>(context);
  StreamCount* stream = streamAt(f, index);
  if (stream == nullptr) return;
  if (stream->phase == kAwaiting) countRequestSettled(f.result, stream->request);
  stream->phase = kFree;
  setLive(f.entry, index, false);
}

// The server's GOAWAY: the client's streams above its last stream id were not processed and
// will not be (the client asks again elsewhere); those still unanswered are no requests.
void onGoaway(void* context, Http2Side from, uint32_t lastStreamId, uint32_t /*errorCode*/) {
  auto& f = *static_cast<Feeding*>(context);
  if (from != Http2Side::kServer || lastStreamId >= f.entry.serverLastStream) return;
  f.entry.serverLastStream = lastStreamId;
  for (int w = 0; w < static_cast<int>(sizeof f.entry.live / sizeof f.entry.live[0]); ++w) {
    for (uint64_t bits = f.entry.live[w]; bits != 0; bits &= bits - 1) {
      const int index = w * 64 + __builtin_ctzll(bits);
      const uint32_t id = http2StreamId(f.entry.reader, static_cast<uint16_t>(index));
      StreamCount& stream = f.entry.streams[index];
      // Client streams (odd ids) only: a GOAWAY's last stream id is of its peer's streams.
      if ((id & 1) != 0 && id > lastStreamId && stream.phase == kAwaiting) refuse(f, stream);
    }
  }
}

void onBytesOnly(void* context, Http2Failure why) {
  auto& f = *static_cast<Feeding*>(context);
  f.lost = true;
  if (!lostLogged.exchange(true, std::memory_order_relaxed)) {
    logMessage("HTTP/2 connection not followed after %s: bytes only from there (logged once)",
               failureName(why));
  }
}

constexpr Http2Events kEvents = {
    &onRequestHead, &onResponseHead, &onStreamBytes, nullptr /* streamEnd: nothing to count */,
    &onStreamReset, &onStreamClosed, &onPushPromise, &onGoaway,
    &onBytesOnly,
};

// Every stream still waiting: aborted (`abort`) or settled; the entry given back.
void release(WorkingResult& result, ConnectionState& state, bool abort) {
  freeLiveStreams(entryOf(state), [&result, abort](StreamCount& stream) {
    if (stream.phase != kAwaiting) return;
    if (abort) {
      countRequestAborted(result, stream.request);
    } else {
      countRequestSettled(result, stream.request);
    }
  });
  returnHttp2Entry(state.http2Entry - 1);
  state.http2Entry = 0;
}

}  // namespace

void abandonHttp2(int d, int slot, ConnectionState& state) {
  if (state.http2Entry == 0) return;
  release(slotResult(slot), state, /*abort=*/false);
  enterBytesOnly(d, slot, state);
}

std::size_t http2EntryBytes() { return sizeof(Http2Entry); }

int64_t http2Refusals() { return refusals.load(std::memory_order_relaxed); }

bool looksLikeHttp2Preface(const char* data, size_t length) {
  if (length < 4) return false;
  return std::memcmp(data, kPreface, length < kPrefaceLength ? length : kPrefaceLength) == 0;
}

bool looksLikeServerSettings(const char* data, size_t length) {
  // 24-bit length (a multiple of 6), type 4, flags 0 (not an ACK), stream 0.
  if (length == 0) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  constexpr unsigned char kHeader[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  const size_t shown = length < 9 ? length : 9;
  for (size_t i = 3; i < shown; ++i) {
    if (bytes[i] != kHeader[i]) return false;
  }
  if (shown >= 3) {
    const uint32_t frameLength = (uint32_t{bytes[0]} << 16) | (uint32_t{bytes[1]} << 8) | bytes[2];
    if (frameLength % 6 != 0 || frameLength > 16384) return false;
  }
  return true;
}

bool beginHttp2(int d, int slot, ConnectionState& state, bool upgraded) {
  const int index = takeHttp2Entry();
  if (index < 0) {
    const int64_t count = refusals.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!refusalLogged.exchange(true, std::memory_order_relaxed)) {
      logMessage(
          "no HTTP/2 state free (%d in use): the connection is bytes only (%lld so far; "
          "logged once)",
          http2EntriesInUse(), static_cast<long long>(count));
    }
    if (upgraded && state.answerState == kAwaitingStatus) {
      state.answerState = kAnswering;
      countResponseStart(slotResult(slot), &slotRequest(slot), 1);  // the 101 answers it
    }
    state.protocol = kProtocolHttp1;
    enterBytesOnly(d, slot, state);
    return false;
  }
  state.http2Entry = index + 1;
  state.protocol = kProtocolHttp2;
  entryOf(state).serverLastStream = kNoGoaway;
  if (state.queueLength > 0) settleQueued(slotResult(slot), state);
  state.answerState = kNothingOutstanding;
  Http2Entry& entry = entryOf(state);
  // No HTTP/1 scanning from here in either direction; the streams say what is aborted.
  setRequestBytesOnly(state.request);
  setResponseBytesOnly(state.response);
  setSeenWriteOnce(d, true);
  RequestInfo& slotOwn = slotRequest(slot);
  if (upgraded) {
    // HTTP2-Settings is not kept by the HTTP/1 scanner: the reader starts from the defaults,
    // which the client's SETTINGS then replace.
    http2StartUpgraded(entry.reader, nullptr, 0);
    StreamCount& first = entry.streams[0];
    first.request = slotOwn;  // stream 1 carries the upgraded request, still unanswered
    first.phase = kAwaiting;
    setLive(entry, 0, true);
    // Its answer and the access log's line for it are HTTP/2's (the 101 is logged apart).
    countHttp2Request(first.request);
    slotOwn.inFlight = 0;  // the stream's copy is the one in flight now
    slotOwn.numCategories = 0;
  } else {
    http2Start(entry.reader);
    slotOwn = RequestInfo{};
    slotOwn.siteIndex = -1;
  }
  return true;
}

void feedHttp2(int d, int slot, ConnectionState& state, Http2Side from, const char* data,
               size_t length) {
  if (state.http2Entry == 0 || length == 0) return;
  Feeding feeding{d, slot, slotResult(slot), entryOf(state), false};
  http2Feed(feeding.entry.reader, from, reinterpret_cast<const uint8_t*>(data), length, kEvents,
            &feeding);
  if (feeding.lost) abandonHttp2(d, slot, state);
}

void skipHttp2(int d, int slot, ConnectionState& state, size_t length) {
  // The payload of the DATA frame being written: counted, never read.
  if (state.http2Entry == 0 || length == 0) return;
  Feeding feeding{d, slot, slotResult(slot), entryOf(state), false};
  http2Skip(feeding.entry.reader, Http2Side::kServer, length, kEvents, &feeding);
  if (feeding.lost) abandonHttp2(d, slot, state);
}

void endHttp2(int /*d*/, int slot, ConnectionState& state) {
  if (state.protocol == kProtocolUpgrading) {
    // Nothing followed the 101: it answers its request, as for any other protocol.
    state.protocol = kProtocolHttp1;
    if (state.answerState == kAwaitingStatus) {
      state.answerState = kAnswering;
      countResponseStart(slotResult(slot), &slotRequest(slot), 1);
    }
    return;
  }
  if (state.http2Entry == 0) return;
  release(slotResult(slot), state, /*abort=*/true);
}

void dropHttp2(ConnectionState& state) {
  freeLiveStreams(entryOf(state), [](StreamCount&) {});
  returnHttp2Entry(state.http2Entry - 1);
  state.http2Entry = 0;
}

}  // namespace vostrel
