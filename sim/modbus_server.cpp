/*
 * Answers Modbus requests for one unit from a poll loop, over TCP sockets or a serial line, with
 * libmodbus doing the framing. A request is handled in two steps: Receive() stores it in its
 * Connection with a due time, and Reply() answers it once that time has come, so a delay on one
 * connection does not hold up the others. The connections share one modbus_t, and both steps point
 * it at the right descriptor before using it. Close() just marks a connection; Serve() erases the
 * marked ones after its loops over connections_, so indexes and references hold until then.
 */
#include "sim/modbus_server.h"

#include <arpa/inet.h>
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

// Joins the big-endian words after the function code: 03 1F 41 00 02 gives "function 3 address
// 8001 count/value 2". Shorter requests show the function code alone, and an empty one shows
// function 0.
std::string Describe(const std::uint8_t* pdu, std::size_t length) {
  std::string text = "function " + std::to_string(length > 0 ? pdu[0] : 0);
  if (length >= 5) {
    text += " address " + std::to_string(pdu[1] << 8 | pdu[2]) + " count/value " +
            std::to_string(pdu[3] << 8 | pdu[4]);
  }
  return text;
}

}  // namespace

ModbusServer::ModbusServer(modbus_t* ctx, Link link, int unit)
    : ctx_(ctx), link_(link), unit_(unit) {}

ModbusServer::~ModbusServer() {
  if (link_ == Link::kTcp) {
    for (Connection& c : connections_) {
      if (!c.closed) close(c.fd);
    }
    for (int fd : listen_fds_) close(fd);
    modbus_set_socket(ctx_, -1);  // the sockets are ours, closed above
  } else {
    // The serial descriptor held in connections_ belongs to the context, so it is closed through
    // libmodbus and not with close().
    modbus_close(ctx_);
  }
  modbus_free(ctx_);
}

std::unique_ptr<ModbusServer> ModbusServer::ListenTcp(const TcpEndpoint& endpoint, int unit,
                                                      std::size_t max_clients,
                                                      std::size_t listeners, std::string& why) {
  const std::string port = std::to_string(endpoint.port);
  const std::string shown = BracketIfIpv6(endpoint.host) + ":" + port;
  // Resolve first: libmodbus reports a host it cannot resolve as a refused connection.
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    why = "cannot listen on " + shown + ": " + gai_strerror(rc);
    return nullptr;
  }
  // Just the success of the lookup matters here; modbus_tcp_pi_listen() resolves the host again by
  // itself.
  freeaddrinfo(found);

  modbus_t* ctx = modbus_new_tcp_pi(endpoint.host.c_str(), port.c_str());
  if (ctx == nullptr) {
    why = "cannot listen on " + shown + ": " + modbus_strerror(errno);
    return nullptr;
  }
  // From here on the server owns ctx, so an early return frees it, and any listeners opened so
  // far, through the destructor.
  std::unique_ptr<ModbusServer> server(new ModbusServer(ctx, Link::kTcp, unit));
  server->max_clients_ = max_clients;
  // Cleared so that a failed listen that sets no errno is told apart from one that does, instead
  // of showing a stale error.
  errno = 0;
  // The backlog lets a whole site connect at once; the kernel caps it at somaxconn.
  for (std::size_t i = 0; i < std::max<std::size_t>(listeners, 1); ++i) {
    // The loop runs at least once, even for zero listeners, so front() below has an element. The
    // backlog is cut to 4096 before the cast to int.
    const int fd =
        modbus_tcp_pi_listen(ctx, static_cast<int>(std::min<std::size_t>(max_clients, 4096)));
    if (fd < 0) {
      why = "cannot listen on " + shown + ": " +
            (errno != 0 ? std::strerror(errno) : "no address to bind");
      return nullptr;
    }
    server->listen_fds_.push_back(fd);
  }
  server->where_ =
      BracketIfIpv6(endpoint.host) + ":" + std::to_string(BoundPort(server->listen_fds_.front()));
  return server;
}

