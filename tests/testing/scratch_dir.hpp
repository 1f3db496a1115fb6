// A test's own folder: private, fresh, removed with everything in it at the
// end (the program's temporary folders, under a prefix of the tests').
#pragma once

#include <string_view>

#include "hosts/common/temp_dir.hpp"

namespace vardo::testing {

class ScratchDir : public native::TempDir {
 public:
  explicit ScratchDir(std::string_view prefix = "vardo-test-") : native::TempDir(prefix) {}
};

}  // namespace vardo::testing
