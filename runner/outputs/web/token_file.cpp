/*
 * Extracts the token from a file's first line, and tells a refusal, in the returned text, from a
 * mere warning about the file's permissions.
 */
#include "runner/outputs/web/token_file.h"

#include <sys/stat.h>

#include <fstream>

namespace vedahost {

std::string ReadTokenFile(const std::string& path, std::string& token, std::string& warning) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "token file " + path + " cannot be read";
  std::string line;
  std::getline(file, line);
  const char* const kSpace = " \t\r\n\v\f";
  const auto first = line.find_first_not_of(kSpace);
  // The trim also drops the '\r' that getline() leaves in a file with CRLF line ends: "abc \r"
  // gives "abc".
  token = first == std::string::npos
              ? std::string()
              : line.substr(first, line.find_last_not_of(kSpace) - first + 1);
  if (token.empty()) return "token file " + path + " holds no token on its first line";
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    warning = "web: other users can read the token file " + path + " (chmod 600 it)";
  }
  return {};
}

}  // namespace vedahost
