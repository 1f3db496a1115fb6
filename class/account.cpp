// The account record (`data/userInfo.json`, written by the host at login) and
// the installation identifier (`data/sid.pl`).
#include <algorithm>
#include <array>
#include <optional>
#include <random>

#include "codec/thread_end.hpp"
#include "codec/word_chars.hpp"
#include "internal.hpp"

namespace vardo {

namespace {

constexpr const char* kNotLoggedIn = "请先登录Vardo官网用户";

// The record is read from disk on every call: the host rewrites it at login
// and logout, and a call must carry the identity the file holds at that
// moment. Only its decoding is kept: the last record decoded on this thread,
// with the exact bytes it came from, is reused for the very same bytes and
// for nothing else, so a record rewritten in any way (in place with the same
// size, within one clock tick, by rename) reads as other bytes and is
// decoded anew. A larger record than this is decoded every time instead.
constexpr std::size_t kKeptRecordBytes = std::size_t{64} << 10;

struct LastRecord {
  std::string text;
  Json value;
  bool kept = false;
};

Json decode_record(const std::string& text) {
  auto* const kept = thread_end::kept<LastRecord>();
  if (kept == nullptr) return loads(text);
  LastRecord& last = *kept;
  if (last.kept && last.text == text) return last.value;
  Json value = loads(text);
  if (text.size() <= kKeptRecordBytes) {
    last.kept = false;  // until both are in place
    last.text.assign(text);
    last.value = value;
    last.kept = true;
  }
  return value;
}

}  // namespace

// `^\w{64}$` with Unicode word characters as PCRE2 has them (UTF + UCP);
// `$` also matches before a final line feed, which is why a stored
// identifier may end with one. The table of those characters is made from
// the build machine's PCRE2, so every system answers the same.
bool is_installation_identifier(const std::string& text) { return is_word_run(text, 64); }

namespace {

std::string new_identifier() {
#ifdef _WIN32
  std::random_device random("rand_s");  // the system's cryptographic source (RtlGenRandom)
#else
  std::random_device random("/dev/urandom");
#endif
  static constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string id;
  id.reserve(64);
  while (id.size() < 64) {
    unsigned int bits = random();
    for (int i = 0; i < 8 && id.size() < 64; ++i, bits >>= 4) id.push_back(kHex[bits & 0xF]);
  }
  return id;
}

}  // namespace

bool holds_key(const Json& value, const std::string& key) {
  if (value.is_object()) return value.contains(key);
  if (value.is_array()) return std::find(value.begin(), value.end(), Json(key)) != value.end();
  if (value.is_string()) return value.get_ref<const std::string&>().find(key) != std::string::npos;
  throw AnswerError("a " + std::string(value.type_name()) + " holds no keys");
}

Json panelAuth::create_serverid(const Get& /*get*/) {
  try {
    const std::string userPath = pub().get_panel_path() + "/data/userInfo.json";
    // No separate test for the file's presence: a record that is not there
    // reads as nothing, and is the same not-logged-in answer as one that
    // cannot be read (a system call less on every request).
    auto text = pub().readFile(userPath);
    if (!text) return pub().returnMsg(false, kNotLoggedIn);
    Json userInfo = decode_record(*text);
    if (!truthy(userInfo)) return pub().returnMsg(false, kNotLoggedIn);
    if (holds_key(userInfo, "serverid")) return userInfo;
    // The identifier is made (and stored) before the record is found unable
    // to take it. A record or an identifier that cannot be stored (a full
    // disk, a read-only folder) does not make the account a stranger: the
    // request still goes with its identity, and the operator is told the
    // cause, which logging in again would not cure.
    Json id = serverid(false, true);
    if (!userInfo.is_object()) throw AnswerError("the account record is not an object");
    userInfo["serverid"] = std::move(id);
    write_or_report(userPath, dumps(userInfo));
    return userInfo;
  } catch (...) {
    rethrow_host_failures();
  }
  return pub().returnMsg(false, kNotLoggedIn);
}

Json panelAuth::get_serverid(bool force) { return serverid(force, false); }

std::string panelAuth::serverid(bool force, bool tolerate_failed_write) {
  const std::string serverid_file = pub().get_panel_path() + "/data/sid.pl";
  bool found = false;
  if (os().exists(serverid_file) && !force) {
    found = true;
    auto text = pub().readFile(serverid_file);
    if (!text) throw ModuleError("the installation identifier file cannot be read");
    if (is_installation_identifier(*text)) return *text;
  }
  std::string id = new_identifier();
  // The first identifiers of an installation come from calls that run at
  // once (the store page's first load makes several): each found no file,
  // and each would send an identifier of its own. The first one stored is
  // the installation's, and the others take it. A creation that fails (a
  // file system without the means) falls back to the plain write below,
  // which reports its own failure.
  if (!found && !force && host().files != nullptr) {
    std::optional<bool> created;
    try {
      created = host().files->create_new(serverid_file, id);
    } catch (const std::exception&) {
    }
    if (created == true) return id;
    if (created == false) {
      auto stored = pub().readFile(serverid_file);
      if (stored && is_installation_identifier(*stored)) return *stored;
      // What is there is no identifier: replaced, as a stored one of the
      // wrong form is.
    }
  }
  if (tolerate_failed_write) {
    write_or_report(serverid_file, id);
  } else {
    pub().writeFile(serverid_file, id);
  }
  return id;
}

bool panelAuth::write_or_report(const std::string& path, const std::string& text) {
  try {
    pub().writeFile(path, text);
    return true;
  } catch (...) {
    rethrow_host_failures();
    report_failure();
    return false;
  }
}

bool panelAuth::write_or_report(const std::string& path, const DocumentText& document) {
  try {
    // Written as it is made: a large answer's file form is never whole in memory.
    pub().writeFileFrom(path, [&document](const Public::TextPieces& emit) { document.write(emit); });
    return true;
  } catch (...) {
    rethrow_host_failures();
    report_failure();
    return false;
  }
}

void panelAuth::report_failure() {
  try {
    os().print(pub().get_error_info());
  } catch (...) {  // the report is best effort
    rethrow_host_failures();
  }
}

}  // namespace vardo
