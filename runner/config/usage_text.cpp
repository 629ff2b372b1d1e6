#include "runner/config/usage_text.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <regex>
#include <vector>

#include "runner/config/input_file.h"

namespace {

// Every long option of `app` and of its subcommands, "--name".
std::vector<std::string> OptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  for (const CLI::App* command : app.get_subcommands({})) {
    names.push_back(command->get_name());
    for (const std::string& name : OptionNames(*command)) names.push_back(name);
  }
  return names;
}

// The option's value as the user would write it: CLI11 joins values with ','.
std::string ValueText(std::string joined) {
  for (char& c : joined) {
    if (c == ',') c = ' ';
  }
  return joined;
}

// What an option takes, in the words of its help ("CODE INPUT: ...") or its
// type ("HOST:PORT").
std::string Takes(const CLI::App& app, const std::string& name) {
  const CLI::Option* option = nullptr;
  try {
    option = app.get_option(name);
  } catch (const CLI::OptionNotFound&) {
    return {};
  }
  const std::string& help = option->get_description();
  if (const auto colon = help.find(':');
      colon != std::string::npos && colon < 16 && help.find(' ') > 0 &&
      help.substr(0, colon).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ ") == std::string::npos) {
    return help.substr(0, colon);
  }
  const std::string type = option->get_type_name();
  const auto colon = type.find(':');
  const std::string range = colon != std::string::npos ? type.substr(colon + 1) : type;
  // "1 to 1000000000", "seconds, 0 to 86400": a value in that range.
  if (range.rfind("seconds, ", 0) == 0) return "a number of seconds from " + range.substr(9);
  if (range == "TEXT") return "a value";
  return std::isdigit(static_cast<unsigned char>(range.front())) != 0 ||
                 range.find(" to ") != std::string::npos
             ? "a value from " + range
             : range;
}

std::string UnexpectedText(const CLI::ExtrasError& error, const CLI::App& app) {
  // "The following argument(s) was/were not expected: A B"
  const std::string message = error.what();
  const std::string words = message.substr(message.find(':') + 1);
  std::vector<std::string> extras;
  std::string word;
  for (char c : words + " ") {
    if (c == ' ') {
      if (!word.empty()) extras.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  for (const std::string& extra : extras) {
    if (extra.rfind("-", 0) != 0) continue;
    const std::string name = extra.substr(0, extra.find('='));
    const std::vector<std::string> names = OptionNames(app);
    // An option of another command, given in the wrong place, is no typo.
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      return name + " is not an option of this command (vedahost --help lists them)";
    }
    const std::string near = ClosestKey(name, names);
    return "unknown option " + name +
           (near.empty() ? " (vedahost --help lists them)" : " (did you mean " + near + "?)");
  }
  return "unexpected argument '" + (extras.empty() ? std::string() : extras.front()) +
         "' (vedahost --help lists the options)";
}

}  // namespace

std::string UsageText(const CLI::ParseError& error, const CLI::App& app) {
  const std::string message = error.what();
  if (const auto* extras = dynamic_cast<const CLI::ExtrasError*>(&error)) {
    return UnexpectedText(*extras, app);
  }
  std::smatch m;
  // "Could not convert: --control = abc,1"
  static const std::regex kConvert(R"(Could not convert: (\S+) = (.*))");
  if (std::regex_match(message, m, kConvert)) {
    return m[1].str() + ": '" + ValueText(m[2].str()) + "' is not " + Takes(app, m[1].str());
  }
  // "--tcp: 1 required TEXT:HOST:PORT missing"
  static const std::regex kMissing(R"((\S+): \d+ required .* missing)");
  if (std::regex_match(message, m, kMissing)) {
    return m[1].str() + " needs " + Takes(app, m[1].str());
  }
  // "--unit: At Most 1 required but received 2"
  static const std::regex kTwice(R"((\S+): At Most 1 required but received \d+)");
  if (std::regex_match(message, m, kTwice)) return m[1].str() + " is given more than once";
  // "--tcp excludes --rtu"
  static const std::regex kExcludes(R"((\S+) excludes (\S+))");
  if (std::regex_match(message, m, kExcludes)) {
    return m[1].str() + " and " + m[2].str() + " cannot be given together";
  }
  return message;  // the checks' own lines ("--rounds: '0' is not ...") and the rest
}
