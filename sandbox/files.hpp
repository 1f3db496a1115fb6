// The sandbox's few files: the CA certificate clients trust, the CA's key,
// and the demo account record, in a state folder of the caller's or a fresh
// temporary one.
#pragma once

#include <optional>
#include <string>

#include "codec/json.hpp"
#include "sandbox/tls.hpp"

namespace vardo::sandbox {

struct Paths {
  std::string dir;
  std::string ca;       // dir/ca.pem
  std::string ca_key;   // dir/ca-key.pem, readable by the owner only
  std::string account;  // dir/account.json
  bool owned = false;   // a temporary folder we made and remove again
};

// Creates `dir` if needed; an empty `dir` makes a fresh temporary folder.
Paths prepare_state_dir(const std::string& dir);

// The account kept in `path` from an earlier run, or a new one (uid 1001 and a
// random access key) written there, readable by the owner only.
Json load_or_create_account(const std::string& path);

// The CA kept in the state folder by an earlier start, when it can sign this
// one's certificate (authority_problem) and its key is a regular file of the
// user's that no one else may read. Otherwise nothing, and `why` says what was
// wrong; it stays empty when the folder held no CA at all.
std::optional<Authority> load_authority(const Paths& paths, bool rsa, std::string& why);

// Keeps `ca` in the state folder: first the key (mode 0600, whatever the file
// it replaces allowed), then the certificate as ca.pem (0644).
void save_authority(const Paths& paths, const Authority& ca);

// Removes a temporary state folder made by prepare_state_dir.
void cleanup(const Paths& paths);

}  // namespace vardo::sandbox
