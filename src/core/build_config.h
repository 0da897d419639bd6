// Values fixed when the program is built (see cmake/BuildConfig.cmake).
#pragma once

#include <string_view>

namespace quendo {

// The built-in configuration document (JSON, the shipped form).
std::string_view BuiltInConfig();

// The build identifier: twelve digits (YYYYMMDDhhmm) or "dev".
std::string_view BuildID();

}  // namespace quendo
