// The exact decoder: the reference for what the module accepts. It keeps
// integers of every size and names the place of an error; the fast road
// (json_decode.hpp) hands it every text it does not take itself. Internal to
// the codec.
#pragma once

#include <string_view>

#include "codec/json.hpp"

namespace vardo::json_detail {

class TextSink;

// The exact decoder making values. Throws JsonDecodeError.
Json loads_exact(std::string_view text);

// The exact decoder writing the file form into `sink` as it reads. Throws
// JsonDecodeError, and the sink's RepeatedKey.
void transcode_exact(std::string_view text, TextSink& sink);

}  // namespace vardo::json_detail
