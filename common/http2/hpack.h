// hpack.h -- HPACK header block decoding (RFC 7541), streaming, for one sender's context.
//
// A decoder takes a header block's bytes in any pieces (the block's fragments as HEADERS,
// PUSH_PROMISE and CONTINUATION frames carry them, themselves cut anywhere by reads) and keeps
// of the fields only those counting needs: :method, :authority, host, :path, :status and
// vo-status, each up to its bound. Every dynamic table entry is tracked by its size; the kept
// kinds' values are kept in a ring of kept bytes beside the entries, so an entry's value can be
// given again when a later block refers to it.
//
// The dynamic table follows the encoder's size updates, each bounded by `limit`, the size the
// receiving side advertised (HttpConnection keeps it). Past the caps -- kHpackEntries entries,
// or an entry whose kept value was pushed out of the ring and is then referred to -- decoding
// answers kTableCap: the caller stops trusting the context, as after a decoding error.
//
// Plain state, no allocation, no lock; one decoder is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/http2/http2_connection.h"

namespace vostrel {

// Entries a dynamic table may hold (a 4,096-byte table holds at most 128).
inline constexpr int kHpackEntries = 256;
// Bytes of a table's kept values: the client's context (paths, sites) and the server's (status
// codes, and the rare push promise's request fields).
inline constexpr uint32_t kHpackRequestRing = 4096;
inline constexpr uint32_t kHpackResponseRing = 2048;
// The table size every context starts with.
inline constexpr uint32_t kHpackDefaultTableSize = 4096;

enum class HpackResult : uint8_t { kOk, kError, kTableCap };

// The kinds of field kept; every other field is kOther.
enum HpackKind : uint8_t {
  kHpackOther = 0,
  kHpackMethod,
  kHpackAuthority,
  kHpackHost,
  kHpackPath,
  kHpackStatus,
  kHpackVoStatus,
  kHpackKinds,
};

// Kept bytes per kind.
inline constexpr uint16_t kHpackBound[kHpackKinds] = {
    0, kHttp2MethodBound, kHttp2AuthorityBound, kHttp2AuthorityBound, kHttp2PathBound, 8, 16};

struct HpackEntry {
  uint32_t size;        // name + value + 32, as the table counts it
  uint32_t valueAt;     // where its kept value starts in the ring (a running count)
  uint16_t nameLength;  // names longer than 65,535 bytes are a kTableCap
  uint16_t keptLength;  // bytes of the value kept (at most the kind's bound)
  uint8_t kind;         // HpackKind
  uint8_t cut;          // the value was longer than its bound
};

// The fields of the block being decoded: the first occurrence of each kind (the last one for
// vo-status, as HTTP/1 reads it).
struct HpackBlockFields {
  uint16_t length[kHpackKinds];
  uint8_t seen[kHpackKinds];
  uint8_t cut[kHpackKinds];
  char method[kHttp2MethodBound];
  char authority[kHttp2AuthorityBound];
  char host[kHttp2AuthorityBound];
  char path[kHttp2PathBound];
  char status[8];
  char voStatus[16];
};

// Where the decoder stands within a block.
struct HpackParse {
  uint8_t phase;           // what the next byte is (hpack.cc)
  uint8_t representation;  // indexed, literal with or without indexing, size update
  uint8_t shift;           // of the integer being read
  uint8_t huffman;         // the string being read is Huffman-coded
  uint8_t nameKind;        // HpackKind of the literal's name
  uint8_t nameHave;        // bytes of a literal name kept for recognising it
  uint8_t fieldSeen;       // a field came in this block: no size update may follow
  uint8_t huffmanState;    // where the Huffman string being read stands (huffman_code.h)
  char name[10];           // the longest kept name, ":authority"
  uint64_t integer;        // the integer being read
  uint32_t stringLeft;     // encoded bytes of the string still to come
  uint32_t nameLength;     // decoded bytes of the literal's name
  uint32_t valueLength;    // decoded bytes of the value so far
  uint16_t keptLength;     // value bytes kept so far
  uint8_t valueCut;
  uint8_t toBlock;  // the value is the block's first of its kind: kept there too
};

template <uint32_t RingBytes>
struct HpackDecoder {
  HpackEntry entries[kHpackEntries];  // a ring: entries[first] is the oldest
  uint16_t first;
  uint16_t count;
  uint32_t tableSize;  // sum of the entries' sizes
  uint32_t maxSize;    // the encoder's current maximum
  uint32_t limit;      // the largest maximum the encoder may choose
  uint32_t ringEnd;    // running count of bytes written into the ring
  HpackParse parse;
  HpackBlockFields block;
  char ring[RingBytes];
};

using HpackRequestDecoder = HpackDecoder<kHpackRequestRing>;
using HpackResponseDecoder = HpackDecoder<kHpackResponseRing>;

// A fresh context: an empty table whose maximum is kHpackDefaultTableSize, or `limit` when that
// is smaller (an encoder told less before its first block starts there), bounded by `limit`.
template <uint32_t RingBytes>
void hpackStart(HpackDecoder<RingBytes>& decoder, uint32_t limit);

// Starts a header block: its fields are forgotten, the table is kept.
template <uint32_t RingBytes>
void hpackBeginBlock(HpackDecoder<RingBytes>& decoder);

// Decodes the next bytes of the block. After anything but kOk the decoder is not to be used
// again until hpackStart.
template <uint32_t RingBytes>
HpackResult hpackFeed(HpackDecoder<RingBytes>& decoder, const uint8_t* data, size_t length);

// Ends the block: kError when it stopped inside a representation.
template <uint32_t RingBytes>
HpackResult hpackEndBlock(HpackDecoder<RingBytes>& decoder);

// The block's kept value of `kind`, null when absent.
template <uint32_t RingBytes>
const char* hpackField(const HpackDecoder<RingBytes>& decoder, HpackKind kind, uint16_t* length,
                       bool* cut);

// Decodes one Huffman-coded string whole (RFC 7541 5.2): writes at most `capacity` bytes to
// `out`, answers the decoded length, or -1 when the code is invalid (EOS, padding longer than
// 7 bits or not of ones).
int64_t hpackHuffmanDecode(const uint8_t* data, size_t length, char* out, size_t capacity);

}  // namespace vostrel
