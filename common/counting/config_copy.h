// config_copy.h -- the process's own copy of the configuration block, replaced
// whole and read without a lock.
//
// Three blocks are mapped at first use (untouched pages stay non-resident); an
// atomic index names the current one and each block counts its readers. A
// reader pins the current block with a ConfigView; a writer copies into a
// block that is neither current nor pinned and publishes it with a release
// store, so a reader never sees a mixture. A writer never waits: when every
// spare block is pinned it skips the refresh (a later one catches up).
// Before any copy a view sees a zero-filled block (version 0).
//
// Each block carries the match index of its copy, built by the writer before
// it publishes the block, so a pinned view's index always fits its copy.
//
// Fork: a child inherits the ring as it is. Views live only inside hooks,
// which never fork, so every pin a child inherits belongs to a thread that
// does not exist there; a fork handler (registered at first use) clears the
// pins and the writer mark in the child so its refreshes are never blocked.
//
// Thread-safety: any number of readers and writers at once; no allocation or
// lock after the first call.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/counting/match_index.h"
#include "common/layout/records.h"

namespace vostrel {

struct ConfigSlot;  // one block of the ring

// Pins the current copy for the life of the view (keep it on the stack of
// one hook; do not hold it across blocking calls).
class ConfigView {
 public:
  ConfigView();
  ~ConfigView();
  ConfigView(const ConfigView&) = delete;
  ConfigView& operator=(const ConfigView&) = delete;

  const ConfigInfo& operator*() const;
  const ConfigInfo* operator->() const;

 private:
  ConfigSlot* slot_;
};

// Copies the shared block when its configVersion is 1 or more and differs
// from the copy's (no-op without a segment). Answers 1 when a new copy was published.
int checkLatestConfigInfo();

// Copies the shared block unconditionally (monitor start). Answers 1 when
// published.
int copyConfigInfo();

// Publishes `config` as the copy (tests, module start). Answers 1 when
// published.
int setConfigInfo(const ConfigInfo& config);

// The index built with `config` when it is a copy of the ring (the block of
// a ConfigView, valid while the view pins it); null for any other block.
const MatchIndex* publishedMatchIndex(const ConfigInfo& config);

int32_t configInfoVersion();
// The copy's flush interval in seconds; 60 when the block says less than 1.
int32_t configInfoFlushInterval();

}  // namespace vostrel
