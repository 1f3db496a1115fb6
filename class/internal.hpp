// Helpers shared by the operation units; not part of the module's interface.
#pragma once

#include <string>

#include "panelAuth.hpp"

namespace vardo {

// `key in value` as the host runtime reads it: a member of an object, an
// element of a list, a part of a text. Anything else holds no key and throws.
bool holds_key(const Json& value, const std::string& key);

inline constexpr const char* kConnectFailed = "连接服务器失败!";

// The session flag that marks the purchased-plugins cache file as current;
// the catalogue reads it, a completed payment clears it.
inline constexpr const char* kProductBayFlag = "get_product_bay";

}  // namespace vardo
