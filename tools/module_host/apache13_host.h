// apache13_host.h -- the server side of our Apache 1.3 layer: header tables,
// pools and the server root that the host program gives the module.
//
// Not thread-safe: the host serves one request at a time per process.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "module/apache13.h"

struct table {
  std::vector<std::pair<std::string, std::string>> entries;
};

struct pool {
  std::vector<std::string> strings;  // what ap_* calls handed out
};

namespace vostrel::host {

// Adds a header (names keep their case; lookups ignore it).
void tableAdd(table& headers, const std::string& name, const std::string& value);

// The root ap_server_root_relative answers from; empty: the server has none.
void setServerRoot(const std::string& root);

}  // namespace vostrel::host
