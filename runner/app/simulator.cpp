#include "runner/app/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vedahost {

namespace {

constexpr char kListening[] = "vedasim: listening on ";
const std::chrono::seconds kStartTimeout(10);

}  // namespace

Simulator::~Simulator() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string Simulator::Start(const std::string& program, std::string& address) {
  if (access(program.c_str(), X_OK) != 0) {
    return "cannot start the simulator " + program + ": " + std::strerror(errno);
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    return std::string("cannot start the simulator: ") + std::strerror(errno);
  }
  std::string tcp = "127.0.0.1:0";
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--tcp"), tcp.data(),
                  nullptr};
  const pid_t parent = getpid();
  // Forked rather than spawned: the child must ask to end with its parent
  // before it runs the simulator. Only async-signal-safe calls follow.
  pid_ = fork();
  if (pid_ == 0) {
    // The simulator ends with vedahost, however vedahost ends (this thread,
    // the main one, lives as long as the process). If vedahost is gone
    // already, the request came too late: end now.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
    // A process group of its own: Ctrl-C reaches vedahost, which then stops
    // the simulator after its last round, instead of both at once.
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0) _exit(127);
    execv(program.c_str(), argv);
    _exit(127);
  }
  const int forked = errno;
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return "cannot start the simulator " + program + ": " + std::strerror(forked);
  }

  // Its first line says where it listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  const std::size_t at = line.find(kListening);
  if (at == std::string::npos) return "the simulator " + program + " did not start listening";
  address = line.substr(at + sizeof kListening - 1);
  address = address.substr(0, address.find('\n'));
  return {};
}

}  // namespace vedahost
