// server_config.h -- which file is a server's main configuration:
// VOSTREL_SERVER_CONFIG when given (an absolute path, or one relative to the
// server root), otherwise the family's file below the root.
//
// Start-up only; reads the environment and the given root, never allocates.
#pragma once

namespace vostrel {

inline constexpr const char* kServerConfigVariable = "VOSTREL_SERVER_CONFIG";

// True when VOSTREL_SERVER_CONFIG is set and not empty.
bool serverConfigNamed();

// out = the main configuration's path: the setting, else the first of
// `defaults` (relative to rootDir, the server root ending in '/'; a null-terminated list) that
// exists, else the first of them. False when it does not fit in `size` bytes.
bool serverConfigPath(const char* rootDir, const char* const* defaults, char* out, int size);

// out = the directory of `path` with its '/', or "./" when it has none.
void directoryOf(const char* path, char* out, int size);

}  // namespace vostrel