std::unique_ptr<ModbusServer> ModbusServer::OpenSerial(const SerialLine& line, int unit,
                                                       std::string& why) {
  modbus_t* ctx =
      modbus_new_rtu(line.device.c_str(), line.baud, line.parity, line.data_bits, line.stop_bits);
  if (ctx == nullptr) {
    why = "cannot use serial device " + line.device + ": " + modbus_strerror(errno);
    return nullptr;
  }
  std::unique_ptr<ModbusServer> server(new ModbusServer(ctx, Link::kSerial, unit));
  // On a serial line libmodbus uses this id to skip requests for other units, which Receive() then
  // sees as length 0.
  if (modbus_set_slave(ctx, unit) != 0 || modbus_connect(ctx) != 0) {
    why = "cannot open serial device " + line.device + ": " + modbus_strerror(errno);
    return nullptr;
  }
  server->where_ = line.device;
  // The line becomes one lasting Connection, so Serve() can poll, read and answer it on the same
  // path as a TCP client.
  Connection c;
  c.fd = modbus_get_socket(ctx);
  c.peer = line.device;
  server->connections_.push_back(std::move(c));
  return server;
}

std::vector<int> ModbusServer::MorePorts() const {
  std::vector<int> ports;
  for (std::size_t i = 1; i < listen_fds_.size(); ++i) ports.push_back(BoundPort(listen_fds_[i]));
  return ports;
}

void ModbusServer::Accept(int listen_fd, const Hooks& hooks) {
  const int fd = modbus_tcp_pi_accept(ctx_, &listen_fd);
  if (fd < 0) {
    // These errors mean an interrupted call or a client that left before it was accepted. The next
    // poll() reports whoever is still waiting.
    if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
      Log(std::string("cannot accept a connection: ") + std::strerror(errno));
    }
    return;
  }
  Connection c;
  c.fd = fd;
  c.peer = PeerOf(fd);
  // A client over the limit is accepted first and then closed: left in the backlog, it would keep
  // the listener readable and make poll() return at once, over and over.
  if (connections_.size() >= max_clients_) {
    Log("turned away " + c.peer + ": already " + std::to_string(max_clients_) + " clients");
    close(fd);
    return;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // small replies, sent at once
  if (hooks.verbose) Log("connection from " + c.peer);
  connections_.push_back(std::move(c));
}

// A second call does nothing, and a serial line is left open, so the drop faults have no effect
// there. The reason is compared by its text: "closed by the client" is logged only when verbose,
// so callers must use exactly that wording for an ordinary hang-up.
void ModbusServer::Close(Connection& c, const Hooks& hooks, const char* reason) {
  if (c.closed || link_ == Link::kSerial) return;
  close(c.fd);
  c.closed = true;
  if (hooks.verbose || std::strcmp(reason, "closed by the client") != 0) {
    Log("connection from " + c.peer + " ended: " + reason);
  }
}

bool ModbusServer::Receive(Connection& c, const FaultPlan& plan, const Hooks& hooks,
                           std::string& why) {
  std::uint8_t buffer[MODBUS_MAX_ADU_LENGTH];
  modbus_set_socket(ctx_, c.fd);
  const int length = modbus_receive(ctx_, buffer);
  if (length < 0) {
    // Saved first, because closing and logging can change errno.
    const int error = errno;
    if (link_ == Link::kTcp) {
      // Over TCP any failed receive ends the connection. libmodbus reports an orderly hang-up as
      // ECONNRESET too, hence the quiet reason for it.
      Close(c, hooks, error == ECONNRESET ? "closed by the client" : modbus_strerror(error));
      return true;
    }
    // A damaged or incomplete frame does not mean the line is gone. The flush discards what is
    // left of it, so that its tail is not taken for the start of the next request.
    if (error == EMBBADCRC || error == EMBBADDATA || error == ETIMEDOUT) {
      Log("dropped a frame on " + c.peer + ": " + modbus_strerror(error));
      modbus_flush(ctx_);
      return true;
    }
    why = "lost serial device " + c.peer + ": " + modbus_strerror(error);
    return false;
  }
  if (length == 0) return true;  // a request for another unit on the line
  // The request has been read and is now discarded, so the client runs into its own timeout while
  // the connection stays open.
  if (plan.silent) {
    if (hooks.verbose) Log("silent: left a request from " + c.peer + " unanswered");
    return true;
  }
  // Copied because the buffer ends with this call, while the reply may be due in a later pass of
  // Serve().
  c.request.assign(buffer, buffer + length);
  c.pending = true;
  c.due = Clock::now() + plan.delay;
  return true;
}

