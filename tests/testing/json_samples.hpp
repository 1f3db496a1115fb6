// A catalogue-like value for the codec's tests: plugins with texts longer
// than a short string, numbers, nulls and booleans in a list, and a nested
// price object, as the store's lists hold them.
#pragma once

#include <string>

#include "codec/json.hpp"

namespace vardo::testing {

inline Json sample_catalogue(int plugins) {
  Json list = Json::array();
  for (int i = 0; i < plugins; ++i)
    list.push_back({{"id", i},
                    {"name", "plugin_" + std::to_string(i)},
                    {"title", "A plugin with a title longer than a short string " + std::to_string(i)},
                    {"tags", Json::array({"a", nullptr, true, 2.5, std::string(40, 'c')})},
                    {"price", {{"1", 29.9}, {"12", 299}}}});
  return list;
}

}  // namespace vardo::testing
