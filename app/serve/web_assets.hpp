// The store page, compiled in: web_assets.cpp is generated from web/ at
// build time (web_embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace vardo::app::serve {

struct WebAsset {
  std::string_view path;  // "/index.html", "/app.js", ...
  std::string_view body;
};
std::span<const WebAsset> web_assets();

}  // namespace vardo::app::serve
