#include "runner/config/usage_text.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <vector>

#include "runner/config/input_file.h"

namespace vedahost {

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

// The option a CLI11 message starts with ("--tcp: ...", "--tcp excludes ..."),
// and what follows it.
bool Split(const std::string& message, const std::string& after, std::string& option,
           std::string& rest) {
  if (message.rfind("-", 0) != 0) return false;
  const std::size_t end = message.find(after);
  if (end == std::string::npos || message.find(' ') < end) return false;
  option = message.substr(0, end);
  rest = message.substr(end + after.size());
  return true;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string UsageText(const CLI::ParseError& error, const CLI::App& app) {
  const std::string message = error.what();
  if (const auto* extras = dynamic_cast<const CLI::ExtrasError*>(&error)) {
    return UnexpectedText(*extras, app);
  }
  std::string option;
  std::string rest;
  // "Could not convert: --control = abc,1"
  const std::string convert = "Could not convert: ";
  if (message.rfind(convert, 0) == 0 &&
      Split(message.substr(convert.size()), " = ", option, rest)) {
    return option + ": '" + ValueText(rest) + "' is not " + Takes(app, option);
  }
  // "--tcp: 1 required TEXT:HOST:PORT missing"
  if (Split(message, ": ", option, rest) && EndsWith(rest, " missing") &&
      rest.find(" required ") != std::string::npos) {
    return option + " needs " + Takes(app, option);
  }
  // "--unit: At Most 1 required but received 2"
  if (Split(message, ": ", option, rest) && rest.rfind("At Most 1 required but received", 0) == 0) {
    return option + " is given more than once";
  }
  // "--tcp excludes --rtu"
  if (Split(message, " excludes ", option, rest) && rest.find(' ') == std::string::npos) {
    return option + " and " + rest + " cannot be given together";
  }
  return message;  // the checks' own lines ("--rounds: '0' is not ...") and the rest
}

}  // namespace vedahost
