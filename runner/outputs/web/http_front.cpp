/*
 * Accepts connections and collects requests on one epoll thread, and lets a pool of workers
 * compute the answers. A connection is read until its framing is complete, handed to a worker, and
 * picked up again when the worker has queued the answer and written to the wake descriptor; the
 * loop then sends it, drains the client's leftovers and closes. Only the loop thread touches the
 * connections; workers share with it the mutex-guarded list of finished answers and the eventfd.
 * Listen has to succeed before Start, and Stop joins the thread.
 */
#include "runner/outputs/web/http_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <json/writer.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "runner/base/mutex.h"

namespace vedahost {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSlice = 16 * 1024;
// What a refused client may still send before the connection is dropped.
constexpr std::size_t kMaxDrained = 1024 * 1024;
// Deadlines are looked at this often.
constexpr auto kSweep = std::chrono::milliseconds(100);
// File descriptors kept for the rest of the process (ports, history, broker).
constexpr std::size_t kReservedFds = 64;
// Not a limit on connections: descriptors beyond this many stay ready and are reported by the next
// epoll_wait.
constexpr int kMaxEvents = 256;

const char* StatusText(int status) {
  static const std::map<int, const char*> texts = {
      {400, "Bad Request"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {413, "Payload Too Large"},
      {421, "Misdirected Request"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {501, "Not Implemented"},
      {503, "Service Unavailable"},
  };
  // A status without a row above is still sent, with the phrase "Error".
  const auto found = texts.find(status);
  return found == texts.end() ? "Error" : found->second;
}

// Gives the numeric address, which also serves as the key for counting connections per client. For
// a family other than IPv4 and IPv6 the text is empty and port keeps the caller's value.
std::string AddressText(const sockaddr_storage& address, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  return text;
}

// For short texts whose unsent rest nobody would keep: refusals in Accept and MakeRoom, and the
// 100 Continue. MSG_NOSIGNAL makes a vanished client an error return instead of a SIGPIPE that
// could end the process.
void SendAtOnce(int fd, const std::string& bytes) {
  // Best effort: the socket's buffer takes a short answer whole.
  [[maybe_unused]] const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

struct Connection {
  // The usual path is left to right; a refused or late request goes from kReceiving straight to
  // kSending. While kWorking, the descriptor is out of epoll and has no deadline.
  enum class Phase { kReceiving, kWorking, kSending, kDraining };
  explicit Connection(const FramingLimits& limits) : framing(limits) {}
  int fd = -1;
  // Tells connections apart when the kernel gives a closed descriptor's number to a new one.
  std::uint64_t id = 0;
  Phase phase = Phase::kReceiving;
  Clock::time_point started;
  // Set anew on entering each phase but kWorking: time to receive, then to send, then to linger.
  Clock::time_point deadline;
  std::string address;
  int port = 0;
  std::string local_ip;
  int local_port = 0;
  RequestFraming framing;
  bool continue_sent = false;
  std::string out;
  // While kSending, out.size() - written is this connection's share of the loop's unsent_ total.
  std::size_t written = 0;
  std::size_t drained = 0;
};

}  // namespace

// Builds a complete response without httplib, for refusals made before a worker is involved.
// Content-Length counts the final newline: {"error":"too many connections"} is 32 bytes, so 33 are
// announced.
std::string HttpFront::ErrorAnswer(int status, const std::string& why) {
  Json::Value body(Json::objectValue);
  body["error"] = why;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  const std::string text = Json::writeString(builder, body) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size()) +
         "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
         "nosniff\r\n\r\n" +
         text;
}

// Owns the descriptors and the connections. Once Run has begun, other threads may use only
// RequestStop, Wake and the done_ list under its mutex; the rest has no lock and belongs to the
// loop thread.
class HttpFront::Loop {
 public:
  Loop(const FrontLimits& limits, const Answerer& answerer,
       const std::function<void(const std::string&)>& log)
      : limits_(limits), answerer_(answerer), log_(log) {}

  // Matters for a loop that listened but never ran, or whose Listen failed halfway; Run itself
  // leaves no connections and a listen_fd_ of -1.
  ~Loop() {
    for (auto& [fd, connection] : connections_) close(fd);
    for (int fd : {listen_fd_, wake_fd_, epoll_fd_}) {
      if (fd >= 0) close(fd);
    }
  }

  std::string Listen(const std::string& host, int port, int& bound) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0) return std::string("epoll: ") + std::strerror(errno);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
      return host + ": " + gai_strerror(error);
    }
    std::string why = "no address";
    // Takes the first address that can be bound and listened on. If none can, the caller gets the
    // error of the last failed bind or listen.
    for (addrinfo* a = found; a != nullptr && listen_fd_ < 0; a = a->ai_next) {
      const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      const int yes = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) {
        listen_fd_ = fd;
      } else {
        // Read before close, which may change errno.
        why = std::strerror(errno);
        close(fd);
      }
    }
    freeaddrinfo(found);
    if (listen_fd_ < 0) return why;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // Asks for the port really bound: with port 0 the kernel picks one.
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
    AddressText(address, bound);
    Watch(listen_fd_, EPOLLIN, EPOLL_CTL_ADD);
    Watch(wake_fd_, EPOLLIN, EPOLL_CTL_ADD);
    return {};
  }

  void Run() {
    pool_ = std::make_unique<httplib::ThreadPool>(static_cast<std::size_t>(limits_.workers));
    epoll_event events[kMaxEvents];
    auto next_sweep = Clock::now() + kSweep;
    while (!stop_) {
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now());
      const int count = epoll_wait(epoll_fd_, events, kMaxEvents,
                                   static_cast<int>(std::max<long>(0, wait.count())));
      // A failed wait, such as one interrupted by a signal, gives -1 and skips the loop; the sweep
      // below still runs on time.
      for (int i = 0; i < count && !stop_; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_fd_) {
          std::uint64_t ignored = 0;
          // Resets the eventfd, which would otherwise stay readable and wake the loop without end.
          // Several Wake calls can merge into one event, so TakeAnswers empties the whole list.
          [[maybe_unused]] const ssize_t n = read(wake_fd_, &ignored, sizeof ignored);
          TakeAnswers();
        } else if (fd == listen_fd_) {
          Accept();
        } else if (auto found = connections_.find(fd); found != connections_.end()) {
          Connection& c = *found->second;
          if (c.phase == Connection::Phase::kSending) {
            Write(c);
          } else {
            Read(c);
          }
        }
      }
      if (Clock::now() >= next_sweep) {
        Sweep(Clock::now());
        next_sweep = Clock::now() + kSweep;
      }
    }
    // Waits for the workers, which still use done_, its mutex and the wake descriptor. Answers
    // they finish during this time are not sent.
    pool_->shutdown();
    // Nothing is served after a stop: every connection and the listener close.
    for (auto& [fd, connection] : connections_) close(fd);
    connections_.clear();
    per_address_.clear();
    unsent_ = 0;
    close(listen_fd_);
    listen_fd_ = -1;
  }

  void RequestStop() {
    // Set before the wake-up, so that the woken loop sees it.
    stop_ = true;
    Wake();
  }

 private:
  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
  }

  // Without EPOLLET the watch is level-triggered: a descriptor is reported as long as it stays
  // ready, so work left over is not lost.
  void Watch(int fd, std::uint32_t events, int operation) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    epoll_ctl(epoll_fd_, operation, fd, &event);
  }

  void Accept() {
    while (true) {
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: make room, or stop accepting until the next sweep.
          if (!MakeRoom()) {
            // The waiting client keeps the listener ready, so epoll_wait would return at once
            // again and again; with no events asked for, it rests until Sweep turns it on.
            Watch(listen_fd_, 0, EPOLL_CTL_MOD);
            accept_paused_ = true;
            return;
          }
          continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN: nothing more to accept
      }
      int port = 0;
      std::string address = AddressText(peer, port);
      if (per_address_[address] >= limits_.max_per_address) {
        SendAtOnce(fd, ErrorAnswer(429, "too many connections from " + address));
        close(fd);
        NoteRefused("too many connections from " + address);
        continue;
      }
      // Comes after the limit per address, so a client over its own share is refused before it can
      // push out somebody else's connection. At the total limit a newcomer is refused only if no
      // connection is still receiving.
      if (connections_.size() >= limits_.max_connections && !MakeRoom()) {
        SendAtOnce(fd, ErrorAnswer(503, "too many connections"));
        close(fd);
        NoteRefused("too many connections in all");
        continue;
      }
      auto c = std::make_unique<Connection>(limits_.framing);
      c->fd = fd;
      c->id = ++last_id_;
      c->started = Clock::now();
      c->deadline = c->started + limits_.receive_time;
      c->address = std::move(address);
      c->port = port;
      sockaddr_storage local{};
      size = sizeof local;
      // Asked for each connection, since a listener on a wildcard address does not know which
      // local address the client reached.
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
      c->local_ip = AddressText(local, c->local_port);
      // Paired with the decrement in Close.
      ++per_address_[c->address];
      Watch(fd, EPOLLIN, EPOLL_CTL_ADD);
      connections_.emplace(fd, std::move(c));
    }
  }

  // Closes the connection that has waited longest for its request.
  bool MakeRoom() {
    Connection* oldest = nullptr;
    for (auto& [fd, c] : connections_) {
      if (c->phase == Connection::Phase::kReceiving && (!oldest || c->started < oldest->started)) {
        oldest = c.get();
      }
    }
    // Connections being worked on, sent to or drained are not given up for a newcomer.
    if (oldest == nullptr) return false;
    SendAtOnce(oldest->fd, ErrorAnswer(503, "closed to make room for another connection"));
    Close(*oldest);
    return true;
  }

  void NoteRefused(const std::string& why) {
    // One line per kind of trouble and minute at most: a flood must not flood the log.
    const auto now = Clock::now();
    if (now - last_note_ < std::chrono::minutes(1) && why == last_why_) return;
    last_note_ = now;
    last_why_ = why;
    log_("refused a connection: " + why);
  }

  // Reads until the socket is empty or the connection changes phase. Close destroys c, and Answer
  // may do so too, so the function returns straight after either.
  void Read(Connection& c) {
    char buffer[kReadSlice];
    while (true) {
      const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // This also drops a client that shuts down its sending side before its request is complete.
      // While draining, it is the normal end.
      if (n <= 0) return Close(c);  // the client is gone, or closed first
      if (c.phase == Connection::Phase::kDraining) {
        c.drained += static_cast<std::size_t>(n);
        // The deadline bounds draining in time, this bounds it in bytes; what arrives is thrown
        // away.
        if (c.drained > kMaxDrained) return Close(c);
        continue;
      }
      switch (c.framing.Add(std::string_view(buffer, static_cast<std::size_t>(n)))) {
        case RequestFraming::State::kNeedMore:
          if (c.framing.WaitsForContinue() && !c.continue_sent) {
            // The request stays incomplete until the body arrives, so without this flag further
            // reads could send the interim answer twice.
            c.continue_sent = true;
            SendAtOnce(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
          }
          continue;
        case RequestFraming::State::kRefused:
          return Answer(c, ErrorAnswer(c.framing.refusal_status(), c.framing.refusal()));
        case RequestFraming::State::kComplete:
          return Hand(c);
      }
    }
  }

  // Gives a complete request to a worker; its answer comes back by TakeAnswers.
  void Hand(Connection& c) {
    c.phase = Connection::Phase::kWorking;
    // Removed, not just set to no events: epoll reports errors and hang-ups even for an empty
    // mask, and the loop would then read a connection that is being worked on.
    Watch(c.fd, 0, EPOLL_CTL_DEL);
    auto request = std::make_shared<ReceivedRequest>();
    request->bytes = c.framing.request();
    request->remote_ip = c.address;
    request->remote_port = c.port;
    request->local_ip = c.local_ip;
    request->local_port = c.local_port;
    c.framing = RequestFraming(limits_.framing);  // lets the request's memory go
    // The worker gets copies and never the connection, which belongs to the loop thread. The id
    // goes along to be compared when the answer returns.
    const int fd = c.fd;
    const std::uint64_t id = c.id;
    const bool strip_continue = c.continue_sent;
    pool_->enqueue([this, request, fd, id, strip_continue] {
      std::string answer = answerer_(*request);
      // The front has said 100 Continue already.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (strip_continue && answer.compare(0, kContinue.size(), kContinue) == 0) {
        answer.erase(0, kContinue.size());
      }
      {
        const MutexLock lock(done_mutex_);
        done_.push_back({fd, id, std::move(answer)});
      }
      // After the push: woken earlier, the loop could find the list empty and leave this answer
      // lying until another wake-up.
      Wake();
    });
  }

  void TakeAnswers() EXCLUDES(done_mutex_) {
    std::vector<Done> done;
    {
      // Held only for the swap, so workers are not kept waiting while answers are sent.
      const MutexLock lock(done_mutex_);
      done.swap(done_);
    }
    for (Done& d : done) {
      auto found = connections_.find(d.fd);
      // An answer whose connection is gone is dropped, even if a new client now has the same
      // descriptor number.
      if (found == connections_.end() || found->second->id != d.id) continue;
      // Added, not modified, since Hand took the descriptor out of epoll; the false below keeps
      // Answer from modifying it again.
      Watch(d.fd, EPOLLOUT, EPOLL_CTL_ADD);
      Answer(*found->second, std::move(d.answer), false);
    }
  }

  // Writes `answer` and closes; a connection still watched for reading is
  // switched to writing.
  void Answer(Connection& c, std::string answer, bool watched = true) {
    c.phase = Connection::Phase::kSending;
    c.out = std::move(answer);
    c.written = 0;
    c.deadline = Clock::now() + limits_.send_time;
    // Counted in full before the bound is tested; Write then subtracts what it sends and Close
    // what is left.
    unsent_ += c.out.size();
    if (watched) Watch(c.fd, EPOLLOUT, EPOLL_CTL_MOD);
    // Clients that do not read their answers hold memory: past the bound, the
    // one that has held it longest is dropped.
    while (unsent_ > limits_.max_unsent_bytes) {
      Connection* oldest = nullptr;
      for (auto& [fd, other] : connections_) {
        if (other.get() != &c && other->phase == Connection::Phase::kSending &&
            (!oldest || other->deadline < oldest->deadline)) {
          oldest = other.get();
        }
      }
      // The new answer itself is not dropped. With a bound of 10 MB, 6 MB held by another client
      // and 6 MB new, the other is closed; a new answer of 12 MB alone still goes out.
      if (oldest == nullptr) break;
      Close(*oldest);
    }
    // Tried at once, without waiting for EPOLLOUT. It may close the connection, so callers must
    // not use c afterwards.
    Write(c);
  }

  void Write(Connection& c) {
    while (c.written < c.out.size()) {
      const ssize_t n =
          send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // The socket's buffer is full; written keeps the place, and the next EPOLLOUT goes on from
      // there.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return Close(c);
      c.written += static_cast<std::size_t>(n);
      unsent_ -= static_cast<std::size_t>(n);
    }
    // All written: end our side and read what the client still sends for a
    // moment, so that closing does not reset the answer away.
    c.out.clear();
    c.out.shrink_to_fit();
    // Ends only the sending side, so the client sees the end of the answer while its own bytes can
    // still be read.
    shutdown(c.fd, SHUT_WR);
    c.phase = Connection::Phase::kDraining;
    c.deadline = Clock::now() + limits_.linger;
    Watch(c.fd, EPOLLIN, EPOLL_CTL_MOD);
  }

  void Close(Connection& c) {
    // Copied because c is gone after the erase, which has to stay the last step.
    const int fd = c.fd;
    if (c.phase != Connection::Phase::kWorking) Watch(fd, 0, EPOLL_CTL_DEL);
    // In the other phases nothing of this connection is counted in unsent_.
    if (c.phase == Connection::Phase::kSending) unsent_ -= c.out.size() - c.written;
    if (auto count = per_address_.find(c.address); count != per_address_.end()) {
      if (--count->second == 0) per_address_.erase(count);
    }
    close(fd);
    connections_.erase(fd);  // destroys c
  }

  void Sweep(Clock::time_point now) {
    std::vector<Connection*> late;
    for (auto& [fd, c] : connections_) {
      // A worker may take as long as it needs: a command, for one, waits for its unit's outcome.
      // Other phases end within about one sweep of their deadline.
      if (c->phase != Connection::Phase::kWorking && now >= c->deadline) late.push_back(c.get());
    }
    for (Connection* c : late) {
      if (c->phase == Connection::Phase::kReceiving) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(limits_.receive_time).count();
        Answer(*c, ErrorAnswer(408, "the request did not arrive whole within " +
                                        std::to_string(seconds) + " s"));
      } else {
        Close(*c);
      }
    }
    // Descriptors may have been freed since; if not, Accept pauses again.
    if (accept_paused_) {
      accept_paused_ = false;
      Watch(listen_fd_, EPOLLIN, EPOLL_CTL_MOD);
    }
  }

  struct Done {
    int fd;
    // Needed beside fd, whose number can be used again.
    std::uint64_t id;
    std::string answer;
  };

  // These three refer to members of HttpFront, which therefore has to outlive the loop.
  const FrontLimits& limits_;
  const Answerer& answerer_;
  const std::function<void(const std::string&)>& log_;
  int epoll_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  // Atomic because RequestStop sets it from another thread.
  std::atomic<bool> stop_{false};
  bool accept_paused_ = false;
  std::size_t unsent_ = 0;  // bytes of answers not yet written, in all
  std::uint64_t last_id_ = 0;
  std::map<int, std::unique_ptr<Connection>> connections_;
  std::map<std::string, std::size_t> per_address_;
  Mutex done_mutex_;
  std::vector<Done> done_ GUARDED_BY(done_mutex_);
  std::unique_ptr<httplib::ThreadPool> pool_;
  Clock::time_point last_note_{};
  std::string last_why_;
};

