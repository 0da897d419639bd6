#include "relay/serve.h"

namespace quendo::relay {

Error Serve(const ServeOptions&) { return Errorf("serve: not available in this build"); }

}  // namespace quendo::relay