void ModbusServer::Reply(Connection& c, UnitModel& model, FaultPlan& plan, UnitClock& clock,
                         const Hooks& hooks) {
  c.pending = false;
  if (plan.silent) return;  // turned silent while the reply was held back
  // The model is advanced at reply time, so a delayed read returns the values as of the reply and
  // not as of the request's arrival.
  model.Advance(clock.Take(Clock::now()));
  modbus_set_socket(ctx_, c.fd);

  const std::uint8_t* request = c.request.data();
  const int length = static_cast<int>(c.request.size());
  // The header is 7 bytes over TCP and 1 on a serial line, and its last byte is the unit id in
  // both. A read request is 12 bytes over TCP (12 - 7 = 5) and 8 on a serial line (8 - 1 - 2 = 5),
  // so the PDU has 5 bytes either way.
  const int header = modbus_get_header_length(ctx_);
  const int checksum = link_ == Link::kSerial ? 2 : 0;
  const std::uint8_t* pdu = request + header;
  const std::size_t pdu_length = static_cast<std::size_t>(std::max(0, length - header - checksum));
  const int addressed = request[header - 1];
  // On a serial line a broadcast is carried out and never answered.
  const bool answer = !(link_ == Link::kSerial && addressed == MODBUS_BROADCAST_ADDRESS);

  std::string outcome;
  int rc = 0;
  // Ids 0 and 0xFF are accepted besides the unit's own, as TCP clients use them for a directly
  // connected device. This test comes before the injected exception, so a wrong id gets exception
  // 11 even while that fault is on.
  if (link_ == Link::kTcp && addressed != unit_ && addressed != 0 && addressed != 0xFF) {
    outcome = "exception 11 (not this unit)";
    rc = modbus_reply_exception(ctx_, request, MODBUS_EXCEPTION_GATEWAY_TARGET);
  } else if (plan.exception) {
    // The request is not carried out, so a write refused in this way leaves the set-points as they
    // were.
    outcome = "exception 4 (injected)";
    if (answer) {
      rc = modbus_reply_exception(ctx_, request, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    }
  } else {
    // Runs for a broadcast as well, so its writes take effect; rc then stays 0 and counts as
    // success.
    const Answer a = HandleRequest(model, pdu, pdu_length, image_);
    if (a.kind == Answer::Kind::kReply) {
      outcome = "reply";
      if (answer) rc = modbus_reply(ctx_, request, length, image_.get());
    } else {
      outcome = "exception " + std::to_string(a.exception);
      if (answer) rc = modbus_reply_exception(ctx_, request, a.exception);
    }
  }
  if (hooks.verbose) Log(c.peer + ": " + Describe(pdu, pdu_length) + ": " + outcome);
  // A failed send ends a TCP connection. On a serial line Close() does nothing, and serving goes
  // on.
  if (rc < 0) {
    Close(c, hooks, modbus_strerror(errno));
    return;
  }
  ++c.replies;
  // Exception replies count too. The test is >=, so a limit lowered below the current count closes
  // the connection after its next reply.
  if (plan.drop_after != 0 && c.replies >= plan.drop_after) {
    Close(c, hooks, "dropped after the set number of replies");
  }
}

void ModbusServer::ReadCommands(int fd, const Hooks& hooks, bool& open) {
  char chunk[4096];
  const ssize_t got = read(fd, chunk, sizeof(chunk));
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // End of input and read errors are treated alike. A last line without a newline is still run,
  // and clearing `open` makes Serve() stop polling the descriptor.
  if (got <= 0) {
    open = false;  // the unit keeps running without commands
    if (!command_buffer_.empty()) hooks.on_command_line(command_buffer_);
    command_buffer_.clear();
    return;
  }
  command_buffer_.append(chunk, static_cast<std::size_t>(got));
  std::size_t end;
  // An unfinished line stays in the buffer for the next read: "delay 1" followed by "00\n" runs as
  // "delay 100".
  while ((end = command_buffer_.find('\n')) != std::string::npos) {
    std::string line = command_buffer_.substr(0, end);
    command_buffer_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    hooks.on_command_line(line);
  }
}

bool ModbusServer::Serve(UnitModel& model, FaultPlan& plan, UnitClock& clock, const Hooks& hooks,
                         std::string& why) {
  bool commands_open = hooks.command_fd >= 0;
  std::vector<pollfd> fds;
  for (;;) {
    // Poll order: stop, commands, listeners, then one entry per connection.
    fds.clear();
    fds.push_back({hooks.stop_fd, POLLIN, 0});
    // poll() skips negative descriptors, so the slot stays in place and the indexes after it do
    // not move when commands end.
    fds.push_back({commands_open ? hooks.command_fd : -1, POLLIN, 0});
    constexpr std::size_t kFirstListener = 2;
    for (int fd : listen_fds_) fds.push_back({fd, POLLIN, 0});
    const std::size_t first_connection = fds.size();
    int timeout_ms = -1;
    const Clock::time_point now = Clock::now();
    for (const Connection& c : connections_) {
      // A connection with a reply still held back is not read: a client waits for each answer.
      fds.push_back({c.fd, static_cast<short>(c.pending ? 0 : POLLIN), 0});
      if (c.pending) {
        // Rounded up, so that 0.4 ms left waits 1 ms; rounding down would make poll() return at
        // once until the reply is due. With nothing pending the timeout stays -1, which waits
        // without limit.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(c.due - now).count();
        const int ms = static_cast<int>(std::max<long long>(0, wait));
        timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
      }
    }
    if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      why = std::string("cannot wait for requests: ") + std::strerror(errno);
      return false;
    }
    // Stopping comes before all other work of the pass; replies still held back are not sent.
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) {
      ReadCommands(hooks.command_fd, hooks, commands_open);
      if (plan.drop_now) {
        plan.drop_now = false;
        for (Connection& c : connections_) Close(c, hooks, "dropped on command");
      }
    }
    // Index i matches the polled entry because nothing has been added to or erased from
    // connections_ since poll().
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      Connection& c = connections_[i];
      const short events = fds[first_connection + i].revents;
      if (c.closed || events == 0) continue;
      // Tested before the hang-up flags, so that a request sent just before the client closed is
      // still read.
      if (events & POLLIN) {
        if (!Receive(c, plan, hooks, why)) return false;
      } else if (events & (POLLHUP | POLLERR | POLLNVAL)) {
        if (link_ == Link::kSerial) {
          why = "lost serial device " + c.peer + ": the other end hung up";
          return false;
        }
        Close(c, hooks, "closed by the client");
      }
    }
    // The time is read again after receiving, so a request without a delay is already due and gets
    // its answer in this same pass.
    const Clock::time_point after = Clock::now();
    for (Connection& c : connections_) {
      if (!c.closed && c.pending && c.due <= after) Reply(c, model, plan, clock, hooks);
    }
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [](const Connection& c) { return c.closed; }),
                       connections_.end());
    // Accepting comes last: it appends to connections_, which has no matching poll entries, and
    // the places freed just above already count towards the limit.
    for (std::size_t i = 0; i < listen_fds_.size(); ++i) {
      if (fds[kFirstListener + i].revents & POLLIN) Accept(listen_fds_[i], hooks);
    }
  }
}

}  // namespace vedasim
