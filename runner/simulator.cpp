/*
 * Runs the simulator as a child process and learns its address from what it prints. Start gives
 * the child a pipe as its standard output, waits for one whole line and cuts the address out of
 * it. The destructor ends the child by the pid that Start stored, so the object has to outlive
 * whoever uses the address.
 */
#include "runner/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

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
  int out[2];
  if (pipe(out) != 0) return std::string("cannot start the simulator: ") + std::strerror(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Port 0 lets the system choose a free port, which is why the address must be read back.
  std::string tcp = "127.0.0.1:0";
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--tcp"), tcp.data(),
                  nullptr};
  // A process group of its own: Ctrl-C reaches vedahost, which then stops
  // the simulator after its last round, instead of both at once.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go: while it is open, read would never see the end of
  // the output of a child that died early.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    pid_ = -1;
    return "cannot start the simulator " + program + ": " + std::strerror(spawned);
  }

  // Its first line says where it listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (line.find('\n') == std::string::npos) {
    // Worked out anew each round, so that a line arriving in pieces cannot stretch the ten
    // seconds.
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
  // sizeof counts the closing zero of the array, hence the 1 taken off.
  address = line.substr(at + sizeof kListening - 1);
  address = address.substr(0, address.find('\n'));
  return {};
}
