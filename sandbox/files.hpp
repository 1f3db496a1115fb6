// The sandbox's few files: the CA certificate clients trust and the demo
// account record, in a state folder of the caller's or a fresh temporary one.
#pragma once

#include <string>

#include "codec/json.hpp"

namespace vardo::sandbox {

struct Paths {
  std::string dir;
  std::string ca;       // dir/ca.pem
  std::string account;  // dir/account.json
  bool owned = false;   // a temporary folder we made and remove again
};

// Creates `dir` if needed; an empty `dir` makes a fresh temporary folder.
Paths prepare_state_dir(const std::string& dir);

// The account kept in `path` from an earlier run, or a new one (uid 1001 and a
// random access key) written there, readable by the owner only.
Json load_or_create_account(const std::string& path);

// Removes a temporary state folder made by prepare_state_dir.
void cleanup(const Paths& paths);

}  // namespace vardo::sandbox
