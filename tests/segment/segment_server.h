// segment_server.h -- a test child playing a server's listening process.
#pragma once

#include "tests/segment/segment_fixture.h"

namespace vostrel::testing {

// Sets up this (child) process as the listening process of a server and runs
// initializeVostrelShim; notes the segment and its semaphores for sweep().
void startServer(const TempTree& tree, int32_t type, int32_t maxProcesses, int32_t semaphores,
                 const std::vector<EndpointText>& http, const std::vector<EndpointText>& ssl);

}  // namespace vostrel::testing
