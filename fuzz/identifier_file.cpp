// libFuzzer target: the installation identifier file (data/sid.pl) into
// get_serverid. A stored value is used exactly as stored when it passes the
// check; anything else is replaced by 64 new hexadecimal digits, which are
// written and then stay the identifier.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.hpp"

namespace {

bool ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool plain_identifier(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!ascii_word(c)) return false;
  return true;
}

bool new_identifier(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardo;
  const std::string text(reinterpret_cast<const char*>(data), size);
  fake::FakeHost fake;
  fuzzing::put_file(fake, fake.sid_path(), text);
  fake.login(Json{{"uid", 1001}, {"access_key", "fuzz-access-key"}});
  Host host = fake.host();

  Json id;
  try {
    id = panelAuth(host).get_serverid(false);
  } catch (const ModuleError&) {
    // A file that yields no text fails the call; that is the only failure.
    if (is_utf8(text)) fuzzing::broken("get_serverid", "failed on a readable file");
    return 0;
  } catch (const std::exception& e) {
    fuzzing::broken("get_serverid", std::string("threw: ") + e.what());
  }
  if (!id.is_string()) fuzzing::broken("get_serverid", "gave something that is not text");
  const std::string value = id.get<std::string>();
  if (plain_identifier(text) && value != text) fuzzing::broken("get_serverid", "replaced a valid identifier");
  // 64 characters take at most 4 bytes each, plus one final line feed.
  if ((text.size() < 64 || text.size() > 257) && value == text)
    fuzzing::broken("get_serverid", "kept an identifier of the wrong length");
  if (value != text) {
    if (!new_identifier(value)) fuzzing::broken("get_serverid", "made an identifier that is not 64 hex digits");
    if (fake.files.at(fake.sid_path()) != value) fuzzing::broken("get_serverid", "did not store its new identifier");
  }
  // From now on the identifier stays, and the record takes it.
  if (panelAuth(host).get_serverid(false) != id) fuzzing::broken("get_serverid", "changed on the second call");
  if (panelAuth(host).create_serverid(Get::none()).value("serverid", Json()) != id)
    fuzzing::broken("create_serverid", "gave the record another identifier");
  return 0;
}
