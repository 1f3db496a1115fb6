// The roots of the vendor's cloud service. Endpoints are a root followed
// directly by a path, with no separator added.
#pragma once

#include <string>
#include <utility>

namespace vardo {

// The fixed default stays under the reserved .example domain until the
// vendor's address is configured, so no access key is ever sent to a
// stranger's host by accident.
inline constexpr const char* kDefaultCloudApiRoot = "https://cloud.vardo.example/api/";

struct CloudRoots {
  std::string api = kDefaultCloudApiRoot;  // ends with "/api/"

  std::string plugin() const { return api + "Plugin/"; }
  std::string invite() const { return api + "invite/"; }
  std::string wpanel() const { return api + "wpanel/"; }
  std::string suite() const { return api + "sale_suite/"; }
};

}  // namespace vardo
