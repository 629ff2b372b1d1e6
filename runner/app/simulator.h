// The built-in simulated unit: vedasim started as a child process on a free
// loopback port, for trying the driver without hardware. It ends with
// vedahost: stopped by the destructor, and sent SIGTERM by the kernel when
// vedahost dies without a clean stop (SIGKILL, a crash).
#pragma once

#include <sys/types.h>

#include <string>

namespace vedahost {

class Simulator {
 public:
  Simulator() = default;
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Starts `program` listening on 127.0.0.1 and waits until it says where.
  // Call it from the main thread: the child's death signal follows the
  // thread that started it.
  // Returns an empty text and sets `address` (HOST:PORT), or why not.
  [[nodiscard]] std::string Start(const std::string& program, std::string& address);

 private:
  pid_t pid_ = -1;
};

}  // namespace vedahost
