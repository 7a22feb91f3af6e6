// agent_dir.h -- the agent directory setting and the paths below it.
//
// The directory comes from VOSTREL_AGENT_DIR (default "/opt/vostrel/agent") and
// is read once per process, at the first call; later changes of the
// environment are not seen. The paths are built into static buffers, so the
// calls never allocate and the results stay valid for the process's life.
#pragma once

namespace vostrel {

const char* agentDir();               // without a trailing '/'
const char* agentLogPath();           // <dir>/logs/web_log
const char* agentDescriptorPrefix();  // <dir>/config/havrix.
const char* agentConfigDir();         // <dir>/config
const char* agentLockPath();          // <dir>/data/havrix_LOCK
const char* agentTotalsPath();        // <dir>/data/totals
const char* agentRunningLockPath();   // <dir>/data/agent.lock, flocked by a running agent

}  // namespace vostrel
