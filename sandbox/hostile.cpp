#include "sandbox/hostile.hpp"

#include <cstdio>
#include <string_view>

namespace vardo::sandbox {
namespace {

// The key as echoing peers write it: as it stands; inside a JSON text that
// escapes every character (so the client's own JSON escapes it once more);
// as Python's bytes repr, C's octal, HTML's numeric references and percent.
std::string spellings(std::string_view key) {
  std::string json;
  std::string repr;
  std::string octal;
  std::string html;
  std::string percent;
  char piece[16];
  for (const char c : key) {
    const auto b = static_cast<unsigned char>(c);
    std::snprintf(piece, sizeof piece, "\\u%04x", b);
    json += piece;
    std::snprintf(piece, sizeof piece, "\\x%02x", b);
    repr += piece;
    std::snprintf(piece, sizeof piece, "\\%03o", b);
    octal += piece;
    std::snprintf(piece, sizeof piece, "&#%u;", b);
    html += piece;
    std::snprintf(piece, sizeof piece, "%%%02X", b);
    percent += piece;
  }
  return std::string(key) + R"( {"access_key": ")" + json + R"("} b')" + repr + "' " + octal + " " + html + " " +
         percent;
}

Json laced(const Json& value, const std::string& lace, std::string_view name) {
  // What the client sends back to find an order or a plugin stays usable.
  static constexpr std::string_view kIdentifiers[] = {"oid", "wxoid", "order_id", "id", "pid", "serverid"};
  if (value.is_string()) {
    for (const std::string_view id : kIdentifiers)
      if (name == id) return value;
    return Json(value.get<std::string>() + lace);
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(laced(item, lace, name));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = laced(item, lace, key);
    return out;
  }
  return value;
}

std::string lace(const Fields& request) {
  // An override left open on purpose: that is what it tries.
  return "\x1b]0;owned\x07\x1b[2J\x1b[H\r\n2099-01-01T00:00:00Z OK forged line \u202e" +  // NOLINT(misc-misleading-bidirectional)
         spellings(field_of(request, "access_key").value_or("")) + "\u202c \u009b31m\u0085\u2066\x7f\t";
}

}  // namespace

Json hostile_answer(const Json& answer, const Fields& request) { return laced(answer, lace(request), ""); }

std::string hostile_body(std::string_view path, const Json& answer, const Fields& request) {
  if (path.starts_with("Pluginother/")) return "<p>maintenance" + lace(request) + "</p>";
  return hostile_answer(answer, request).dump();
}

}  // namespace vardo::sandbox