HttpFront::HttpFront(FrontLimits limits, Answerer answerer,
                     std::function<void(const std::string&)> log)
    : limits_(limits), answerer_(std::move(answerer)), log_(std::move(log)) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // A soft limit of 1024 leaves 960 connections; at 80 or below the figure is 16.
    const std::size_t usable =
        files.rlim_cur > kReservedFds + 16 ? files.rlim_cur - kReservedFds : 16;
    limits_.max_connections = std::min(limits_.max_connections, usable);
  }
  // Made last, once the connection limit has its final value and the members it refers to are set.
  loop_ = std::make_unique<Loop>(limits_, answerer_, log_);
}

// A std::thread destroyed while joinable ends the process, so the loop is stopped and joined
// first.
HttpFront::~HttpFront() { Stop(); }

std::string HttpFront::Listen(const std::string& host, int port) {
  return loop_->Listen(host, port, port_);
}

// Works once: after a stop the listener is closed and stop_ stays set, so a second Run would end
// at once.
void HttpFront::Start() {
  thread_ = std::thread([this] { loop_->Run(); });
}

void HttpFront::Stop() {
  // Makes a second Stop, or one without Start, do nothing.
  if (thread_.joinable()) {
    loop_->RequestStop();
    thread_.join();
  }
}

}  // namespace vedahost
