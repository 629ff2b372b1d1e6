/*
 * Serves several simulated units on one TCP port through a single poll loop that acts as one
 * shared serial line. Bytes read from a client gather in its connection's input; TakeNext cuts one
 * whole request from there into on_line_ with a due time, and once that has come Reply answers it
 * from the addressed unit's model. Command lines handled in the same loop change the FaultPlan
 * between requests. A closed connection is only marked, and leaves connections_ at the end of the
 * pass, because poll results are matched to connections by index.
 */
#include "sim/gateway_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/socket_names.h"

namespace vedasim {
namespace {

constexpr std::size_t kMbapHeader = 7;  // transaction, protocol, length, unit
constexpr std::size_t kLongestFrame = 260;
constexpr int kBitsPerCharacter = 10;  // 8N1

// The Modbus RTU checksum: bits are taken lowest first, hence the right shifts and the reflected
// polynomial 0xA001. A frame carries the result low byte first, as WholeRequest checks it.
std::uint16_t Crc16(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// The bytes of the RTU reply to `pdu` on the line behind (an estimate for
// the line's time: the normal reply's length).
std::size_t RtuReplyBytes(const std::uint8_t* pdu, std::size_t length) {
  // In a read request the function code is followed by a two-byte address and then the count, high
  // byte first, so the count sits in bytes 3 and 4.
  const std::size_t count = length >= 5 ? static_cast<std::size_t>(pdu[3] << 8 | pdu[4]) : 0;
  switch (length > 0 ? pdu[0] : 0) {
    case 1:
    case 2:
      // Unit id, function, byte count and CRC make 5 bytes; coils are packed eight to a byte,
      // rounded up, so 10 coils give 5 + 2 = 7. Registers take two bytes each, so 10 of them give
      // 25.
      return 5 + (count + 7) / 8;
    case 3:
    case 4:
      return 5 + 2 * count;
    default:
      return 8;
  }
}

}  // namespace

GatewayServer::GatewayServer(GatewaySetup setup, modbus_t* ctx)
    : setup_(std::move(setup)), ctx_(ctx) {}

GatewayServer::~GatewayServer() {
  for (Connection& c : connections_) {
    // A connection already marked closed has given up its descriptor, and the number may belong to
    // something else by now.
    if (!c.closed) close(c.fd);
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  // The context only borrows the client descriptor that Reply last set, so it is detached before
  // being freed.
  modbus_set_socket(ctx_, -1);
  modbus_free(ctx_);
}

std::unique_ptr<GatewayServer> GatewayServer::Listen(const GatewaySetup& setup, std::uint64_t seed,
                                                     std::string& why) {
  const std::string port = std::to_string(setup.endpoint.port);
  const std::string shown = BracketIfIpv6(setup.endpoint.host) + ":" + port;
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(setup.endpoint.host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    why = "cannot listen on " + shown + ": " + gai_strerror(rc);
    return nullptr;
  }
  int fd = -1;
  int error = 0;
  // The addresses the host resolves to are tried in turn and the first that binds and listens is
  // kept. If none does, the error of the last one tried is reported.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 64) != 0) {
      // errno is saved before close, which may change it; fd goes back to -1 so that the loop
      // tries the next address.
      error = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    why = "cannot listen on " + shown + ": " + std::strerror(error);
    return nullptr;
  }
  // The replies are built by libmodbus in the port's framing; its context
  // never opens anything of its own (the device name is never used).
  modbus_t* ctx = setup.frames == WireFrames::kMbap ? modbus_new_tcp("127.0.0.1", 502)
                                                    : modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
  if (ctx == nullptr) {
    // No server object owns the descriptor yet, so it is closed by hand; once the server below
    // holds it, the destructor does that.
    close(fd);
    why = std::string("cannot set up the replies: ") + modbus_strerror(errno);
    return nullptr;
  }
  std::unique_ptr<GatewayServer> server(new GatewayServer(setup, ctx));
  server->listen_fd_ = fd;
  // The port is read back from the socket because a configured port 0 lets the system choose one.
  server->where_ = BracketIfIpv6(setup.endpoint.host) + ":" + std::to_string(BoundPort(fd));
  // models_ and present_ grow together in the order of setup_.units: ModelOf and SetPresent use
  // one index for all three.
  for (std::size_t i = 0; i < setup.units.size(); ++i) {
    server->models_.push_back(std::make_unique<UnitModel>(seed + i));
    server->present_.push_back(true);
  }
  return server;
}

std::vector<UnitModel*> GatewayServer::Models() {
  std::vector<UnitModel*> models;
  for (auto& m : models_) models.push_back(m.get());
  return models;
}

UnitModel* GatewayServer::ModelOf(int unit) {
  for (std::size_t i = 0; i < setup_.units.size(); ++i) {
    // A unit taken away gives the same nullptr as an unknown id, so Reply treats both alike.
    if (setup_.units[i] == unit) return present_[i] ? models_[i].get() : nullptr;
  }
  return nullptr;
}

bool GatewayServer::SetPresent(int unit, bool present) {
  for (std::size_t i = 0; i < setup_.units.size(); ++i) {
    if (setup_.units[i] != unit) continue;
    // Only the flag changes. The model stays and keeps its state for the unit's return, and since
    // Reply looks the unit up when the answer is due, a request already on the line is affected
    // too.
    present_[i] = present;
    return true;
  }
  return false;
}

void GatewayServer::Accept(const ModbusServer::Hooks& hooks) {
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // These errors mean an interrupted call or a client that left before it was accepted; the next
    // poll reports whatever is still waiting.
    if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
      Log(std::string("cannot accept a connection: ") + std::strerror(errno));
    }
    return;
  }
  Connection c;
  c.fd = fd;
  c.peer = PeerOf(fd);
  // Serve removes closed connections before it calls Accept, so the size counts live ones only.
  if (connections_.size() >= setup_.max_connections) {
    Log("refused " + c.peer + ": already " + std::to_string(setup_.max_connections) +
        " connection" + (setup_.max_connections == 1 ? "" : "s"));
    close(fd);
    return;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (hooks.verbose) Log("connection from " + c.peer);
  connections_.push_back(std::move(c));
}

void GatewayServer::Close(Connection& c, const ModbusServer::Hooks& hooks, const char* reason) {
  if (c.closed) return;
  close(c.fd);
  c.closed = true;
  // The request on the line goes with its connection. Otherwise its reply could reach a later
  // client that was given the same descriptor number.
  if (on_line_ && on_line_->fd == c.fd) on_line_.reset();
  if (hooks.verbose || std::strcmp(reason, "closed by the client") != 0) {
    Log("connection from " + c.peer + " ended: " + reason);
  }
}

void GatewayServer::Receive(Connection& c, const ModbusServer::Hooks& hooks) {
  std::uint8_t chunk[512];
  // One read a pass is enough: poll reports the socket again while bytes are left. The bytes may
  // hold part of a request or several, which wait in the input until TakeNext gets to them.
  const ssize_t got = read(c.fd, chunk, sizeof(chunk));
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0) {
    Close(c, hooks,
          got == 0 || errno == ECONNRESET ? "closed by the client" : std::strerror(errno));
    return;
  }
  c.input.insert(c.input.end(), chunk, chunk + got);
  // A client that sends more than any request without one ending is not
  // speaking Modbus.
  if (c.input.size() > 4 * kLongestFrame) Close(c, hooks, "more than a request at once");
}

