// The --tcp address forms vedasim accepts.
#include <gtest/gtest.h>

#include "sim/sim_options.h"

namespace vedasim {
namespace {

TEST(Options, TcpEndpoints) {
  // An IPv6 host without brackets is refused, since in "::1:502" nothing tells the last group of
  // the address from the port. Port 65535 is the highest accepted.
  const struct {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  } cases[] = {
      {"127.0.0.1:1502", "127.0.0.1", 1502},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"localhost:65535", "localhost", 65535},
      {"[::1]:502", "::1", 502},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {":502", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:50x", nullptr, 0},
      {"::1:502", nullptr, 0},
      {"[]:502", nullptr, 0},
      {"[::1:502", nullptr, 0},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto endpoint = ParseEndpoint(c.text, why);
    if (c.host == nullptr) {
      EXPECT_FALSE(endpoint.has_value()) << c.text;
      // A refusal has to quote the text as typed, so the user can see which argument was wrong.
      EXPECT_NE(why.find(c.text), std::string::npos) << why;
    } else {
      // ASSERT stops the test here, because the next lines dereference the optional.
      ASSERT_TRUE(endpoint.has_value()) << c.text << ": " << why;
      EXPECT_EQ(endpoint->host, c.host);
      EXPECT_EQ(endpoint->port, c.port);
    }
  }
}

// The unit ids --gateway answers.
TEST(Options, GatewayUnitIds) {
  // An empty list can stand for refusal because an accepted text names at least one id. Ranges are
  // expanded before repeats are judged: "1-3,2" gives 1, 2, 3 and then 2 again, so it is refused.
  const struct {
    const char* text;
    std::vector<int> ids;  // empty: refused
  } cases[] = {
      {"1-8", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"1,3,5", {1, 3, 5}},
      {"1-3,9", {1, 2, 3, 9}},
      {"247", {247}},
      {"0", {}},
      {"248", {}},
      {"3-1", {}},
      {"1,1", {}},
      {"1-3,2", {}},
      {"", {}},
      {"1,", {}},
      {"a-b", {}},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto ids = ParseUnitIds(c.text, why);
    if (c.ids.empty()) {
      EXPECT_FALSE(ids) << c.text;
      EXPECT_NE(why.find(c.text), std::string::npos) << why;
    } else {
      ASSERT_TRUE(ids) << c.text << ": " << why;
      EXPECT_EQ(*ids, c.ids) << c.text;
    }
  }
}

}  // namespace
}  // namespace vedasim
