// Documents in the module's file form without making values: redump, which
// writes a text in that form, and DocumentText, which takes one to a file.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/json.hpp"
#include "codec/json_decode.hpp"
#include "codec/json_exact.hpp"
#include "codec/json_form.hpp"
#include "codec/json_text.hpp"

namespace vardo {
namespace {

// Beyond this size a document is written in one streaming pass with no parse
// tree: slower than the fast parser, but the text and its written form are
// all that is ever in memory.
constexpr std::size_t kStreamedDocument = 4u << 20;

#if VARDO_HAVE_SIMDJSON
// A parsed document told to the writer. An object with a repeated key is
// written as its value is: each key at its first place with its last value.
class DocumentWalk {
 public:
  explicit DocumentWalk(std::string& out) : writer_(out) {}

  void write(simdjson::dom::element element) {
    using Type = simdjson::dom::element_type;
    switch (element.type()) {
      case Type::ARRAY: {
        // Held here: value_unsafe() refers into the result it is called on.
        const simdjson::dom::array items = element.get_array().value_unsafe();
        writer_.begin_array();
        for (simdjson::dom::element item : items) write(item);
        writer_.end_array();
        return;
      }
      case Type::OBJECT: write_object(element.get_object().value_unsafe()); return;
      case Type::INT64: writer_.integer(element.get_int64().value_unsafe()); return;
      case Type::UINT64: writer_.integer(element.get_uint64().value_unsafe()); return;
      case Type::DOUBLE: writer_.real(element.get_double().value_unsafe()); return;
      case Type::STRING: writer_.string(element.get_string().value_unsafe()); return;
      case Type::BOOL: writer_.boolean(element.get_bool().value_unsafe()); return;
      case Type::NULL_VALUE: writer_.null(); return;
    }
  }

 private:
  void write_object(simdjson::dom::object members) {
    writer_.begin_object();
    if (members.size() > 1 && has_repeated_key(members)) {
      std::vector<std::pair<std::string_view, simdjson::dom::element>> all;
      for (simdjson::dom::key_value_pair member : members) all.emplace_back(member.key, member.value);
      for (const auto& [key, value] : json_detail::first_place_last_value(all)) member(key, value);
    } else {
      for (simdjson::dom::key_value_pair m : members) member(m.key, m.value);
    }
    writer_.end_object();
  }

  void member(std::string_view key, simdjson::dom::element value) {
    writer_.key(key);
    write(value);
  }

  bool has_repeated_key(simdjson::dom::object members) {
    keys_.clear();
    for (simdjson::dom::key_value_pair member : members) keys_.push_back(member.key);
    return json_detail::repeats_any(keys_);
  }

  json_detail::FormWriter writer_;
  std::vector<std::string_view> keys_;
};
#endif

// A document not in the file form, written in it. The text is given up as
// soon as what is left to do no longer reads it, so that it and the written
// form are never both whole in memory beside a parse tree.
std::string written_again(std::string& text, std::string_view document, std::size_t capacity) {
#if VARDO_HAVE_SIMDJSON
  if (document.size() <= kStreamedDocument) {
    json_detail::ParserLease lease;
    simdjson::dom::element root;
    if (lease.parse(document, capacity, root) == simdjson::SUCCESS) {
      // The parsed document holds its own copy of every string.
      std::string().swap(text);
      std::string out;
      DocumentWalk(out).write(root);
      return out;
    }
  }
#else
  (void)capacity;
#endif
  // What the fast parser does not take (a large document, integers beyond 64
  // bits, a text to refuse with the place of its error) is streamed by the
  // exact decoder. Room for the written form (escapes make text longer);
  // only what is written takes memory.
  std::string out;
  out.reserve(2 * document.size() + kJsonPadding);
  json_detail::TextSink sink(out);
  try {
    json_detail::transcode_exact(document, sink);
    std::string().swap(text);
    return out;
  } catch (const json_detail::TextSink::RepeatedKey&) {
    // Settled only once the object is whole: through its value.
    std::string().swap(out);
    return dumps(json_detail::loads_exact(document));
  }
}

}  // namespace

std::string redump(std::string&& text, std::size_t skip, std::size_t size, bool* truth) {
  size = std::min(size, text.size() - std::min(skip, text.size()));
  const std::string_view document(text.data() + skip, size);
  // A file the module wrote is in its form already: checked in one pass over
  // its bytes (no values, no buffers the size of the text), it is its own
  // written form, and no second copy is made.
  const bool as_it_is = skip == 0 && size == text.size() && json_detail::file_form_truth(document).has_value();
  std::string out = as_it_is ? std::move(text) : written_again(text, document, text.capacity() - skip);
  if (truth != nullptr) *truth = json_detail::truth_of_form(out);
  return out;
}

DocumentText::DocumentText(std::string&& text, std::size_t skip, std::size_t size) {
  size = std::min(size, text.size() - std::min(skip, text.size()));
  large_ = size > kStreamedDocument;
  if (!large_) {
    text_ = redump(std::move(text), skip, size, &truth_);
    size_ = text_.size();
    return;
  }
  text_ = std::move(text);
  skip_ = skip;
  size_ = size;
  const std::string_view doc = document();
  if (const auto in_form = json_detail::file_form_truth(doc)) {
    truth_ = *in_form;
    in_file_form_ = true;
    return;
  }
  // One pass decodes the whole document, finds its truth, and tells whether
  // it is in the file form already; a repeated key needs the values.
  std::string window;
  json_detail::TextSink survey(window, doc);
  try {
    json_detail::transcode_exact(doc, survey);
    truth_ = survey.truth();
    in_file_form_ = survey.matched_all();
  } catch (const json_detail::TextSink::RepeatedKey&) {
    repeated_keys_ = true;
    truth_ = truthy(json_detail::loads_exact(doc));
  }
}

void DocumentText::write(const Emit& emit) const {
  const std::string_view doc = document();
  if (!large_ || in_file_form_) {
    emit(doc);
  } else if (repeated_keys_) {
    emit(dumps(json_detail::loads_exact(doc)));
  } else {
    // Decoded once already: this pass cannot fail.
    std::string window;
    json_detail::TextSink sink(window, emit);
    json_detail::transcode_exact(doc, sink);
    sink.finish();
  }
}

}  // namespace vardo