std::size_t GatewayServer::WholeRequest(Connection& c, const ModbusServer::Hooks& hooks) {
  std::vector<std::uint8_t>& in = c.input;
  if (setup_.frames == WireFrames::kMbap) {
    if (in.size() < kMbapHeader) return 0;
    // The MBAP length counts what follows its own field, from the unit id on, so the frame is 6
    // bytes longer: reading registers has length 6 and a frame of 12. A length out of range closes
    // the connection, as the start of the next frame can no longer be found.
    const std::size_t length = static_cast<std::size_t>(in[4] << 8 | in[5]);
    if (length < 2 || length > kLongestFrame - 6) {
      Close(c, hooks, "a frame that is not Modbus TCP");
      return 0;
    }
    return in.size() >= 6 + length ? 6 + length : 0;
  }
  // RTU: the length follows from the function code (and a write's count).
  if (in.size() < 2) return 0;
  std::size_t length = 0;
  switch (in[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      length = 8;
      break;
    case 15:
    case 16:
      if (in.size() < 7) return 0;
      // Byte 6 is the count of data bytes; the other 9 are unit id, function, address, quantity,
      // that count and the CRC. Writing two registers has 4 data bytes and a frame of 13.
      length = 9 + in[6];
      break;
    default:
      if (hooks.verbose) Log("dropped what " + c.peer + " sent: not a request frame");
      // RTU frames have no start mark to search for, so the whole input is dropped, with anything
      // queued behind the bad bytes, but the connection stays open.
      in.clear();
      return 0;
  }
  if (in.size() < length) return 0;
  const std::uint16_t crc = Crc16(in.data(), length - 2);
  if (in[length - 2] != (crc & 0xFF) || in[length - 1] != (crc >> 8)) {
    if (hooks.verbose) Log("dropped a frame from " + c.peer + ": bad CRC");
    in.clear();
    return 0;
  }
  return length;
}

void GatewayServer::TakeNext(const FaultPlan& plan) {
  if (on_line_ || connections_.empty()) return;
  // Serve's hooks are not passed in here. Close still logs a bad MBAP frame, since it logs every
  // reason but the client's own closing.
  const ModbusServer::Hooks quiet;
  for (std::size_t k = 0; k < connections_.size(); ++k) {
    // The search starts at next_turn_ and wraps: with three connections and next_turn_ 1 the order
    // is 1, 2, 0. If 2 is served, the next search starts at 0, so a busy client cannot hold the
    // line against the others.
    Connection& c = connections_[(next_turn_ + k) % connections_.size()];
    if (c.closed) continue;
    const std::size_t length = WholeRequest(c, quiet);
    if (length == 0) continue;
    OnLine request;
    // The request keeps the descriptor and a copy of its frame, not a reference to the connection,
    // because connections_ may move its elements before the reply is due.
    request.fd = c.fd;
    request.frame.assign(c.input.begin(), c.input.begin() + static_cast<long>(length));
    c.input.erase(c.input.begin(), c.input.begin() + static_cast<long>(length));
    const bool mbap = setup_.frames == WireFrames::kMbap;
    const std::size_t pdu_at = mbap ? kMbapHeader : 1;
    const std::size_t pdu_length = request.frame.size() - pdu_at - (mbap ? 0 : 2);
    const std::size_t request_bytes = pdu_length + 3;  // on the line: unit id, PDU, CRC
    // The 7 is the two gaps of 3.5 characters. Reading 10 registers takes 8 + 25 + 7 = 40
    // characters, or 400 bits, about 41.7 ms at 9600 baud.
    const std::size_t line_bytes =
        request_bytes + RtuReplyBytes(request.frame.data() + pdu_at, pdu_length) + 7;
    const auto line_time =
        setup_.line_baud > 0
            ? std::chrono::microseconds(static_cast<long long>(line_bytes) * kBitsPerCharacter *
                                        1000000 / setup_.line_baud)
            : std::chrono::microseconds(0);
    // The delay is fixed when the request is taken; a later change applies from the next request
    // on.
    request.due = Clock::now() + line_time + plan.delay;
    on_line_ = std::move(request);
    next_turn_ = (next_turn_ + k + 1) % connections_.size();
    return;
  }
}

void GatewayServer::Reply(FaultPlan& plan, UnitClock& clock, const ModbusServer::Hooks& hooks) {
  OnLine request = std::move(*on_line_);
  on_line_.reset();
  auto c = std::find_if(connections_.begin(), connections_.end(),
                        [&](const Connection& k) { return !k.closed && k.fd == request.fd; });
  // A silent plan still uses up the request and its time on the line, but sends nothing and does
  // not count a reply.
  if (c == connections_.end() || plan.silent) return;
  const std::uint64_t passed = clock.Take(Clock::now());
  for (auto& m : models_) m->Advance(passed);

  const bool mbap = setup_.frames == WireFrames::kMbap;
  const std::uint8_t* frame = request.frame.data();
  const int length = static_cast<int>(request.frame.size());
  const std::size_t header = mbap ? kMbapHeader : 1;
  // The unit id is the byte before the PDU in both framings: index 6 in MBAP, index 0 in RTU.
  const int addressed = frame[header - 1];
  const std::uint8_t* pdu = frame + header;
  const std::size_t pdu_length = request.frame.size() - header - (mbap ? 0 : 2);
  UnitModel* model = ModelOf(addressed);
  modbus_set_socket(ctx_, c->fd);

  std::string outcome;
  int rc = 0;
  if (model == nullptr) {
    if (mbap) {
      outcome = "exception 11 (no unit " + std::to_string(addressed) + " behind the gateway)";
      rc = modbus_reply_exception(ctx_, frame, MODBUS_EXCEPTION_GATEWAY_TARGET);
    } else {
      outcome = "no answer (no unit " + std::to_string(addressed) + " on the line)";
    }
  } else if (plan.exception) {
    outcome = "exception 4 (injected)";
    rc = modbus_reply_exception(ctx_, frame, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
  } else {
    // The model's answer decides between an exception and a normal reply; modbus_reply builds the
    // latter from the mapping in image_.
    const Answer a = HandleRequest(*model, pdu, pdu_length, image_);
    if (a.kind == Answer::Kind::kReply) {
      outcome = "reply";
      rc = modbus_reply(ctx_, frame, length, image_.get());
    } else {
      outcome = "exception " + std::to_string(a.exception);
      rc = modbus_reply_exception(ctx_, frame, a.exception);
    }
  }
  if (hooks.verbose) {
    Log(c->peer + ": unit " + std::to_string(addressed) + " function " +
        std::to_string(pdu_length > 0 ? pdu[0] : 0) + ": " + outcome);
  }
  if (rc < 0) {
    Close(*c, hooks, modbus_strerror(errno));
    return;
  }
  // Silence for an absent unit is not a reply, so it does not count towards drop_after; exceptions
  // do.
  if (model == nullptr && !mbap) return;
  ++c->replies;
  // The test is >= because the limit can be lowered while connections are open: one with 5 replies
  // is closed after its next when the limit becomes 3.
  if (plan.drop_after != 0 && c->replies >= plan.drop_after) {
    Close(*c, hooks, "dropped after the set number of replies");
  }
}

bool GatewayServer::Serve(FaultPlan& plan, UnitClock& clock, const ModbusServer::Hooks& hooks,
                          std::string& why) {
  bool commands_open = hooks.command_fd >= 0;
  std::string command_buffer;
  std::vector<pollfd> fds;
  for (;;) {
    // This comes before poll because a request already read into an input would not wake it.
    TakeNext(plan);
    fds.clear();
    fds.push_back({hooks.stop_fd, POLLIN, 0});
    // poll skips a negative descriptor, so the command slot keeps its index even when there are no
    // commands.
    fds.push_back({commands_open ? hooks.command_fd : -1, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    const std::size_t first_connection = fds.size();
    for (const Connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
    int timeout_ms = -1;
    if (on_line_) {
      // Rounded up, so that poll does not wake just before the due time and then spin with a
      // timeout of 0. A due time already past gives 0, and an empty line waits without limit.
      const auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(on_line_->due - Clock::now()).count();
      timeout_ms = static_cast<int>(std::max<long long>(0, wait));
    }
    if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      why = std::string("cannot wait for requests: ") + std::strerror(errno);
      return false;
    }
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) {
      char chunk[4096];
      const ssize_t got = read(hooks.command_fd, chunk, sizeof(chunk));
      if (got > 0) {
        command_buffer.append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        commands_open = false;  // the units keep running without commands
        // Ends a last line that came without a newline, so that it is still carried out.
        command_buffer += '\n';
      }
      for (std::size_t end; (end = command_buffer.find('\n')) != std::string::npos;) {
        std::string line = command_buffer.substr(0, end);
        command_buffer.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) hooks.on_command_line(line);
      }
      if (plan.drop_now) {
        plan.drop_now = false;
        // The entries are only marked here, so the indices still match fds in the loop below.
        for (Connection& c : connections_) Close(c, hooks, "dropped on command");
      }
    }
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      Connection& c = connections_[i];
      const short events = fds[first_connection + i].revents;
      if (c.closed || events == 0) continue;
      // Input is tested before hang-up so that bytes sent just before a client closed are still
      // read.
      if (events & POLLIN) {
        Receive(c, hooks);
      } else if (events & (POLLHUP | POLLERR | POLLNVAL)) {
        Close(c, hooks, "closed by the client");
      }
    }
    if (on_line_ && on_line_->due <= Clock::now()) Reply(plan, clock, hooks);
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [](const Connection& c) { return c.closed; }),
                       connections_.end());
    // New connections come last: fds has no slot for them, and their descriptor numbers may repeat
    // those of connections closed in this pass.
    if (fds[2].revents & POLLIN) Accept(hooks);
  }
}

}  // namespace vedasim
