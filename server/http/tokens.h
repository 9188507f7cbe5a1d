#pragma once
// Case-insensitive token tests: the word match on the handler's Connection
// value, when reply framing reads it, and plain equality but for case.
#include <string_view>

namespace vantrel {

// The token occurs in `value` preceded by the start, a space, a comma or a
// tab, and followed by the end, a space, a comma or a tab (ASCII case ignored).
bool wordMatch(std::string_view value, std::string_view token);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace vantrel
