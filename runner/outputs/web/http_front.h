// The web server's front: it owns the listening socket and every client
// connection, and hands a request to a worker only once the whole request has
// arrived. One thread runs an epoll loop over all connections, so a client
// that sends slowly, or nothing, holds a few bytes of memory and no thread:
//  - a request must arrive whole within a fixed time from the connection's
//    start (not renewed by each byte), or it is answered 408 and closed;
//  - the head and the body are held to FramingLimits as they arrive,
//    chunked bodies included (413 or 431 before the rest is read);
//  - connections are capped per client address and in all; at the cap a new
//    connection takes the place of the one that has waited longest for its
//    request, so idle connections cannot lock clients out;
//  - a connection carries one request; the answer is written by the loop,
//    so a client that does not read holds no worker either, and answers not
//    yet taken are bounded in all (past the bound the oldest is dropped).
// Workers (a fixed pool) only turn a complete request into a complete answer.
//
// Every refusal is a JSON body {"error": why} with a 4xx status.
// Start/Stop from one thread; the answerer runs on the worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "runner/outputs/web/request_framing.h"

namespace vedahost {

struct FrontLimits {
  std::chrono::milliseconds receive_time{10000};  // from connecting to the request's last byte
  std::chrono::milliseconds send_time{20000};     // to write the answer out
  std::chrono::milliseconds linger{1000};         // reading what a refused client still sends
  std::size_t max_connections = 4096;             // in all (lowered to what the fd limit allows)
  std::size_t max_per_address = 64;
  // Answers written but not yet taken by their clients, in all.
  std::size_t max_unsent_bytes = 64 * 1024 * 1024;
  int workers = 8;
  FramingLimits framing;
};

struct ReceivedRequest {
  std::string bytes;  // head and body, as RequestFraming found them
  std::string remote_ip;
  int remote_port = 0;
  std::string local_ip;
  int local_port = 0;
};

class HttpFront {
 public:
  // Turns a request into the whole answer's bytes (status line to body).
  using Answerer = std::function<std::string(const ReceivedRequest&)>;

  HttpFront(FrontLimits limits, Answerer answerer, std::function<void(const std::string&)> log);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Binds `host`:`port` (port 0: any free port). Returns an empty text or why not.
  [[nodiscard]] std::string Listen(const std::string& host, int port);
  int Port() const { return port_; }
  // The connection cap in force, after the fd limit.
  std::size_t MaxConnections() const { return limits_.max_connections; }
  void Start();
  // Closes every connection; waits for the workers' answers in progress.
  void Stop();

  // A whole answer with a JSON body {"error": why}, closing the connection.
  static std::string ErrorAnswer(int status, const std::string& why);

 private:
  class Loop;
  FrontLimits limits_;
  Answerer answerer_;
  std::function<void(const std::string&)> log_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace vedahost
