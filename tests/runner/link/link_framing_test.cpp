// The link's framings, handed bytes as a stream delivers them, and the link
// itself over a real loopback socket with a framing of either kind: frames
// split across reads, wrong CRCs, foreign transaction ids before ours, bytes
// after an RTU reply, and a stop that ends a wait long before its timeout.
// The frames are the worked examples of the Modbus serial line and TCP
// documents, their CRCs checked against pymodbus.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "runner/base/stopper.h"
#include "runner/link/mbap_framing.h"
#include "runner/link/modbus_link.h"
#include "runner/link/rtu_framing.h"
#include "runner/link/tcp_socket.h"

using namespace vedahost;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = Framing::Scan::Kind;

// Unit 0x11 reads holding registers 108-110: the request and its answer.
const Bytes kRtuRequest{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87};
const Bytes kRtuAnswer{0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40, 0x49, 0xAD};

Framing::Scan LookAt(const Framing& framing, const Bytes& bytes, std::size_t size) {
  return framing.Look(bytes.data(), size);
}

TEST(RtuFraming, EncodesUnitPduAndCrcLowByteFirst) {
  RtuFraming framing(9600, 10);
  EXPECT_EQ(framing.Encode(0x11, {0x03, 0x00, 0x6B, 0x00, 0x03}), kRtuRequest);
  EXPECT_EQ(ModbusCrc16(kRtuAnswer.data(), kRtuAnswer.size() - 2), 0xAD49);
}

TEST(RtuFraming, WaitsForTheWholeFrameHoweverItIsSplit) {
  RtuFraming framing(9600, 10);
  framing.Encode(0x11, {0x03, 0x00, 0x6B, 0x00, 0x03});
  for (std::size_t size = 0; size < kRtuAnswer.size(); ++size) {
    EXPECT_EQ(LookAt(framing, kRtuAnswer, size).kind, Kind::kNeedMore) << size << " bytes";
  }
  const Framing::Scan scan = LookAt(framing, kRtuAnswer, kRtuAnswer.size());
  ASSERT_EQ(scan.kind, Kind::kReply);
  EXPECT_EQ(scan.length, kRtuAnswer.size());
  EXPECT_EQ(Bytes(kRtuAnswer.begin() + static_cast<long>(scan.pdu_offset),
                  kRtuAnswer.begin() + static_cast<long>(scan.pdu_offset + scan.pdu_length)),
            Bytes(kRtuAnswer.begin() + 1, kRtuAnswer.end() - 2));
}

TEST(RtuFraming, RefusesWhatIsNotTheUnitsFrame) {
  struct Case {
    const char* what;
    Bytes frame;
    Kind kind;
    std::string why;
    std::size_t pdu_length;
  };
  // The answer with its CRC's last bit flipped.
  const Bytes bad_crc{0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40, 0x49, 0xAC};
  Bytes other_unit = kRtuAnswer;
  other_unit[0] = 0x12;
  const Case cases[] = {
      {"the answer", kRtuAnswer, Kind::kReply, "", 8},
      {"a CRC one bit off", bad_crc, Kind::kUnusable,
       "a reply that is not a Modbus RTU frame (Invalid CRC)", 0},
      {"another unit's frame", other_unit, Kind::kUnusable, "a reply from another unit", 0},
      // An exception: function 0x83, code 2; its end is found without a byte count.
      {"an exception", {0x11, 0x83, 0x02, 0xC1, 0x34}, Kind::kReply, "", 2},
      // A write's echo: address 1, value 3.
      {"a write's echo", {0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B}, Kind::kReply, "", 5},
      // A byte count no RTU frame can carry.
      {"longer than any frame",
       {0x11, 0x03, 0xFF},
       Kind::kUnusable,
       "a reply that is not a Modbus RTU frame (Invalid data)",
       0},
  };
  for (const Case& c : cases) {
    RtuFraming framing(9600, 10);
    framing.Encode(0x11, {0x03, 0x00, 0x6B, 0x00, 0x03});
    const Framing::Scan scan = LookAt(framing, c.frame, c.frame.size());
    EXPECT_EQ(scan.kind, c.kind) << c.what;
    EXPECT_EQ(scan.why, c.why) << c.what;
    if (c.kind == Kind::kReply) {
      EXPECT_EQ(scan.pdu_length, c.pdu_length) << c.what;
    }
  }
}

