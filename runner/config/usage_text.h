// The one line a command-line mistake is said in. CLI11's own messages
// ("Could not convert: --control = abc,1", "The following arguments were not
// expected: ...") are rewritten into the runner's terms: the option, what it
// takes, and for an unknown option the one it likely means.
#pragma once

#include <string>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace vedahost {

// The line for `error` from parsing `app`'s command line, without the
// program's prefix.
std::string UsageText(const CLI::ParseError& error, const CLI::App& app);

}  // namespace vedahost
