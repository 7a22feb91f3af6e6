// apache13_host.cc -- header tables and the server root, exported to the
// module the way a server exports its API functions.
#include "tools/module_host/apache13_host.h"

#include <strings.h>

namespace vostrel::host {
namespace {

std::string serverRoot;

}  // namespace

void tableAdd(table& headers, const std::string& name, const std::string& value) {
  headers.entries.emplace_back(name, value);
}

void setServerRoot(const std::string& root) { serverRoot = root; }

}  // namespace vostrel::host

extern "C" const char* ap_table_get(const table* t, const char* key) {
  if (t == nullptr || key == nullptr) return nullptr;
  for (const auto& [name, value] : t->entries) {
    if (strcasecmp(name.c_str(), key) == 0) return value.c_str();
  }
  return nullptr;
}

extern "C" char* ap_server_root_relative(pool* p, const char* file) {
  using vostrel::host::serverRoot;
  if (serverRoot.empty() || p == nullptr) return nullptr;
  std::string path;
  if (file != nullptr && file[0] == '/') {
    path = file;
  } else {
    path = serverRoot;
    if (path.back() != '/') path += '/';
    if (file != nullptr) path += file;
  }
  p->strings.push_back(std::move(path));
  return p->strings.back().data();
}