TEST(RtuFraming, SilenceIsThreeAndAHalfCharactersAtTheLinesRate) {
  struct Case {
    int baud, bits, silence_ms;
  };
  // 3.5 x 11 bits at 9600 baud: 4.01 ms; 10 bits at 1200: 29.2 ms; above
  // 19200 baud a fixed 1.75 ms, and never below the 2 ms a wait can count.
  const Case cases[] = {{9600, 11, 5}, {1200, 10, 30}, {19200, 10, 2}, {115200, 11, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(RtuFraming(c.baud, c.bits).SilenceAfterFrameMs(), c.silence_ms) << c.baud;
  }
  std::string why;
  const Framing::TimeoutVerdict verdict = RtuFraming(9600, 10).AfterTimeout(true, 700, why);
  EXPECT_EQ(verdict.recovery, Framing::Recovery::kDrainReplyTimeout);
  EXPECT_TRUE(verdict.silence);  // bytes at a timeout on a line are no frame
  EXPECT_EQ(why, "no reply within 700 ms");
}

// An MBAP frame: transaction id, protocol 0, length, unit, PDU.
Bytes Mbap(int transaction, int unit, const Bytes& pdu, int protocol = 0, int length = -1) {
  if (length < 0) length = static_cast<int>(pdu.size() + 1);
  const std::uint8_t header[] = {static_cast<std::uint8_t>(transaction >> 8),
                                 static_cast<std::uint8_t>(transaction),
                                 static_cast<std::uint8_t>(protocol >> 8),
                                 static_cast<std::uint8_t>(protocol),
                                 static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length),
                                 static_cast<std::uint8_t>(unit)};
  Bytes frame(std::begin(header), std::end(header));
  frame.reserve(frame.size() + pdu.size());
  for (const std::uint8_t byte : pdu) frame.push_back(byte);
  return frame;
}

const Bytes kReadPdu{0x03, 0x00, 0x6B, 0x00, 0x03};
const Bytes kAnswerPdu{0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40};

TEST(MbapFraming, NewTransactionIdForEveryFrame) {
  MbapFraming framing;
  EXPECT_EQ(framing.Encode(0x11, kReadPdu), Mbap(1, 0x11, kReadPdu));
  EXPECT_EQ(framing.Encode(0x11, kReadPdu), Mbap(2, 0x11, kReadPdu));
}

TEST(MbapFraming, DropsAForeignFrameAndFindsOursAfterIt) {
  MbapFraming framing;
  framing.Encode(0x11, kReadPdu);
  framing.Encode(0x11, kReadPdu);  // the exchange under way: transaction 2
  const Bytes late = Mbap(1, 0x11, kAnswerPdu);
  Bytes stream = late;
  const Bytes ours = Mbap(2, 0x11, kAnswerPdu);
  stream.insert(stream.end(), ours.begin(), ours.end());

  Framing::Scan scan = LookAt(framing, stream, stream.size());
  ASSERT_EQ(scan.kind, Kind::kForeign);
  EXPECT_EQ(scan.length, late.size());
  stream.erase(stream.begin(), stream.begin() + static_cast<long>(scan.length));
  // Ours, split across reads as a socket may deliver it.
  for (std::size_t size = 0; size < stream.size(); ++size) {
    EXPECT_EQ(LookAt(framing, stream, size).kind, Kind::kNeedMore) << size << " bytes";
  }
  scan = LookAt(framing, stream, stream.size());
  ASSERT_EQ(scan.kind, Kind::kReply);
  EXPECT_EQ(Bytes(stream.begin() + static_cast<long>(scan.pdu_offset),
                  stream.begin() + static_cast<long>(scan.pdu_offset + scan.pdu_length)),
            kAnswerPdu);
}

