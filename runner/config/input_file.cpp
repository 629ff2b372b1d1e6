#include "runner/config/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string Refusal(const std::string& path, const std::string& what, const std::string& why) {
  return "cannot read " + what + " " + path + ": " + why;
}

// Why a file of this status is not one to read; empty when it is.
std::string StatusProblem(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return "it is a directory";
  if (S_ISFIFO(status.st_mode)) return "it is a named pipe, not a file";
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "it is a device, not a file";
  if (S_ISSOCK(status.st_mode)) return "it is a socket, not a file";
  if (!S_ISREG(status.st_mode)) return "it is not a regular file";
  if (static_cast<unsigned long long>(status.st_size) > kInputFileLimit) {
    return "it has " + std::to_string(status.st_size) + " bytes, more than the " +
           std::to_string(kInputFileLimit / (1024 * 1024)) + " MiB a file may have";
  }
  return {};
}

}  // namespace

std::string CheckInputFile(const std::string& path, const std::string& what) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return Refusal(path, what, std::strerror(errno));
  if (std::string why = StatusProblem(status); !why.empty()) return Refusal(path, what, why);
  return {};
}

std::string ReadInputFile(const std::string& path, const std::string& what, std::string& text) {
  if (std::string why = CheckInputFile(path, what); !why.empty()) return why;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Refusal(path, what, std::strerror(errno));
  struct stat status {};
  std::string why = ::fstat(fd, &status) != 0 ? std::strerror(errno) : StatusProblem(status);
  text.clear();
  char buffer[65536];
  while (why.empty()) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
    } else if (n == 0) {
      break;
    } else if (text.size() + static_cast<std::size_t>(n) > kInputFileLimit) {
      // It grew while being read.
      why = "it has more than the " + std::to_string(kInputFileLimit / (1024 * 1024)) +
            " MiB a file may have";
    } else {
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return why.empty() ? std::string() : Refusal(path, what, why);
}
