// MqttPublisher against a real mosquitto broker, with a RoundBoard filled by
// the test and a fake UnitCommands; the broker's own clients (mosquitto_pub,
// mosquitto_sub) stand on the other side.
#include "runner/outputs/mqtt/mqtt_publisher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "runner/device/signal_layout.h"

using namespace vedahost;

namespace {

// A round's document as the unit's session puts it on the board: the export
// parsed, each real at its signal's precision.
std::shared_ptr<const Json::Value> BoardDocument(const std::string& text) {
  auto document = std::make_shared<Json::Value>();
  EXPECT_TRUE(Json::Reader().parse(text, *document)) << text;
  RoundToShownPrecision(*document);
  return document;
}

using namespace std::chrono_literals;

int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  close(s);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A child process whose standard output the test reads line by line.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line, or empty after `timeout` or at the end of the output.
  std::string ReadLine(std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (buffer_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[65536];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const auto nl = buffer_.find('\n');
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return line;
  }
  // Lines until one starts with `prefix`; that one, or empty.
  std::string ReadUntil(const std::string& prefix) {
    for (std::string line = ReadLine(); !line.empty(); line = ReadLine()) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return {};
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

class FakeCommands : public UnitCommands {
 public:
  // Input "3501,999" ends with status 3; anything else is acknowledged.
  // Completion comes from another thread, as from a port thread.
  std::string Submit(std::uint32_t data_id, vedahost::device::UnitCommand command,
                     std::function<void(const ControlOutcome&)> done) override {
    const int code = command.Code();
    const std::string& input = command.Text();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      submitted_.push_back(std::to_string(data_id) + " " + std::to_string(code) + " " + input);
    }
    ControlOutcome outcome;
    outcome.code = code;
    outcome.result = 0;
    outcome.status = input == "3501,999" ? 3 : 1;
    if (outcome.status == 3) outcome.reason = "unit exception 3";
    std::lock_guard<std::mutex> lock(mutex_);  // the publisher's thread adds, the test's joins
    threads_.emplace_back([done, outcome] { done(outcome); });
    return {};
  }
  std::vector<std::string> Submitted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return submitted_;
  }
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> submitted_;
  std::vector<std::thread> threads_;
};

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vedahost-publisher-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    port_ = FreePort();
    std::ofstream(folder_ + "/m.conf") << "listener " << port_ << " 127.0.0.1\n"
                                       << "allow_anonymous true\npersistence true\n"
                                       << "persistence_location " << folder_ << "/\n"
                                       << (geteuid() == 0 ? "user root\n" : "");
    UnitView unit;
    unit.data_id = 1;
    unit.name = "crac-1";
    board_.Register(unit);
    board_.WantDocuments();
    config_.url = "mqtt://127.0.0.1:" + std::to_string(port_);
    config_.site = "plant";
    config_.commands = true;
    std::string warning;
    ASSERT_EQ(ResolveMqttConfig(config_, warning), "");
  }
  void TearDown() override {
    // Commands end before the publisher goes, as the port threads do in vedahost.
    commands_.Join();
    publisher_.reset();
    broker_.reset();
    std::filesystem::remove_all(folder_);
  }

  void StartBroker() {
    broker_ =
        std::make_unique<Child>(std::vector<std::string>{"mosquitto", "-c", folder_ + "/m.conf"});
    for (int i = 0; i < 200 && !Accepts(port_); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(Accepts(port_));
  }
  void StartPublisher() {
    MqttInputs inputs;
    inputs.board = &board_;
    inputs.commands = &commands_;
    publisher_ =
        std::make_unique<MqttPublisher>(config_, inputs, folder_ + "/history.sqlite", log_);
    ASSERT_EQ(publisher_->Start(), "");
  }
  std::unique_ptr<Child> Subscribe(const std::string& topic) {
    // Subscribed once the retained process status shows.
    auto sub = std::make_unique<Child>(
        std::vector<std::string>{"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_),
                                 "-q", "1", "-v", "-t", "vedadud/plant/status", "-t", topic});
    EXPECT_EQ(sub->ReadUntil("vedadud/plant/status"), "vedadud/plant/status online");
    return sub;
  }
  void Send(const std::string& topic, const std::string& payload, bool retain = false) {
    std::vector<std::string> args{
        "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-q", "1", "-t",
        topic,           "-m", payload};
    if (retain) args.push_back("-r");
    Child pub(args);
    pub.ReadLine(10s);  // until it exits
  }
  static Json::Value Payload(const std::string& line) {
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(line.substr(line.find(' ') + 1), value)) << line;
    return value;
  }

  std::string folder_;
  int port_ = 0;
  RoundBoard board_;
  MqttConfig config_;
  FakeCommands commands_;
  std::ostringstream log_;
  std::unique_ptr<Child> broker_;
  std::unique_ptr<MqttPublisher> publisher_;
};