TEST(MbapFraming, AFrameInDoubtOpensTheConnectionAgain) {
  struct Case {
    const char* what;
    Bytes frame;
    std::string why;
  };
  const Case cases[] = {
      {"another protocol", Mbap(1, 0x11, kAnswerPdu, 1), "a reply that is not a Modbus TCP frame"},
      {"another protocol, high byte", Mbap(1, 0x11, kAnswerPdu, 0x100),
       "a reply that is not a Modbus TCP frame"},
      {"a length without a PDU", Mbap(1, 0x11, {}, 0, 1), "a reply that is not a Modbus TCP frame"},
      {"a length beyond the largest PDU", Mbap(1, 0x11, {}, 0, 255),
       "a reply that is not a Modbus TCP frame"},
      {"our transaction from another unit", Mbap(1, 9, kAnswerPdu), "a reply from unit 9"},
  };
  for (const Case& c : cases) {
    MbapFraming framing;
    framing.Encode(0x11, kReadPdu);
    const Framing::Scan scan = LookAt(framing, c.frame, c.frame.size());
    EXPECT_EQ(scan.kind, Kind::kUnusable) << c.what;
    EXPECT_EQ(scan.why, c.why) << c.what;
  }
  MbapFraming framing;
  EXPECT_EQ(framing.AfterUnusable(), Framing::Recovery::kReopen);
  std::string why;
  const Framing::TimeoutVerdict cut_short = framing.AfterTimeout(true, 500, why);
  EXPECT_EQ(cut_short.recovery, Framing::Recovery::kReopen);
  EXPECT_FALSE(cut_short.silence);
  EXPECT_EQ(why, "a reply cut short at the timeout");
  const Framing::TimeoutVerdict silent = framing.AfterTimeout(false, 500, why);
  EXPECT_EQ(silent.recovery, Framing::Recovery::kNone);
  EXPECT_TRUE(silent.silence);
  EXPECT_EQ(why, "no reply within 500 ms");
}

// A peer on a loopback port that reads one request and runs `script` on the
// accepted connection, for one link test.
class Peer {
 public:
  explicit Peer(std::function<void(int fd, const Bytes& request)> script) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      const timeval bound{5, 0};  // a test that goes wrong ends
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      std::uint8_t buffer[260];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) script(fd, Bytes(buffer, buffer + n));
      close(fd);
    });
  }
  ~Peer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int Port() const { return port_; }

  static void Send(int fd, const Bytes& bytes) { send(fd, bytes.data(), bytes.size(), 0); }
  static void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

const ModbusRequest kRead{modbus_pdu::kReadRegisters, 0x6B, 3, {}};

// RTU frames carried on a TCP socket: the one pairing today's units do not use,
// built from the same two parts.
ModbusLink RtuOverTcp(int port, int timeout_ms) {
  ModbusLink link(std::make_unique<TcpSocket>(TcpEndpoint{"127.0.0.1", port}),
                  std::make_unique<RtuFraming>(9600, 10), 0x11);
  link.SetTimeout(timeout_ms);
  return link;
}

TEST(LinkOverLoopback, RtuFramesSplitAcrossReadsMakeOneReply) {
  Bytes request_seen;
  Peer peer([&](int fd, const Bytes& request) {
    request_seen = request;
    Peer::Send(fd, Bytes(kRtuAnswer.begin(), kRtuAnswer.begin() + 4));
    Peer::Pause(30);
    Peer::Send(fd, Bytes(kRtuAnswer.begin() + 4, kRtuAnswer.end()));
    Peer::Pause(100);  // silence after the frame
  });
  ModbusLink link = RtuOverTcp(peer.Port(), 2000);
  Bytes reply;
  const ModbusLink::Result result = link.Transact(kRead, reply);
  EXPECT_EQ(result.outcome, ModbusLink::Outcome::kAnswered) << result.why;
  EXPECT_EQ(reply, Bytes(kRtuAnswer.begin() + 1, kRtuAnswer.end() - 2));
  EXPECT_EQ(request_seen, kRtuRequest);
}

