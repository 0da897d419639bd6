// "quendo-relay serve": runs the relay until SIGINT or SIGTERM.
#pragma once

#include "core/error.h"
#include "relay/options.h"

namespace quendo::relay {

Error Serve(const ServeOptions& options);

}  // namespace quendo::relay
