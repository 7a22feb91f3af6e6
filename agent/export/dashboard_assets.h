// dashboard_assets.h -- the static files the agent serves at "/", compiled
// into the binary. The dashboard fills the table in dashboard_assets.cc; the
// page reads only the JSON API (agent/API.md).
#pragma once

#include <string_view>

namespace vostrel::agent {

struct Asset {
  std::string_view path;  // "/", "/app.js", ...
  std::string_view contentType;
  std::string_view body;
};

// The asset served at `path`, or nullptr (404).
const Asset* findDashboardAsset(std::string_view path);

}  // namespace vostrel::agent