TEST_F(PublisherTest, CommandsOnSetAreAnsweredOnResult) {
  StartBroker();
  StartPublisher();
  auto sub = Subscribe("vedadud/plant/crac-1/result");
  const std::string set = "vedadud/plant/crac-1/set";
  const struct {
    std::string payload;
    Json::Value expected;  // the result's fields
  } kCases[] = {
      {R"({"code":310,"input":{"signal_id":"150800310010","SetValue":26.5},"id":7})",
       Payload(R"(x {"control":310,"result":0,"status":1,"unit":1,"id":7})")},
      {"206 3501,999",
       Payload(R"(x {"control":206,"result":0,"status":3,"unit":1,"reason":"unit exception 3"})")},
      {R"({"code":999,"input":"1"})", Payload(R"(x {"control":999,"result":-1,"status":3,"unit":1,
                     "reason":"unknown command code; the unit's commands are 206, 210, 310 and 320"})")},
      {R"({"input":"1"})", Payload(R"(x {"control":0,"result":-1,"status":3,"unit":1,
                     "reason":"the command has no whole-number \"code\""})")},
  };
  for (const auto& c : kCases) {
    Send(set, c.payload);
    const std::string line = sub->ReadUntil("vedadud/plant/crac-1/result ");
    ASSERT_FALSE(line.empty()) << c.payload << "\n" << log_.str();
    EXPECT_EQ(Payload(line), c.expected) << c.payload;
  }
  // What reached the unit: the commands the unit takes, inputs as --control
  // takes them; an unknown code is refused where it was given.
  EXPECT_EQ(commands_.Submitted(),
            (std::vector<std::string>{"1 310 {\"SetValue\":26.5,\"signal_id\":\"150800310010\"}",
                                      "1 206 3501,999"}));
}

TEST_F(PublisherTest, ARetainedCommandIsNotTaken) {
  StartBroker();
  // Left on the broker before the publisher subscribes: it would run again
  // at every reconnect.
  Send("vedadud/plant/crac-1/set", "206 3510,0", true);
  // The result's subscriber is in place before the publisher starts.
  Send("test/ready", "1", true);
  auto sub = std::make_unique<Child>(std::vector<std::string>{
      "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-q", "1", "-v", "-t",
      "test/ready", "-t", "vedadud/plant/crac-1/result"});
  ASSERT_EQ(sub->ReadUntil("test/ready"), "test/ready 1");
  StartPublisher();
  const std::string line = sub->ReadUntil("vedadud/plant/crac-1/result ");
  ASSERT_FALSE(line.empty()) << log_.str();
  EXPECT_EQ(Payload(line)["status"].asInt(), 3);
  EXPECT_NE(Payload(line)["reason"].asString().find("retained"), std::string::npos);
  EXPECT_TRUE(commands_.Submitted().empty());
}

