// The store catalogue the catalogue benchmarks read: 5,000 plugins with
// Chinese titles and descriptions (about 1.9 MB in the file form, where every
// character beyond ASCII is a \uXXXX escape). One home for its shape, so that
// the Linux and Windows figures, and the tests that need a large catalogue,
// are over the same text.
#pragma once

#include <string>

#include "codec/json.hpp"

namespace vardo::bench {

inline constexpr int kCataloguePlugins = 5000;

// The name of the last plugin: a search for it scans the whole list.
inline std::string last_catalogue_name() { return "plugin_" + std::to_string(kCataloguePlugins - 1); }

inline Json catalogue_list(int plugins = kCataloguePlugins) {
  Json list = Json::array();
  for (int i = 0; i < plugins; ++i) {
    list.push_back({{"id", 100000000 + i},
                    {"name", "plugin_" + std::to_string(i)},
                    {"title", "插件 " + std::to_string(i) + " 网站防火墙与监控"},
                    {"ps", "为站点提供防护、监控与报表，支持多种运行环境与一键部署。"},
                    {"version", "2.5." + std::to_string(i % 10)},
                    {"type", 8},
                    {"price", {{"1", 29.9}, {"3", 83.7}, {"12", 299.0}}}});
  }
  return list;
}

}  // namespace vardo::bench
