/*
 * Reads size-limited regular files into memory, parses them as JSON on request, and helps to word
 * complaints about their contents. Functions that can fail return the reason as text, with an
 * empty string for success, so ReadJsonFile passes on what ReadInputFile reports and ReadInputFile
 * what CheckInputFile does. StatusProblem judges a file both by its path and again once it is
 * open.
 */
#include "runner/config/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "runner/base/json_text.h"

namespace vedahost {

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
  // Checked by path first, so that a pipe or device found there is refused without being opened.
  if (std::string why = CheckInputFile(path, what); !why.empty()) return why;
  // The path may name something else by now: without O_NONBLOCK, opening a pipe that has no writer
  // would wait for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Refusal(path, what, std::strerror(errno));
  struct stat status {};
  // Judges the file actually opened. A reason found here skips the read loop but still reaches the
  // close.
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

namespace {

// Edit distance, for suggesting the key a typo meant.
std::size_t Distance(const std::string& a, const std::string& b) {
  // One row of the edit table is enough: row[j] is the distance from the part of a handled so far
  // to the first j characters of b, and diagonal keeps the previous row's value at j - 1 before it
  // is overwritten. "prot" against "port" gives 2.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string ClosestKey(const std::string& key, const std::vector<std::string>& known) {
  std::string best;
  std::size_t best_distance = 3;  // a typo changes at most two characters
  for (const std::string& k : known) {
    const std::size_t d = Distance(key, k);
    // On a tie the earlier key stays. A distance below the key's own length rules out a key
    // sharing nothing with the input: "x" against "ab" is 2, so "ab" is not suggested.
    if (d < best_distance && d < k.size()) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

char ParseParity(const std::string& text) {
  if (text.size() != 1) return 0;
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return c == 'N' || c == 'E' || c == 'O' ? c : 0;
}

std::string ReadJsonFile(const std::string& path, const std::string& what, Json::Value& value,
                         JsonLimits limits) {
  std::string text;
  if (std::string why = ReadInputFile(path, what, text); !why.empty()) return why;
  // Replaces the caller's max_bytes with the limit the read above already enforced; limits is a
  // copy, so the caller's own is untouched.
  limits.max_bytes = kInputFileLimit;
  if (std::string why = ParseJsonText(text, value, limits); !why.empty()) {
    return what + " " + path + " " + why;
  }
  return {};
}

}  // namespace vedahost
