#include "runner/base/journal_priority.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vedahost {

namespace {

constexpr int kError = 3;
constexpr int kWarning = 4;
constexpr int kNotice = 5;
constexpr int kInfo = 6;

const char kRunnerLine[] = "vedahost: ";

// Runner lines that are not errors, by a fragment of their text; the first
// match wins. Lines not listed say why something failed: errors.
struct Marked {
  const char* fragment;
  int priority;
};
const Marked kMarked[] = {
    {": unknown key ", kWarning},                // settings keys the device ignores
    {"other users can read", kWarning},          // a password file to chmod
    {"web: refused a command from ", kWarning},  // web: a refused command
    {": no outcome in time", kWarning},          // web: a command without answer
    {"mqtt: lost the broker at ", kWarning},     // mqtt: reconnects by itself
    {"mqtt: cannot connect to ", kWarning},      // mqtt: tries again with back-off
    {" refused the connection", kWarning},       // mqtt: tries again
    {"storing works again", kNotice},            // history: trouble over
    {" is back", kNotice},                       // mqtt: broker back
    {"mqtt: connected to ", kNotice},            // mqtt: first connection
    {" queued", kNotice},                        // web: a command taken
    {": status ", kNotice},                      // web: a command's outcome
    {"web page at ", kNotice},                   // web: where the page is
    {"polling the built-in simulated unit", kNotice},
    {": mode ", kNotice},  // the mode each unit runs in
};

}  // namespace

int JournalPriority(const std::string& line) {
  if (line.compare(0, sizeof kRunnerLine - 1, kRunnerLine) != 0) return kInfo;
  for (const Marked& marked : kMarked) {
    if (line.find(marked.fragment) != std::string::npos) return marked.priority;
  }
  return kError;
}

bool StandardErrorIsJournal() {
  static const bool journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
  }();
  return journal;
}

std::string JournalPrefix(const std::string& line) {
  if (!StandardErrorIsJournal()) return {};
  return "<" + std::to_string(JournalPriority(line)) + ">";
}

}  // namespace vedahost
