// http2_connection.cc -- HTTP/2 frames of both directions, their streams and header blocks.
#include "common/http2/http2_connection.h"

#include <cstring>
#include <new>

#include "common/http2/hpack.h"

namespace vostrel {
namespace {

constexpr uint8_t kPreface[] = {'P', 'R', 'I',  ' ',  '*',  ' ',  'H', 'T', 'T',  'P',  '/',  '2',
                                '.', '0', '\r', '\n', '\r', '\n', 'S', 'M', '\r', '\n', '\r', '\n'};
constexpr uint8_t kPrefaceLength = sizeof kPreface;

enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};

constexpr uint8_t kEndStreamFlag = 0x1;  // DATA, HEADERS; ACK on SETTINGS and PING
constexpr uint8_t kEndHeadersFlag = 0x4;
constexpr uint8_t kPaddedFlag = 0x8;
constexpr uint8_t kPriorityFlag = 0x20;

constexpr uint16_t kSettingsHeaderTableSize = 1;
constexpr uint16_t kSettingsMaxConcurrentStreams = 3;

// A header block bigger than this is not followed (no server takes one near it).
constexpr uint32_t kBlockBytesCap = 1u << 30;

enum Phase : uint8_t {
  kPrefacePhase,  // the client's preface
  kFrameHeader,   // the 9 bytes of a frame header
  kPadLength,     // the pad length byte of a PADDED frame
  kPrefix,        // HEADERS' priority fields, PUSH_PROMISE's promised stream
  kBody,          // the frame's payload proper
  kPadding,
};

enum BlockKind : uint8_t {
  kNoBlock,
  kRequestBlock,   // a client's HEADERS opening a stream
  kResponseBlock,  // a server's HEADERS before its final response
  kTrailerBlock,   // HEADERS after the head in the same direction
  kPushBlock,      // a PUSH_PROMISE's request fields
  kIgnoredBlock,   // on a stream not followed: decoded for the table only
};

// Stream states.
constexpr uint8_t kClientEnded = 0x1;
constexpr uint8_t kServerEnded = 0x2;
constexpr uint8_t kFinalResponse = 0x4;

struct Reader {
  uint8_t phase;
  uint8_t have;  // bytes of the frame header, prefix or collected item so far
  uint8_t type;
  uint8_t flags;
  uint8_t prefixLength;
  uint8_t blockKind;
  uint8_t inBlock;  // a header block waits for CONTINUATION
  uint8_t blockEndStream;
  uint8_t sawFrame;
  uint8_t header[9];
  uint8_t item[8];  // a prefix, SETTINGS item, RST_STREAM or GOAWAY fields being collected
  uint32_t length;
  uint32_t streamId;
  uint32_t left;  // bytes left of the current phase
  uint32_t bodyLength;
  uint32_t padLength;
  uint32_t unreported;  // bytes of the current frame not reported yet
  uint32_t blockStream;
  uint32_t blockBytes;  // bytes of the block's frames, reported when it ends
  uint32_t promisedId;
  uint32_t maxConcurrent;
  uint32_t advertisedTableSize;  // this side's last SETTINGS_HEADER_TABLE_SIZE
  uint32_t unacked;              // this side's SETTINGS not acknowledged yet
  uint32_t highestStream;        // client: highest stream opened; server: highest promised
};

struct Streams {
  uint32_t id[kHttp2Streams];  // 0 when the index is free
  uint8_t state[kHttp2Streams];
  uint16_t used;
  uint16_t highWater;  // no index at or above it is taken
  uint16_t lastHit;
};

struct Connection {
  uint8_t failure;  // Http2Failure
  Reader reader[2];
  Streams streams;
  HpackRequestDecoder client;   // the client's blocks
  HpackResponseDecoder server;  // the server's blocks
};

static_assert(sizeof(Connection) <= kHttp2ConnectionBytes, "kHttp2ConnectionBytes too small");
static_assert(alignof(Connection) <= 8);

Connection& state(Http2Connection& c) {
  return *std::launder(reinterpret_cast<Connection*>(c.opaque));
}
const Connection& state(const Http2Connection& c) {
  return *std::launder(reinterpret_cast<const Connection*>(c.opaque));
}

uint32_t read32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint16_t findStream(Connection& c, uint32_t id) {
  Streams& s = c.streams;
  if (id == 0) return kHttp2NoIndex;
  if (s.lastHit < s.highWater && s.id[s.lastHit] == id) return s.lastHit;
  for (uint16_t i = 0; i < s.highWater; ++i) {
    if (s.id[i] == id) {
      s.lastHit = i;
      return i;
    }
  }
  return kHttp2NoIndex;
}

uint16_t takeStream(Connection& c, uint32_t id, uint8_t initial) {
  Streams& s = c.streams;
  if (s.used == kHttp2Streams) return kHttp2NoIndex;
  uint16_t i = 0;
  while (s.id[i] != 0) ++i;  // the lowest free index; one exists
  s.id[i] = id;
  s.state[i] = initial;
  ++s.used;
  if (i >= s.highWater) s.highWater = static_cast<uint16_t>(i + 1);
  s.lastHit = i;
  return i;
}

void releaseStream(Connection& c, uint16_t index) {
  Streams& s = c.streams;
  s.id[index] = 0;
  s.state[index] = 0;
  --s.used;
  while (s.highWater > 0 && s.id[s.highWater - 1] == 0) --s.highWater;
}

// What one feed call reports through.
struct Feed {
  Connection& c;
  Http2Side side;
  const Http2Events& events;
  void* context;
};

Reader& readerOf(Feed& f) { return f.c.reader[static_cast<int>(f.side)]; }

void fail(Feed& f, Http2Failure why) {
  if (f.c.failure != static_cast<uint8_t>(Http2Failure::kNone)) return;
  f.c.failure = static_cast<uint8_t>(why);
  if (f.events.bytesOnly != nullptr) f.events.bytesOnly(f.context, why);
}

bool failed(const Feed& f) { return f.c.failure != static_cast<uint8_t>(Http2Failure::kNone); }

void reportBytes(Feed& f, uint32_t streamId, uint32_t bytes) {
  if (bytes == 0 || f.events.streamBytes == nullptr) return;
  f.events.streamBytes(f.context, f.side, streamId, findStream(f.c, streamId), bytes);
}

void closeStream(Feed& f, uint16_t index) {
  uint32_t id = f.c.streams.id[index];
  if (f.events.streamClosed != nullptr) f.events.streamClosed(f.context, id, index);
  releaseStream(f.c, index);
}

// END_STREAM from the feeding side on a followed stream.
void endStream(Feed& f, uint16_t index) {
  if (index == kHttp2NoIndex) return;
  uint8_t ended = f.side == Http2Side::kClient ? kClientEnded : kServerEnded;
  uint8_t& st = f.c.streams.state[index];
  if ((st & ended) != 0) return;
  st |= ended;
  if (f.events.streamEnd != nullptr) {
    f.events.streamEnd(f.context, f.side, f.c.streams.id[index], index);
  }
  if ((st & (kClientEnded | kServerEnded)) == (kClientEnded | kServerEnded)) closeStream(f, index);
}

template <uint32_t R>
Http2RequestFields requestFields(const HpackDecoder<R>& d) {
  Http2RequestFields r{};
  bool cut = false;
  r.method = hpackField(d, kHpackMethod, &r.methodLength, &cut);
  r.methodCut = cut;
  r.path = hpackField(d, kHpackPath, &r.pathLength, &cut);
  r.pathCut = cut;
  r.authority = hpackField(d, kHpackAuthority, &r.authorityLength, &cut);
  if (r.authority == nullptr) {
    r.authority = hpackField(d, kHpackHost, &r.authorityLength, &cut);
    r.authorityFromHost = r.authority != nullptr;
  }
  r.authorityCut = r.authority != nullptr && cut;
  return r;
}

// :status as three digits, else 0.
int32_t statusOf(const HpackResponseDecoder& d) {
  uint16_t length = 0;
  bool cut = false;
  const char* s = hpackField(d, kHpackStatus, &length, &cut);
  if (s == nullptr || length != 3 || cut) return 0;
  int32_t code = 0;
  for (int i = 0; i < 3; ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    code = code * 10 + (s[i] - '0');
  }
  return code;
}

// vo-status as HTTP/1 reads it: the leading digits after blanks, 0 without any.
int32_t voStatusOf(const HpackResponseDecoder& d) {
  uint16_t length = 0;
  bool cut = false;
  const char* s = hpackField(d, kHpackVoStatus, &length, &cut);
  if (s == nullptr) return 0;
  uint16_t i = 0;
  while (i < length && (s[i] == ' ' || s[i] == '\t')) ++i;
  uint64_t number = 0;
  bool digits = false;
  for (; i < length && s[i] >= '0' && s[i] <= '9'; ++i) {
    number = number * 10 + static_cast<uint64_t>(s[i] - '0');
    if (number > INT32_MAX) number = INT32_MAX;
    digits = true;
  }
  return digits ? static_cast<int32_t>(number) : 0;
}

// The decoder of the feeding side's blocks.
HpackResult feedBlock(Feed& f, const uint8_t* data, size_t length) {
  return f.side == Http2Side::kClient ? hpackFeed(f.c.client, data, length)
                                      : hpackFeed(f.c.server, data, length);
}

void beginBlock(Feed& f, BlockKind kind, uint32_t streamId, bool endStreamFlag) {
  Reader& r = readerOf(f);
  r.blockKind = kind;
  r.blockStream = streamId;
  r.blockEndStream = endStreamFlag ? 1 : 0;
  r.inBlock = 1;  // blockBytes is 0 between blocks, and may hold this frame's first bytes
  if (f.side == Http2Side::kClient) {
    hpackBeginBlock(f.c.client);
  } else {
    hpackBeginBlock(f.c.server);
  }
}

// A HEADERS frame starts a block: what it is for.
void beginHeaders(Feed& f) {
  Reader& r = readerOf(f);
  uint32_t id = r.streamId;
  bool endStreamFlag = (r.flags & kEndStreamFlag) != 0;
  uint16_t index = findStream(f.c, id);
  BlockKind kind = kIgnoredBlock;
  if (f.side == Http2Side::kClient) {
    if ((id & 1) == 0) {
      fail(f, Http2Failure::kFrame);
      return;
    }
    if (index != kHttp2NoIndex) {
      if ((f.c.streams.state[index] & kClientEnded) == 0) kind = kTrailerBlock;
    } else if (id > r.highestStream) {
      kind = kRequestBlock;
      r.highestStream = id;
    }
  } else if (index != kHttp2NoIndex && (f.c.streams.state[index] & kServerEnded) == 0) {
    kind = (f.c.streams.state[index] & kFinalResponse) != 0 ? kTrailerBlock : kResponseBlock;
  }
  beginBlock(f, kind, id, endStreamFlag);
}

void finishBlock(Feed& f) {
  Reader& r = readerOf(f);
  r.inBlock = 0;
  HpackResult result =
      f.side == Http2Side::kClient ? hpackEndBlock(f.c.client) : hpackEndBlock(f.c.server);
  if (result != HpackResult::kOk) {
    fail(f, Http2Failure::kHpack);
    return;
  }
  uint32_t id = r.blockStream;
  uint32_t bytes = r.blockBytes;
  r.blockBytes = 0;
  bool endStreamFlag = r.blockEndStream != 0;
  switch (r.blockKind) {
    case kRequestBlock: {
      uint16_t index = takeStream(f.c, id, 0);
      if (index == kHttp2NoIndex) {
        fail(f, Http2Failure::kStreamCap);
        return;
      }
      if (f.events.requestHead != nullptr) {
        Http2RequestHead head{id, index, endStreamFlag, requestFields(f.c.client)};
        f.events.requestHead(f.context, head);
      }
      reportBytes(f, id, bytes);
      if (endStreamFlag) endStream(f, index);
      return;
    }
    case kResponseBlock: {
      uint16_t index = findStream(f.c, id);
      if (index == kHttp2NoIndex) {  // reset by the client while the block came
        reportBytes(f, id, bytes);
        return;
      }
      Http2ResponseHead head{};
      head.streamId = id;
      head.index = index;
      head.status = statusOf(f.c.server);
      head.voStatus = voStatusOf(f.c.server);
      head.interim = head.status >= 100 && head.status <= 199;
      head.endStream = endStreamFlag;
      if (!head.interim) f.c.streams.state[index] |= kFinalResponse;
      if (f.events.responseHead != nullptr) f.events.responseHead(f.context, head);
      reportBytes(f, id, bytes);
      if (endStreamFlag) endStream(f, index);
      return;
    }
    case kPushBlock: {
      uint16_t promised = takeStream(f.c, r.promisedId, kClientEnded);
      if (promised == kHttp2NoIndex) {
        fail(f, Http2Failure::kStreamCap);
        return;
      }
      if (f.events.pushPromise != nullptr) {
        Http2PushPromise push{id, findStream(f.c, id), r.promisedId, promised,
                              requestFields(f.c.server)};
        f.events.pushPromise(f.context, push);
      }
      reportBytes(f, id, bytes);
      return;
    }
    default:  // trailers, and blocks on streams not followed
      reportBytes(f, id, bytes);
      if (endStreamFlag && r.blockKind == kTrailerBlock) endStream(f, findStream(f.c, id));
      return;
  }
}

// The table size `side` advertised bounds the other side's encoder; a smaller bound holds
// once the other side acknowledged it, a larger one at once.
void advertiseTableSize(Connection& c, Http2Side side, uint32_t size) {
  c.reader[static_cast<int>(side)].advertisedTableSize = size;
  uint32_t& limit = side == Http2Side::kClient ? c.server.limit : c.client.limit;
  if (size > limit) limit = size;
}

void settingsItem(Feed& f, const uint8_t* item) {
  uint16_t id = static_cast<uint16_t>((item[0] << 8) | item[1]);
  uint32_t value = read32(item + 2);
  if (id == kSettingsHeaderTableSize) advertiseTableSize(f.c, f.side, value);
  if (id == kSettingsMaxConcurrentStreams) readerOf(f).maxConcurrent = value;
}

// The feeding side acknowledges the other side's SETTINGS: a smaller table size the other side
// advertised holds from now on.
void settingsAck(Feed& f) {
  Http2Side other = f.side == Http2Side::kClient ? Http2Side::kServer : Http2Side::kClient;
  Reader& o = f.c.reader[static_cast<int>(other)];
  if (o.unacked == 0 || --o.unacked > 0) return;
  uint32_t& limit = other == Http2Side::kClient ? f.c.server.limit : f.c.client.limit;
  limit = o.advertisedTableSize;
}

// Collects body bytes of frames whose fields are read (SETTINGS items, RST_STREAM, GOAWAY).
void collectBody(Feed& f, const uint8_t* data, size_t length) {
  Reader& r = readerOf(f);
  for (size_t i = 0; i < length; ++i) {
    if (r.type == kSettings) {
      r.item[r.have++] = data[i];
      if (r.have == 6) {
        settingsItem(f, r.item);
        r.have = 0;
      }
    } else {
      if (r.have < 8) r.item[r.have++] = data[i];
      if (r.have == 8) return;  // GOAWAY's debug data is not read
    }
  }
}

void body(Feed& f, const uint8_t* data, size_t length) {
  Reader& r = readerOf(f);
  switch (r.type) {
    case kHeaders:
    case kPushPromise:
    case kContinuation: {
      HpackResult result = feedBlock(f, data, length);
      if (result != HpackResult::kOk) {
        fail(f, result == HpackResult::kTableCap ? Http2Failure::kTableCap : Http2Failure::kHpack);
      }
      return;
    }
    case kSettings:
    case kRstStream:
    case kGoaway:
      collectBody(f, data, length);
      return;
    default:
      return;
  }
}

void endFrame(Feed& f) {
  Reader& r = readerOf(f);
  r.phase = kFrameHeader;
  r.have = 0;
  uint32_t bytes = r.unreported;
  r.unreported = 0;
  switch (r.type) {
    case kHeaders:
    case kPushPromise:
    case kContinuation:
      if (r.blockBytes + uint64_t{bytes} > kBlockBytesCap) {
        fail(f, Http2Failure::kFrame);
        return;
      }
      r.blockBytes += bytes;
      if ((r.flags & kEndHeadersFlag) != 0) finishBlock(f);
      return;
    case kData:
      reportBytes(f, r.streamId, bytes);
      if ((r.flags & kEndStreamFlag) != 0) endStream(f, findStream(f.c, r.streamId));
      return;
    case kRstStream: {
      reportBytes(f, r.streamId, bytes);
      uint16_t index = findStream(f.c, r.streamId);
      if (f.events.streamReset != nullptr) {
        f.events.streamReset(f.context, f.side, r.streamId, index, read32(r.item));
      }
      if (index != kHttp2NoIndex) closeStream(f, index);
      return;
    }
    case kSettings:
      reportBytes(f, 0, bytes);
      if ((r.flags & kEndStreamFlag) != 0) {
        settingsAck(f);
      } else {
        ++r.unacked;
      }
      return;
    case kGoaway:
      reportBytes(f, 0, bytes);
      if (f.events.goaway != nullptr) {
        f.events.goaway(f.context, f.side, read32(r.item) & 0x7FFFFFFFu, read32(r.item + 4));
      }
      return;
    default:
      reportBytes(f, r.streamId, bytes);
      return;
  }
}

// The payload's layout is known once the pad length is: prefix, body, padding.
void layOut(Feed& f, uint32_t rest) {
  Reader& r = readerOf(f);
  if (uint64_t{r.prefixLength} + r.padLength > rest) {
    fail(f, Http2Failure::kFrame);
    return;
  }
  r.bodyLength = rest - r.prefixLength - r.padLength;
  r.have = 0;
  if (r.prefixLength > 0) {
    r.phase = kPrefix;
    r.left = r.prefixLength;
  } else {
    r.phase = kBody;
    r.left = r.bodyLength;
  }
}

// The frame header is whole: check it and start its payload.
void frameHeader(Feed& f) {
  Reader& r = readerOf(f);
  r.length = (uint32_t{r.header[0]} << 16) | (uint32_t{r.header[1]} << 8) | r.header[2];
  r.type = r.header[3];
  r.flags = r.header[4];
  r.streamId = read32(r.header + 5) & 0x7FFFFFFFu;
  r.prefixLength = 0;
  r.padLength = 0;
  r.have = 0;
  bool onStream = r.streamId != 0;
  bool ok = true;
  if (r.inBlock != 0 && (r.type != kContinuation || r.streamId != r.blockStream)) ok = false;
  if (r.sawFrame == 0 && (r.type != kSettings || (r.flags & kEndStreamFlag) != 0)) ok = false;
  r.sawFrame = 1;
  bool padded = false;
  switch (r.type) {
    case kData:
      ok = ok && onStream;
      padded = (r.flags & kPaddedFlag) != 0;
      break;
    case kHeaders:
      ok = ok && onStream;
      padded = (r.flags & kPaddedFlag) != 0;
      if ((r.flags & kPriorityFlag) != 0) r.prefixLength = 5;
      break;
    case kPriority:
      ok = ok && onStream && r.length == 5;
      break;
    case kRstStream:
      ok = ok && onStream && r.length == 4;
      break;
    case kSettings:
      ok = ok && !onStream && ((r.flags & kEndStreamFlag) != 0 ? r.length == 0 : r.length % 6 == 0);
      break;
    case kPushPromise:
      ok = ok && onStream && f.side == Http2Side::kServer;
      padded = (r.flags & kPaddedFlag) != 0;
      r.prefixLength = 4;
      break;
    case kPing:
      ok = ok && !onStream && r.length == 8;
      break;
    case kGoaway:
      ok = ok && !onStream && r.length >= 8;
      break;
    case kWindowUpdate:
      ok = ok && r.length == 4;
      break;
    case kContinuation:
      ok = ok && r.inBlock != 0;
      break;
    default:  // unknown types are stepped over
      break;
  }
  if (!ok) {
    fail(f, Http2Failure::kFrame);
    return;
  }
  if (r.type == kHeaders) {
    beginHeaders(f);
    if (failed(f)) return;
  }
  if (padded) {
    if (r.length == 0) {
      fail(f, Http2Failure::kFrame);
      return;
    }
    r.phase = kPadLength;
    return;
  }
  layOut(f, r.length);
}

// The prefix is whole (HEADERS' priority fields are stepped over).
void prefixDone(Feed& f) {
  Reader& r = readerOf(f);
  if (r.type == kPushPromise) {
    uint32_t promised = read32(r.item) & 0x7FFFFFFFu;
    // A promise for an odd, zero or already used stream breaks the protocol.
    if (promised == 0 || (promised & 1) != 0 || promised <= r.highestStream) {
      fail(f, Http2Failure::kFrame);
      return;
    }
    r.highestStream = promised;
    r.promisedId = promised;
    beginBlock(f, kPushBlock, r.streamId, false);
  }
  r.have = 0;
  r.phase = kBody;
  r.left = r.bodyLength;
}

// After the body: the padding, then the frame's end.
void afterBody(Feed& f) {
  Reader& r = readerOf(f);
  if (r.padLength > 0) {
    r.phase = kPadding;
    r.left = r.padLength;
  } else {
    endFrame(f);
  }
}

// What passed of a frame under way: a header block's frames wait for the block's end,
// other frames are reported now; a frame header still incomplete waits for its stream.
void reportPassed(Feed& f) {
  Reader& r = readerOf(f);
  if (r.unreported == 0 || r.phase == kFrameHeader || r.phase == kPrefacePhase) return;
  if (r.type == kHeaders || r.type == kPushPromise || r.type == kContinuation) {
    r.blockBytes += r.unreported;  // bounded at the frame's end
  } else {
    reportBytes(f, r.streamId, r.unreported);
  }
  r.unreported = 0;
}

void feedBytes(Feed& f, const uint8_t* data, size_t length) {
  Reader& r = readerOf(f);
  size_t i = 0;
  while (i < length && !failed(f)) {
    switch (r.phase) {
      case kPrefacePhase: {
        if (data[i] != kPreface[r.have]) {
          fail(f, Http2Failure::kPreface);
          return;
        }
        ++i;
        ++r.unreported;
        if (++r.have == kPrefaceLength) {
          reportBytes(f, 0, r.unreported);
          r.unreported = 0;
          r.have = 0;
          r.phase = kFrameHeader;
        }
        break;
      }
      case kFrameHeader: {
        size_t take = length - i < 9u - r.have ? length - i : 9u - r.have;
        std::memcpy(r.header + r.have, data + i, take);
        r.have = static_cast<uint8_t>(r.have + take);
        r.unreported += static_cast<uint32_t>(take);
        i += take;
        if (r.have < 9) break;
        frameHeader(f);
        if (!failed(f) && r.phase == kBody && r.left == 0) afterBody(f);
        break;
      }
      case kPadLength:
        r.padLength = data[i++];
        ++r.unreported;
        layOut(f, r.length - 1);
        if (!failed(f) && r.phase == kBody && r.left == 0) afterBody(f);
        break;
      case kPrefix:
        r.item[r.have++] = data[i++];
        ++r.unreported;
        if (--r.left == 0) {
          prefixDone(f);
          if (!failed(f) && r.left == 0) afterBody(f);
        }
        break;
      case kBody: {
        size_t take = length - i < r.left ? length - i : r.left;
        body(f, data + i, take);
        i += take;
        r.unreported += static_cast<uint32_t>(take);
        r.left -= static_cast<uint32_t>(take);
        if (!failed(f) && r.left == 0) afterBody(f);
        break;
      }
      case kPadding: {
        size_t take = length - i < r.left ? length - i : r.left;
        i += take;
        r.unreported += static_cast<uint32_t>(take);
        r.left -= static_cast<uint32_t>(take);
        if (r.left == 0) endFrame(f);
        break;
      }
      default:
        fail(f, Http2Failure::kFrame);
        return;
    }
  }
  if (failed(f)) return;
  reportPassed(f);
}

// Bytes of a payload that is stepped over (not read): DATA, padding, frames of no interest.
bool skippable(const Reader& r) {
  if (r.phase == kPadding) return true;
  if (r.phase != kBody) return false;
  switch (r.type) {
    case kHeaders:
    case kPushPromise:
    case kContinuation:
    case kSettings:
    case kRstStream:
    case kGoaway:
      return false;
    default:
      return true;
  }
}

void skipBytes(Feed& f, uint64_t length) {
  Reader& r = readerOf(f);
  while (length > 0 && !failed(f)) {
    if (!skippable(r)) {
      fail(f, Http2Failure::kSkipped);
      return;
    }
    const uint32_t take = length < r.left ? static_cast<uint32_t>(length) : r.left;
    r.unreported += take;
    r.left -= take;
    length -= take;
    if (r.left > 0) continue;
    if (r.phase == kBody) {
      afterBody(f);
    } else {
      endFrame(f);
    }
  }
  if (!failed(f)) reportPassed(f);
}

void startConnection(Connection& c) {
  std::memset(&c.failure, 0, sizeof c.failure);
  std::memset(c.reader, 0, sizeof c.reader);
  std::memset(&c.streams, 0, sizeof c.streams);
  for (Reader& r : c.reader) {
    r.phase = kFrameHeader;
    r.maxConcurrent = 0xFFFFFFFFu;
    r.advertisedTableSize = kHpackDefaultTableSize;
  }
  c.reader[static_cast<int>(Http2Side::kClient)].phase = kPrefacePhase;
  hpackStart(c.client, kHpackDefaultTableSize);
  hpackStart(c.server, kHpackDefaultTableSize);
}

int base64urlValue(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '-' || ch == '+') return 62;
  if (ch == '_' || ch == '/') return 63;
  return -1;
}

