// dashboard_assets.cc -- the compiled-in static files served at "/".
#include "agent/dashboard_assets.h"

#include <array>

namespace vostrel::agent {
namespace {

// Holds the static pages as constants and finds one by its request path; the table has one entry,
// a page of links to the metrics and API paths.
constexpr std::array kAssets = {
    Asset{"/", "text/html; charset=utf-8",
          "<!doctype html><title>vostrel</title><p>vostrel agent: see "
          "<a href=\"/metrics\">/metrics</a>, <a href=\"/api/v1/servers\">/api/v1/servers</a>, "
          "<a href=\"/api/v1/stats\">/api/v1/stats</a>, "
          "<a href=\"/api/v1/history\">/api/v1/history</a>.</p>\n"},
};

}  // namespace

// Matches the whole path exactly; the answered pointer refers to static data and must not be
// freed.
const Asset* findDashboardAsset(std::string_view path) {
  for (const auto& asset : kAssets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace vostrel::agent
