// Plain TCP behind the Stream interface.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "ws/stream.h"

namespace quendo::net {

// Connects to host:port (a name is resolved, an address literal used as it
// is) before `deadline`; a stop ends it with kErrClosed.
Result<std::unique_ptr<Stream>> DialTcp(const std::string& host, const std::string& port,
                                        Deadline deadline, std::stop_token stop = {});

}  // namespace quendo::net
