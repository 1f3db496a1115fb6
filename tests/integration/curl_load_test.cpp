// A libcurl that could not be loaded once (every file descriptor taken at the
// first cloud request) is loaded by a later request, in the same process,
// once descriptors are free again: the failure is not kept.
#include <gtest/gtest.h>

#include "command_runner.hpp"

namespace vardo::testing {
namespace {

class CurlLoad : public CloudTest {};

TEST_F(CurlLoad, FailedLoadIsTriedAgainByTheNextRequest) {
  int status = -1;
  const std::string out = run_process(std::string(kCleanEnv) + "VARDO_CLOUD='" + cloud().api_root() +
                                          "' VARDO_CA_FILE='" + cloud().ca_file() + "' " + CURL_LOAD_CHILD + " 2>&1",
                                      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("first: cannot load libcurl"), std::string::npos) << out;
  EXPECT_NE(out.find("Too many open files"), std::string::npos) << out;
  EXPECT_NE(out.find("then: 4 of 4 answered"), std::string::npos) << out;
  EXPECT_EQ(out.find("runtime error"), std::string::npos) << "a sanitizer's finding: " << out;
  // Only the later posts reached the cloud, over HTTPS.
  EXPECT_EQ(cloud().requests().size(), 4U) << out;
}

}  // namespace
}  // namespace vardo::testing
