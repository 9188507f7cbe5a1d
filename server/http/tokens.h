#pragma once
// Case-insensitive token tests on request field values.
#include <string_view>

#include "server/header_map.h"

namespace vantrel {

// The token occurs in `value` preceded by the start, a space, a comma or a
// tab, and followed by the end, a space, a comma or a tab (ASCII case ignored).
bool wordMatch(std::string_view value, std::string_view token);

// Some comma-separated element of some value of `name`, trimmed of spaces and
// tabs, equals the token (ASCII case ignored).
bool elementMatch(const HeaderMap& header, std::string_view name, std::string_view token);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace vantrel
