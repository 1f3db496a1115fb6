// The `hostile` fault mode: a cloud whose texts try to drive the terminal
// that shows them and echo the access key it was sent.
#pragma once

#include <string>
#include <string_view>

#include "codec/json.hpp"
#include "sandbox/form.hpp"

namespace vardo::sandbox {

// `answer` with every text in it laced with terminal escape sequences (a
// window title, a screen clear, a carriage return and a forged line, C1 and
// bidirectional controls) and with the access key the request carried, as
// it stands and in the escapes peers echo it in. Texts the client sends back
// (identifiers, plugin names stay comparable) are laced the same way every
// time, so a purchase still goes through.
Json hostile_answer(const Json& answer, const Fields& request);

// The body of a hostile answer to `path` (below /api/): the laced answer as
// JSON, but the home site's (Pluginother/...) as a page that is not JSON,
// which the module quotes whole in its error.
std::string hostile_body(std::string_view path, const Json& answer, const Fields& request);

}  // namespace vardo::sandbox