// The HTTP2-Settings value: the client's SETTINGS payload, acknowledged by the 101.
bool upgradeSettings(Connection& c, const char* text, size_t length) {
  while (length > 0 && text[length - 1] == '=') --length;
  uint8_t item[6];
  int have = 0;
  uint32_t bits = 0;
  int bitCount = 0;
  for (size_t i = 0; i < length; ++i) {
    int v = base64urlValue(text[i]);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    bitCount += 6;
    if (bitCount < 8) continue;
    bitCount -= 8;
    item[have++] = static_cast<uint8_t>(bits >> bitCount);
    if (have < 6) continue;
    have = 0;
    uint16_t id = static_cast<uint16_t>((item[0] << 8) | item[1]);
    uint32_t value = read32(item + 2);
    Reader& client = c.reader[static_cast<int>(Http2Side::kClient)];
    if (id == kSettingsHeaderTableSize) {
      client.advertisedTableSize = value;
      c.server.limit = value;
    }
    if (id == kSettingsMaxConcurrentStreams) client.maxConcurrent = value;
  }
  // Whole items, and what is left of the last character only zero bits (0, 2 or 4 of them).
  return have == 0 && bitCount < 6 && (bits & ((1u << bitCount) - 1)) == 0;
}

}  // namespace

void http2Start(Http2Connection& connection) {
  Connection* c = new (connection.opaque) Connection;
  startConnection(*c);
}

