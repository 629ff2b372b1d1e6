// The web server's front: where a request ends (RequestFraming), and over
// real loopback sockets the fixed time to receive a request, the caps on
// connections and the early refusal of a body too large.
#include "runner/outputs/web/http_front.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "runner/outputs/web/request_framing.h"
#include "tests/support/raw_http.h"

using namespace vedahost;

namespace {

using namespace std::chrono_literals;
using State = RequestFraming::State;

struct FramingCase {
  const char* what;
  std::vector<std::string> pieces;  // as they arrive
  State state;
  int status;               // when refused
  std::size_t request_end;  // when complete: the request's length
};

TEST(RequestFramingTest, FindsTheEndOfARequestAndRefusesWhatIsTooLarge) {
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string bare = "GET / HTTP/1.1\nHost: a\n\n";
  const std::string post = "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked_head = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunked = chunked_head + "5;name=v\r\nhello\r\n3\r\nabc\r\n0\r\nT: 1\r\n\r\n";
  const std::string kb(1024, 'k');
  std::vector<std::string> drip;
  for (char c : get) drip.emplace_back(1, c);
  std::vector<std::string> chunks{chunked_head};
  for (int i = 0; i < 17; ++i) chunks.push_back("400\r\n" + kb + "\r\n");
  chunks.push_back("0\r\n\r\n");
  const FramingCase cases[] = {
      {"a GET", {get}, State::kComplete, 0, get.size()},
      {"a GET byte by byte", drip, State::kComplete, 0, get.size()},
      {"a GET with bare line feeds", {bare}, State::kComplete, 0, bare.size()},
      {"a GET and a pipelined one", {get + get}, State::kComplete, 0, get.size()},
      {"half a head", {get.substr(0, 20)}, State::kNeedMore, 0, 0},
      {"a body by length", {post}, State::kComplete, 0, post.size()},
      {"a body short of its length", {post.substr(0, post.size() - 1)}, State::kNeedMore, 0, 0},
      {"a chunked body", {chunked}, State::kComplete, 0, chunked.size()},
      {"a chunked body in two pieces",
       {chunked.substr(0, 60), chunked.substr(60)},
       State::kComplete,
       0,
       chunked.size()},
      {"17 KB in 1 KB chunks", chunks, State::kRefused, 413, 0},
      {"one chunk of 64 KB announced", {chunked_head + "10000\r\n"}, State::kRefused, 413, 0},
      {"a chunk size of 2^64", {chunked_head + "10000000000000000\r\n"}, State::kRefused, 413, 0},
      {"a chunk size in decimal with a sign", {chunked_head + "-5\r\n"}, State::kRefused, 400, 0},
      {"a chunk without its CR LF", {chunked_head + "1\r\naXY"}, State::kRefused, 400, 0},
      {"an endless chunk size line",
       {chunked_head + std::string(2000, '0')},
       State::kRefused,
       400,
       0},
      {"Content-Length over 16 KB",
       {"POST / HTTP/1.1\r\nContent-Length: 16385\r\n\r\n"},
       State::kRefused,
       413,
       0},
      {"Content-Length twice, differing",
       {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
       State::kRefused,
       400,
       0},
      {"Content-Length with a sign",
       {"POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\na"},
       State::kRefused,
       400,
       0},
      {"a head without an end over 16 KB",
       {"GET / HTTP/1.1\r\nX: " + std::string(17000, 'a')},
       State::kRefused,
       431,
       0},
      {"a folded header", {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n"}, State::kRefused, 400, 0},
      {"a NUL in the head",
       {std::string("GET / HTTP/1.1\r\nX: \0\r\n\r\n", 24)},
       State::kRefused,
       400,
       0},
  };
  for (const FramingCase& c : cases) {
    RequestFraming framing;
    State state = State::kNeedMore;
    for (const std::string& piece : c.pieces) state = framing.Add(piece);
    EXPECT_EQ(state, c.state) << c.what;
    if (c.state == State::kRefused) {
      EXPECT_EQ(framing.refusal_status(), c.status) << c.what;
    }
    if (c.state == State::kComplete) {
      EXPECT_EQ(framing.request().size(), c.request_end) << c.what;
    }
  }
}

TEST(RequestFramingTest, AChunkedBodyIsRefusedAsSoonAsItPassesTheLimit) {
  RequestFraming framing;
  ASSERT_EQ(framing.Add("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"), State::kNeedMore);
  const std::string chunk = "400\r\n" + std::string(1024, 'x') + "\r\n";
  int taken = 0;
  while (framing.Add(chunk) == State::kNeedMore && taken < 100000) ++taken;
  EXPECT_EQ(framing.state(), State::kRefused);
  EXPECT_EQ(taken, 16);  // 16 chunks of 1 KB fill the 16 KB limit; the 17th passes it
  EXPECT_TRUE(framing.request().empty());
}

class HttpFrontTest : public ::testing::Test {
 protected:
  void Start(FrontLimits limits, std::size_t body_size = 2) {
    front_ = std::make_unique<HttpFront>(
        limits,
        [this, body_size](const ReceivedRequest& request) {
          ++answered_;
          const std::lock_guard<std::mutex> lock(mutex_);  // answers run on the workers
          last_from_ = request.remote_ip;
          return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_size) +
                 "\r\nConnection: close\r\n\r\n" + std::string(body_size, 'o');
        },
        [](const std::string&) {});
    ASSERT_EQ(front_->Listen("127.0.0.1", 0), "");
    front_->Start();
  }
  void TearDown() override {
    for (int fd : held_) close(fd);
    if (front_) front_->Stop();
  }
  int Hold(const char* from) {
    const int fd = raw_http::Connect(front_->Port(), from);
    if (fd >= 0) held_.push_back(fd);
    return fd;
  }
  int Get(const char* from = "127.0.0.1") {
    return raw_http::Parse(raw_http::Exchange(front_->Port(), "GET / HTTP/1.1\r\n\r\n", from))
        .status;
  }

  std::unique_ptr<HttpFront> front_;
  std::atomic<int> answered_{0};
  std::mutex mutex_;
  std::string last_from_;
  std::vector<int> held_;
};

TEST_F(HttpFrontTest, ARequestMustArriveWholeWithinTheReceiveTimeWhateverItsPace) {
  FrontLimits limits;
  limits.receive_time = 1s;
  Start(limits);
  const int fd = Hold("127.0.0.2");
  ASSERT_GE(fd, 0);
  // One byte every 200 ms: each byte would renew a timeout kept per read.
  const std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
  const auto start = std::chrono::steady_clock::now();
  std::string answer;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (!raw_http::SendAll(fd, head.substr(i, 1))) break;
    answer += raw_http::ReadToEnd(fd, 200ms);
    if (!answer.empty()) break;
    // Meanwhile another client is answered at once.
    if (i == 2) {
      EXPECT_EQ(Get(), 200);
    }
  }
  const auto cut_after = std::chrono::steady_clock::now() - start;
  answer += raw_http::ReadToEnd(fd, 1s);
  EXPECT_EQ(raw_http::Parse(answer).status, 408) << answer;
  EXPECT_NE(answer.find("{\"error\":"), std::string::npos);
  EXPECT_GE(cut_after, 900ms);
  EXPECT_LT(cut_after, 3s);
  EXPECT_EQ(answered_, 1);
}

TEST_F(HttpFrontTest, ConnectionsAreCappedPerAddressAndInAll) {
  FrontLimits limits;
  limits.max_per_address = 3;
  limits.max_connections = 6;
  Start(limits);
  for (int i = 0; i < 3; ++i) ASSERT_GE(Hold("127.0.0.2"), 0);
  // The fourth from that address is refused; other addresses are served.
  EXPECT_EQ(Get("127.0.0.2"), 429);
  EXPECT_EQ(Get("127.0.0.1"), 200);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(last_from_, "127.0.0.1");
  }

  // At the cap in all, a new connection takes the place of the one that has
  // waited longest for its request.
  for (int i = 0; i < 3; ++i) ASSERT_GE(Hold("127.0.0.3"), 0);
  std::this_thread::sleep_for(100ms);  // all six accepted
  EXPECT_EQ(Get("127.0.0.4"), 200);
  const std::string evicted = raw_http::ReadToEnd(held_[0], 2s);
  EXPECT_EQ(raw_http::Parse(evicted).status, 503) << evicted;
  EXPECT_EQ(answered_, 2);
}

TEST_F(HttpFrontTest, ABodyTooLargeIsRefusedBeforeItIsReadWhole) {
  Start(FrontLimits{});
  const int fd = Hold("127.0.0.1");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(raw_http::SendAll(fd, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Up to 64 MB in 1 KB chunks, each within the limit; the server counts
  // them, refuses past 16 KB and stops reading after a moment of draining.
  const std::string chunk = "400\r\n" + std::string(0x400, 'x') + "\r\n";
  std::size_t sent = 0;
  while (sent < 64u * 1024 * 1024) {
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (!raw_http::SendAll(fd, chunk)) break;
    sent += chunk.size();
  }
  EXPECT_LT(sent, 32u * 1024 * 1024);
  EXPECT_EQ(answered_, 0);
}

TEST_F(HttpFrontTest, AnswersNotTakenByTheirClientsAreBoundedInAll) {
  // Two answers of 64 MB do not fit in 80 MB, even with 36 MB of one in the
  // sockets' buffers (Linux's largest by default).
  FrontLimits limits;
  limits.max_unsent_bytes = 80u << 20;
  const std::size_t body = 64u << 20;
  Start(limits, body);
  const std::string get = "GET / HTTP/1.1\r\n\r\n";
  // The first client asks and does not read; the second's answer passes the
  // bound, so the first is dropped.
  const int first = Hold("127.0.0.2");
  ASSERT_TRUE(raw_http::SendAll(first, get));
  std::this_thread::sleep_for(300ms);
  const int second = Hold("127.0.0.3");
  ASSERT_TRUE(raw_http::SendAll(second, get));
  EXPECT_GT(raw_http::ReadToEnd(second, 20s).size(), body);
  EXPECT_LT(raw_http::ReadToEnd(first, 20s).size(), body);
  EXPECT_EQ(answered_, 2);
}

}  // namespace
