#include "codec/json_decode.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace vardo::json_detail {

#if VARDO_HAVE_SIMDJSON
static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

namespace {

// The fast parser refuses documents nested deeper than this, a little short
// of the module's own limit, so that the exact decoder settles the border.
constexpr std::size_t kFastParserDepth = kMaxJsonDepth - 10;

// A thread keeps its parser's buffers for documents up to this size (a store
// catalogue is about 2 MB); after a larger one they are given back.
constexpr std::size_t kKeptCapacity = 8u << 20;

struct ThreadParser {
  simdjson::dom::parser parser;
  bool busy = false;
};

ThreadParser& thread_parser() {
  thread_local ThreadParser parser;
  return parser;
}

void limit_depth(simdjson::dom::parser& parser) {
  if (parser.max_depth() == kFastParserDepth) return;
  // Without the buffers the parser fails, and the exact decoder takes over.
  const auto failed = parser.allocate(std::max<std::size_t>(parser.capacity(), 4096), kFastParserDepth);
  (void)failed;
}

}  // namespace

ParserLease::ParserLease() {
  ThreadParser& mine = thread_parser();
  shared_ = !mine.busy;
  if (shared_) {
    mine.busy = true;
    parser_ = &mine.parser;
  } else {
    parser_ = new simdjson::dom::parser;
  }
  limit_depth(*parser_);
}

ParserLease::~ParserLease() {
  if (!shared_) {
    delete parser_;
    return;
  }
  ThreadParser& mine = thread_parser();
  if (mine.parser.capacity() > kKeptCapacity) mine.parser = simdjson::dom::parser{};
  mine.busy = false;
}
#endif

std::string decode_error_message(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const auto line = std::count(before.begin(), before.end(), '\n') + 1;
  const std::size_t last_nl = before.rfind('\n');
  const std::size_t column = last_nl == std::string_view::npos ? offset + 1 : offset - last_nl;
  std::string message = "invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) +
                        " (char " + std::to_string(offset) + ")";
  // Python's decoder refuses a leading byte order mark; say so, it is the
  // one cause an operator cannot see in an editor.
  if (offset == 0 && text.starts_with("\xEF\xBB\xBF")) message += ": byte order mark";
  return message;
}

void dedupe_members(Json::object_t& object) {
  auto& members = static_cast<Json::object_t::Container&>(object);
  const std::size_t n = members.size();
  if (n < 2) return;
  bool repeated = false;
  if (n <= 16) {
    for (std::size_t i = 1; i < n && !repeated; ++i)
      for (std::size_t j = 0; j < i && !repeated; ++j) repeated = members[i].first == members[j].first;
  } else {
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (const auto& member : members)
      if (!seen.insert(member.first).second) {
        repeated = true;
        break;
      }
  }
  if (!repeated) return;
  // First place, last value.
  Json::object_t::Container kept;
  kept.reserve(n);
  std::unordered_map<std::string_view, std::size_t> place;
  for (auto& member : members) {
    auto [at, fresh] = place.try_emplace(member.first, kept.size());
    if (fresh) {
      kept.emplace_back(member.first, std::move(member.second));
    } else {
      kept[at->second].second = std::move(member.second);
    }
  }
  place.clear();
  members = std::move(kept);
}

}  // namespace vardo::json_detail