TEST_F(PublisherTest, ChangesGoBetweenFullDocumentsNumberedOnFromThem) {
  config_.document_interval = 3600;
  config_.changes_interval = 0;
  StartBroker();
  StartPublisher();
  auto sub = Subscribe("vedadud/plant/crac-1/+");
  // Rounds as the device exports them: \u escapes, a tenths value (回风平均
  //温度) read as a float, drifting by a tenth and then within its tenth, one
  // member appearing and one going away.
  const std::string rounds[] = {
      R"({"\u56de\u98ce\u5e73\u5747\u6e29\u5ea6":23.399999618530273,"mode":"on","gone":1})",
      R"({"\u56de\u98ce\u5e73\u5747\u6e29\u5ea6":23.5,"mode":"on","gone":1})",
      R"({"\u56de\u98ce\u5e73\u5747\u6e29\u5ea6":23.500000953674316,"mode":"on","new":[1,2]})",
  };
  std::vector<std::string> lines;
  for (int round = 0; round < 3; ++round) {
    board_.PublishCompleted(1, BoardDocument(rounds[round]), 2000 + round, 0.1);
    for (std::string line = sub->ReadLine(5s); !line.empty(); line = sub->ReadLine(5s)) {
      if (line.find("/document ") != std::string::npos ||
          line.find("/changes ") != std::string::npos) {
        lines.push_back(line);
        break;
      }
    }
  }
  ASSERT_EQ(lines.size(), 3u) << log_.str();
  EXPECT_EQ(lines[0].rfind("vedadud/plant/crac-1/document ", 0), 0u) << lines[0];
  EXPECT_EQ(Payload(lines[0])["seq"].asUInt64(), 1u);
  // At the signal's precision: one decimal, in the full document and the changes alike.
  EXPECT_NE(lines[0].find(R"("document":{"gone":1,"mode":"on","回风平均温度":23.4})"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1],
            "vedadud/plant/crac-1/changes "
            R"({"data_id":1,"completed_at":2001,"seq":2,"set":[[["回风平均温度"],23.5]]})");
  EXPECT_EQ(lines[2],
            "vedadud/plant/crac-1/changes "
            R"({"data_id":1,"completed_at":2002,"seq":3,"set":[[["new"],[1,2]]],)"
            R"("removed":[["gone"]]})");
}

TEST_F(PublisherTest, AFullOutboxDropsOldDocumentsKeepsEventsAndSaysHowMany) {
  config_.outbox_mb = 0.00001;  // 10 bytes: no document fits
  config_.document_interval = 0;
  // A subscriber with a session the broker keeps across its restart, so that
  // it gets what is published while it is not connected.
  StartBroker();
  const std::vector<std::string> sub_args{"mosquitto_sub",
                                          "-h",
                                          "127.0.0.1",
                                          "-p",
                                          std::to_string(port_),
                                          "-q",
                                          "1",
                                          "-v",
                                          "-c",
                                          "-i",
                                          "test-sub",
                                          "-t",
                                          "vedadud/plant/crac-1/alarms",
                                          "-t",
                                          "test/ready"};
  {
    Child sub(sub_args);
    Send("test/ready", "1", true);
    ASSERT_EQ(sub.ReadUntil("test/ready"), "test/ready 1");
  }
  broker_.reset();

  StartPublisher();  // the broker is away
  const std::string text = R"({"\u56de\u98ce\u5e73\u5747\u6e29\u5ea6":23.4})";
  for (int round = 1; round <= 3; ++round) {
    board_.PublishCompleted(1, BoardDocument(text), 1000 + round, 0.1);
    std::this_thread::sleep_for(300ms);  // one document per round
  }
  MqttAlarm raised;
  raised.data_id = 1;
  raised.alarm_id = "05024";
  raised.name = "电源缺相告警";
  raised.active = true;
  raised.at = 1004;
  publisher_->OnAlarmEvent(raised);
  MqttAlarm cleared = raised;
  cleared.active = false;
  cleared.at = 1005;
  publisher_->OnAlarmEvent(cleared);
  std::this_thread::sleep_for(300ms);
  StartBroker();
  auto sub = std::make_unique<Child>(sub_args);
  const std::string first = sub->ReadUntil("vedadud/plant/crac-1/alarms ");
  const std::string second = sub->ReadUntil("vedadud/plant/crac-1/alarms ");
  ASSERT_FALSE(second.empty()) << log_.str();
  EXPECT_EQ(Payload(first)["event"].asString(), "raised");
  EXPECT_EQ(Payload(second)["event"].asString(), "cleared");
  publisher_->Stop();
  const std::string log = log_.str();
  EXPECT_NE(log.find("dropping the oldest documents"), std::string::npos) << log;
  // "… is back; sending 2 queued messages (N older documents dropped)": one
  // document per round unless the publisher's thread saw two rounds as one.
  const auto at = log.find(" older document");
  ASSERT_NE(at, std::string::npos) << log;
  const auto open = log.rfind('(', at);
  const int dropped = std::stoi(log.substr(open + 1, at - open - 1));
  EXPECT_GE(dropped, 1);
  EXPECT_LE(dropped, 3);
  EXPECT_NE(log.find("sending 2 queued messages"), std::string::npos) << log;
}

}  // namespace
