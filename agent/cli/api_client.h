// api_client.h -- asking a running daemon for its JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vostrel::agent {

// GET http://<listen><path>; nullopt when nothing answers in time or the
// answer is not JSON with status 200, with what happened in `why` when given.
std::optional<nlohmann::json> fetchJson(const std::string& listen, const std::string& path,
                                        int timeoutMs = 1000, std::string* why = nullptr);

}  // namespace vostrel::agent