TEST(LinkOverLoopback, RtuBytesRightAfterTheReplyDiscardIt) {
  Peer peer([](int fd, const Bytes&) {
    Bytes twice = kRtuAnswer;  // a stale copy and the answer, back to back
    twice.insert(twice.end(), kRtuAnswer.begin(), kRtuAnswer.end());
    Peer::Send(fd, twice);
    Peer::Pause(100);
  });
  ModbusLink link = RtuOverTcp(peer.Port(), 2000);
  Bytes reply;
  const ModbusLink::Result result = link.Transact(kRead, reply);
  EXPECT_EQ(result.outcome, ModbusLink::Outcome::kDiscarded);
  EXPECT_NE(result.why.find("more bytes followed the reply"), std::string::npos) << result.why;
  EXPECT_TRUE(reply.empty());
}

TEST(LinkOverLoopback, RtuALateCopyIsDroppedBeforeTheNextRequest) {
  Peer peer([](int fd, const Bytes&) {
    Peer::Send(fd, kRtuAnswer);
    Peer::Pause(50);             // well after the silence that ends the frame
    Peer::Send(fd, kRtuAnswer);  // a late copy, there before the next request
    std::uint8_t request[260];
    if (recv(fd, request, sizeof request, 0) > 0) Peer::Send(fd, kRtuAnswer);
    Peer::Pause(100);
  });
  ModbusLink link = RtuOverTcp(peer.Port(), 2000);
  Bytes reply;
  ASSERT_EQ(link.Transact(kRead, reply).outcome, ModbusLink::Outcome::kAnswered);
  Peer::Pause(150);  // the late copy has arrived
  const ModbusLink::Result second = link.Transact(kRead, reply);
  EXPECT_EQ(second.outcome, ModbusLink::Outcome::kAnswered) << second.why;
  EXPECT_EQ(second.attempts, 1);
}

TEST(LinkOverLoopback, MbapReadsPastAForeignFrameToTheAnswer) {
  Peer peer([](int fd, const Bytes& request) {
    const int transaction = (request[0] << 8) | request[1];
    Bytes frames = Mbap(transaction + 7, 0x11, kAnswerPdu);  // another exchange's
    const Bytes ours = Mbap(transaction, 0x11, kAnswerPdu);
    frames.insert(frames.end(), ours.begin(), ours.end());
    Peer::Send(fd, frames);
    Peer::Pause(100);
  });
  ModbusLink link = ModbusLink::Tcp("127.0.0.1", peer.Port(), 0x11);
  Bytes reply;
  const ModbusLink::Result result = link.Transact(kRead, reply);
  EXPECT_EQ(result.outcome, ModbusLink::Outcome::kAnswered) << result.why;
  EXPECT_EQ(reply, kAnswerPdu);
}

TEST(LinkOverLoopback, AStopEndsTheWaitForAReply) {
  Peer peer([](int, const Bytes&) { Peer::Pause(1500); });  // never answers
  Stopper stop;
  ModbusLink link = ModbusLink::Tcp("127.0.0.1", peer.Port(), 0x11);
  link.SetTimeout(5000);
  link.SetRetries(1);
  link.StopOn(stop);
  std::thread stopper([&] {
    Peer::Pause(200);
    stop.Request();
  });
  const auto started = std::chrono::steady_clock::now();
  Bytes reply;
  const ModbusLink::Result result = link.Transact(kRead, reply);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_EQ(result.outcome, ModbusLink::Outcome::kStopped) << result.why;
  EXPECT_EQ(result.attempts, 1);
  // The stop came at 0.2 s; the reply timeout alone is 5 s.
  EXPECT_LT(took, std::chrono::seconds(2));
}

}  // namespace
