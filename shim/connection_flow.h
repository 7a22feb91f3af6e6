// connection_flow.h -- the steps both capture directions take on a connection's framing state
// (common/counting/connection_state.h): starting it for a new connection, handing the answer to the
// next pipelined request, settling requests that will get no readable answer, and ending HTTP/1
// scanning for the connection.
//
// Thread-safety: called by the thread serving the connection, inside a ShimScope; no lock, no
// allocation.
#pragma once

#include "common/counting/connection_state.h"
#include "common/counting/slot_table.h"
#include "common/layout/working_record.h"

namespace vostrel {

// The connection state of descriptor d's slot, started afresh at the first capture call of a
// newly accepted connection.
ConnectionState& connectionStateFor(int d, int slot);
// The same with the slot's parts already looked up.
ConnectionState& connectionStateFor(int d, const SlotParts& parts);

// Requests waiting behind the one being answered count as answered without a status class:
// their categories are no longer pending.
void settleQueued(WorkingResult& result, ConnectionState& state);

// The slot's RequestInfo (`current`) is answered; the next waiting request, if any, takes its
// place. A connection whose request side stopped being HTTP/1 becomes bytes only once none waits.
void promoteNextRequest(int d, int slot, RequestInfo& current, ConnectionState& state);

// No more HTTP/1 on this connection in either direction: bytes count at the global level only,
// waiting requests count as answered without a status class, and its close is no abort.
void enterBytesOnly(int d, int slot, ConnectionState& state);

}  // namespace vostrel
