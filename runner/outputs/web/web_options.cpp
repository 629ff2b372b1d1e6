/*
 * Declares the web flags to CLI11 and, after parsing, tells an absent --web from one given without
 * a value.
 */
#include "runner/outputs/web/web_options.h"

#include <CLI/CLI.hpp>

#include "runner/outputs/web/web_server.h"

namespace vedahost {

// CLI11 keeps references to address_ and token_file_ and writes to them while parsing, so this
// object must stay in place until then.
void WebFlags::Add(CLI::App& app) {
  web_option_ = app.add_option("--web", address_,
                               "serve the web page, API and /metrics at ADDRESS:PORT (default " +
                                   std::string(kDefaultAddress) + "; port 0 picks a free one)")
                    ->expected(0, 1)
                    ->check(CLI::Validator(
                        [](std::string& text) {
                          // Checked here, so that a mistyped address is a usage
                          // error before any unit or history file is touched.
                          WebAddress address;
                          // An empty text is --web without a value: it passes here, and Address()
                          // puts kDefaultAddress in its place. Otherwise the parser's answer
                          // serves as it is, since CLI11 too takes an empty text to mean valid.
                          return text.empty() ? std::string() : ParseWebAddress(text, address);
                        },
                        "ADDRESS:PORT"));
  app.add_option("--web-token", token_file_,
                 "a file whose first line is the token that commands from the web need "
                 "(without it the page is read-only)")
      ->needs(web_option_);
}

std::optional<std::string> WebFlags::Address() const {
  if (web_option_ == nullptr || web_option_->count() == 0) return std::nullopt;
  return address_.empty() ? std::string(kDefaultAddress) : address_;
}

}  // namespace vedahost