void http2StartUpgraded(Http2Connection& connection, const char* settings, size_t settingsLength) {
  Connection* c = new (connection.opaque) Connection;
  startConnection(*c);
  Reader& client = c->reader[static_cast<int>(Http2Side::kClient)];
  client.highestStream = 1;
  takeStream(*c, 1, kClientEnded);
  if (settings != nullptr && !upgradeSettings(*c, settings, settingsLength)) {
    c->failure = static_cast<uint8_t>(Http2Failure::kUpgradeSettings);
  }
}

void http2Feed(Http2Connection& connection, Http2Side from, const uint8_t* data, size_t length,
               const Http2Events& events, void* context) {
  Connection& c = state(connection);
  if (c.failure != static_cast<uint8_t>(Http2Failure::kNone)) return;
  Feed f{c, from, events, context};
  feedBytes(f, data, length);
}

void http2Skip(Http2Connection& connection, Http2Side from, uint64_t length,
               const Http2Events& events, void* context) {
  Connection& c = state(connection);
  if (c.failure != static_cast<uint8_t>(Http2Failure::kNone)) return;
  Feed f{c, from, events, context};
  skipBytes(f, length);
}

bool http2BytesOnly(const Http2Connection& connection) {
  return state(connection).failure != static_cast<uint8_t>(Http2Failure::kNone);
}

Http2Failure http2FailureOf(const Http2Connection& connection) {
  return static_cast<Http2Failure>(state(connection).failure);
}

uint32_t http2StreamId(const Http2Connection& connection, uint16_t index) {
  if (index >= kHttp2Streams) return 0;
  return state(connection).streams.id[index];
}

uint16_t http2StreamIndex(const Http2Connection& connection, uint32_t streamId) {
  const Streams& s = state(connection).streams;
  if (streamId == 0) return kHttp2NoIndex;
  for (uint16_t i = 0; i < s.highWater; ++i) {
    if (s.id[i] == streamId) return i;
  }
  return kHttp2NoIndex;
}

int http2OpenStreams(const Http2Connection& connection) { return state(connection).streams.used; }

uint64_t http2UnreportedBytes(const Http2Connection& connection, Http2Side side) {
  const Reader& r = state(connection).reader[static_cast<int>(side)];
  return uint64_t{r.unreported} + r.blockBytes;
}

uint32_t http2MaxConcurrentStreams(const Http2Connection& connection, Http2Side side) {
  return state(connection).reader[static_cast<int>(side)].maxConcurrent;
}

}  // namespace vostrel
