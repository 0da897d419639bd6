// Windows error codes as errors (Windows build only): "<op>: <the system's
// message>", with the code retrievable through Error::system_code().
#pragma once

#include <string_view>

#include "core/error.h"

namespace quendo {

// The error for a Windows (or Winsock) error code.
Error WindowsError(std::string_view op, unsigned long code);
// The error for the calling thread's last error (GetLastError).
Error LastWindowsError(std::string_view op);

}  // namespace quendo
