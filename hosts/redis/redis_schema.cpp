/*
 * Derives key names, anti-forgery tokens and session record tags from one secret with
 * HMAC-SHA-256. record() writes a record, and record_end() checks one by parsing its end time and
 * building the record again. The tag covers the full key, so changing the prefix or the secret
 * makes stored records fail the check.
 */
#include "hosts/redis/redis_schema.hpp"

#include <gnutls/crypto.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include "hosts/common/random.hpp"

namespace vardo::native {

namespace {

constexpr std::string_view kRecordVersion = "v1";

}  // namespace

std::string hmac_hex(std::string_view key, std::string_view data) {
  std::array<unsigned char, 32> digest{};
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), data.data(), data.size(), digest.data()) != 0) {
    throw std::runtime_error("HMAC-SHA-256 is not available");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const unsigned char b : digest) {
    // High half first: byte 0xa7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// Members are initialised in declaration order: secret_ must stay declared before seal_, which is
// built from it.
RedisSchema::RedisSchema(std::string prefix, std::string secret)
    : prefix_(std::move(prefix)), secret_(std::move(secret)), seal_(std::make_shared<SecretSeal>(secret_)) {}

std::string RedisSchema::name_of(std::string_view id) const {
  return hmac_hex(secret_, "panelauth key\n" + std::string(id));
}

std::string RedisSchema::csrf_of(std::string_view id) const {
  return hmac_hex(secret_, "panelauth csrf\n" + std::string(id));
}

std::string RedisSchema::record_key(std::string_view id) const { return prefix_ + "browser:" + name_of(id); }

std::string RedisSchema::map_key(std::string_view id) const { return prefix_ + "session:" + name_of(id); }

std::string RedisSchema::record(std::string_view id, long long end) const {
  const std::string content = std::string(kRecordVersion) + " " + std::to_string(end);
  return content + " " + hmac_hex(secret_, "panelauth record\n" + record_key(id) + "\n" + content);
}

std::optional<long long> RedisSchema::record_end(std::string_view id, std::string_view text) const {
  // "v1 END TAG": the tag must be ours for this key and this end.
  const auto space = text.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view content = text.substr(0, space);
  if (!content.starts_with(std::string(kRecordVersion) + " ")) return std::nullopt;
  const std::string_view end_text = content.substr(kRecordVersion.size() + 1);
  long long end = 0;
  const auto [last, ec] = std::from_chars(end_text.data(), end_text.data() + end_text.size(), end);
  // The number must fill the whole field: "12x" stops early and an overflow sets ec, so both are
  // refused.
  if (ec != std::errc{} || last != end_text.data() + end_text.size()) return std::nullopt;
  // Comparing the whole text, not just the tag, also refuses other spellings: "007" parses as 7,
  // but record() writes "7".
  if (!equal_secret(text, record(id, end))) return std::nullopt;
  return end;
}

}  // namespace vardo::native
