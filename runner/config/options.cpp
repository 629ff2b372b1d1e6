/*
 * Turns vedahost's command line into filled option structs and refuses combinations that make no
 * sense. Each Add binds flags to members, with validators that check the text and may rewrite it,
 * and parsing writes through those bindings. Finish, called after parsing, takes over values for
 * which "not given" must stay distinct from a number. ThatDoNotApply also works on the parsed
 * flags, by how often each was given. The bound objects must stay in place until parsing is over,
 * and the CLI::App must outlive these calls because it owns the option pointers kept here.
 */
#include "runner/config/options.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "runner/config/input_file.h"
#include "runner/config/transport.h"

namespace vedahost {

namespace {

// A bound as people write it: no exponent, no trailing zeros.
std::string Plain(double value) {
  // The size test runs before the cast, which would be undefined for a double beyond long long.
  // 86400.0 gives "86400", where std::to_string of the double would give "86400.000000".
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  std::ostringstream text;
  text << value;
  return text.str();
}

}  // namespace

CLI::Validator WholeNumber(long long low, long long high) {
  const std::string range = std::to_string(low) + " to " + std::to_string(high);
  return CLI::Validator(
      [low, high, range](std::string& text) -> std::string {
        // strtoll sets errno on overflow but does not clear it, so an old ERANGE would refuse a
        // good number.
        errno = 0;
        char* end = nullptr;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        // An empty text needs its own test: strtoll then leaves `end` at the terminating zero,
        // just as after a full number. "12x" stops at the x, and a number too long for long long
        // is clamped and shows in errno.
        if (text.empty() || *end != '\0' || errno == ERANGE || value < low || value > high) {
          return "'" + text + "' is not a whole number from " + range;
        }
        // "010" was read as 10 here and becomes "10", so a leading zero cannot give it another
        // base in CLI11's own conversion.
        text = std::to_string(value);
        return {};
      },
      range);
}

CLI::Validator Seconds(double low, double high) {
  const std::string range = Plain(low) + " to " + Plain(high);
  return CLI::Validator(
      [low, high, range](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // No "nan", "inf" or hexadecimal: seconds as people write them.
        const bool decimal = text.find_first_not_of("0123456789.+-eE") == std::string::npos;
        // "1e999" overflows to infinity and is stopped by isfinite; "-" or "e5" converts nothing,
        // so `end` still points at its first character.
        if (text.empty() || !decimal || *end != '\0' || !std::isfinite(value) || value < low ||
            value > high) {
          return "'" + text + "' is not a number of seconds from " + range;
        }
        return {};
      },
      "seconds, " + range);
}

CLI::Validator TcpAddressText() {
  return CLI::Validator(
      [](std::string& text) {
        std::string why;
        return ParseTcpEndpoint(text, why) ? std::string() : why;
      },
      "HOST:PORT");
}

CLI::Validator ParityText() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const char parity = ParseParity(text);
        if (parity == 0) return "'" + text + "' is not N, E or O";
        text = std::string(1, parity);
        return {};
      },
      "N, E or O");
}

// CLI11 keeps references to the members bound here, and capture_default_str copies their present
// values into the help, so the defaults have to be in place before Add runs.
void RunFlags::Add(CLI::App& app, const char* settings_help, const std::string& control_example) {
  Options& o = options;
  app.footer(settings_help);
  app.add_option("--plugin", o.plugin,
                 "plug-in to load (default: vedadud.so beside vedahost, else the installed one)");
  app.add_flag("--version", o.version, "print the version and the plug-in it loads, then exit");

  auto* tcp = app.add_option("--tcp", o.tcp, "a unit's Modbus TCP address, HOST:PORT")
                  ->transform(TcpAddressText());
  auto* rtu = app.add_option("--rtu", o.rtu, "a unit's serial device, Modbus RTU");
  auto* rtu_tcp = app.add_option("--rtu-tcp", o.rtu_tcp,
                                 "a unit's Modbus RTU frames on TCP (a serial device server in "
                                 "transparent mode), HOST:PORT")
                      ->transform(TcpAddressText());
  auto* config = app.add_option("--config", o.config, "a site file listing several units");
  auto* simulate =
      app.add_flag("--simulate", o.simulate, "poll a built-in simulated unit (vedasim)");
  // CLI11 makes an exclusion hold both ways, so each pair is named once: five ways to give a unit
  // make 4 + 3 + 2 + 1 = 10 pairs. Giving none of them is left to ThatDoNotApply.
  tcp->excludes(rtu, rtu_tcp, config, simulate);
  rtu->excludes(rtu_tcp, config, simulate);
  rtu_tcp->excludes(config, simulate);
  config->excludes(simulate);
  app.add_option("--unit", o.unit, "Modbus unit id")
      ->capture_default_str()
      ->transform(WholeNumber(0, 255));
  app.add_option("--data-id", o.data_id, "the device's data id")
      ->capture_default_str()
      ->transform(WholeNumber(0, 4294967295LL));
  app.add_option("--settings", o.settings, "device settings, a JSON file (default: {})");
  // No capture_default_str: the stored default is 0, which stands for the device's own rate and
  // lies below kLowestBaud, so it cannot be typed.
  app.add_option("--baud", o.baud,
                 "serial baud rate (default: the device's \"baudRate\" setting, 9600)")
      ->transform(WholeNumber(kLowestBaud, kHighestBaud));
  app.add_option("--parity", o.parity, "serial parity N, E or O")
      ->capture_default_str()
      ->transform(ParityText());
  app.add_option("--data-bits", o.data_bits, "serial data bits")
      ->capture_default_str()
      ->transform(WholeNumber(5, 8));
  app.add_option("--stop-bits", o.stop_bits, "serial stop bits")
      ->capture_default_str()
      ->transform(WholeNumber(1, 2));
  app.add_option("--timeout-ms", o.timeout_ms, "reply timeout of each request")
      ->capture_default_str()
      ->transform(WholeNumber(1, 600000));
  app.add_option("--retries", o.retries, "times a request that timed out is sent again")
      ->capture_default_str()
      ->transform(WholeNumber(0, 10));
  app.add_option("--gap-ms", o.gap_ms, "pause before each request")
      ->capture_default_str()
      ->transform(WholeNumber(0, 60000));
  app.add_option("--io-threads", o.io_threads,
                 "threads serving the TCP units' connections (default: one per 1000 units, "
                 "at most one per core and at most 4)")
      ->transform(WholeNumber(1, 256));
  rounds_option_ = app.add_option("--rounds", rounds_, "stop after this many completed rounds")
                       ->transform(WholeNumber(1, 1000000000));
  app.add_option("--interval", o.interval, "seconds between round starts")
      ->capture_default_str()
      ->transform(Seconds(0, kLongestInterval));
  app.add_flag("--trace", o.trace, "write every framework call as a JSON line");
  app.add_flag("--print-document", o.print_document,
               "write the data document as a JSON line after each completed round");
  auto* quiet = app.add_flag("--quiet", o.quiet,
                             "drop the driver's own diagnostic lines (by default on standard "
                             "error with --trace or --print-document; always in the trace)");
  app.add_flag("--verbose", o.verbose,
               "show the driver's own diagnostic lines on standard error in the live view too")
      ->excludes(quiet);
  app.add_option("--control", o.controls,
                 "CODE INPUT: a command for the unit after the first round, e.g. " +
                     control_example + "; may be given more than once");
  auto* history = app.add_option("--history", o.history, "history and alarm file (SQLite)")
                      ->capture_default_str();
  // o.history keeps its default name under this flag, so a name in it does not mean that history
  // is kept.
  app.add_flag("--no-history", o.no_history, "keep no history file")->excludes(history);
  app.add_option("--cache-max-age", o.cache_max_age,
                 "seconds a stored record may be old to be loaded at start")
      ->capture_default_str()
      ->transform(WholeNumber(0, 31536000));
  communication_alarm_option_ =
      app.add_option("--comm-alarm-after", communication_alarm_after_,
                     "seconds of failed rounds before a unit's communication alarm is raised "
                     "(default: three intervals, at least 10)")
          ->transform(Seconds(0, kLongestInterval));
  app.add_option("--history-days", o.history_days,
                 "days records and alarm events are kept in the history file (0: all)")
      ->capture_default_str()
      ->transform(WholeNumber(0, 36500));
}

// Without the flags the optionals stay empty: "--rounds 5" gives 5, while no --rounds gives
// nullopt and not the 0 in rounds_. The alarm delay needs this most, as a typed 0 is valid there
// and must differ from "not given".
void RunFlags::Finish() {
  if (rounds_option_->count() > 0) options.rounds = rounds_;
  if (communication_alarm_option_->count() > 0) {
    options.communication_alarm_after = communication_alarm_after_;
  }
}

// With a subcommand or --version, a flag is refused unless it is on a short list; for a run, a
// flag is accepted unless a rule's condition fails. The first complaint found is returned, so two
// misplaced flags are reported one at a time.
std::string RunFlags::ThatDoNotApply(const CLI::App& app, const CLI::App* command) const {
  if (command != nullptr || options.version) {
    // The subcommands read the history file or a site file only.
    const std::string what =
        command != nullptr ? "'vedahost " + command->get_name() + "'" : std::string("--version");
    if (command != nullptr && options.version) return "--version " + what + ": give one";
    // Flags that other code registered on `app` are looked at too, so a new flag is refused with
    // the subcommands until its name is added to the test below.
    for (const CLI::Option* option : app.get_options()) {
      const std::string name = option->get_name();
      // --plugin and --history fill strings that subcommands share through their Add, so a value
      // given before the subcommand's name still counts.
      if (option->count() > 0 && name != "--plugin" && name != "--history" && name != "--version") {
        return name + " does not apply to " + what;
      }
    }
    return {};
  }
  // `applies` is whether the flag has a meaning in this run; `why` follows the flag's name in the
  // message and so starts with a verb.
  struct Rule {
    const char* option;
    bool applies;
    const char* why;
  };
  const bool serial = !options.rtu.empty();
  const bool site = !options.config.empty();
  const char* const serial_only =
      "applies to --rtu only (a site file gives it in each unit's \"rtu\")";
  const Rule rules[] = {
      {"--baud", serial, serial_only},
      {"--parity", serial, serial_only},
      {"--data-bits", serial, serial_only},
      {"--stop-bits", serial, serial_only},
      {"--unit", !site, "does not apply with --config: give each unit's \"unit\" in the site file"},
      {"--data-id", !site,
       "does not apply with --config: give each unit's \"data_id\" in the site file"},
      {"--settings", !site,
       "does not apply with --config: give each unit's \"settings\" in the site file"},
      {"--interval", !site,
       "does not apply with --config: give each unit's \"interval\" in the site file"},
      {"--control", !site,
       "needs a single unit; give a site's commands in each unit's \"controls\""},
      {"--cache-max-age", !options.no_history,
       "does not apply with --no-history: there is no history to load from"},
  };
  for (const Rule& rule : rules) {
    // The count is tested, not the value: "--config site.json --unit 1" is refused although 1 is
    // the default. get_option throws for a name that is not registered, so the names in the table
    // must match those in Add.
    if (!rule.applies && app.get_option(rule.option)->count() > 0) {
      return std::string(rule.option) + " " + rule.why;
    }
  }
  // Comes last, so that a misplaced flag is named before the missing unit: "--baud 9600" alone is
  // told that it applies to --rtu only.
  if (options.tcp.empty() && options.rtu.empty() && options.rtu_tcp.empty() && !site &&
      !options.simulate) {
    return "give a unit: --tcp HOST:PORT, --rtu DEVICE, --rtu-tcp HOST:PORT, --config SITE.json "
           "or --simulate";
  }
  return {};
}

void LookBackCommands::Add(CLI::App& app, std::string& history, std::string& plugin) {
  history_ = app.add_subcommand("history", "print stored records as data documents");
  // CLI11 copies the parent's footer into a new subcommand, so clearing it has to come after
  // add_subcommand.
  history_->footer("");  // the settings help is the run's
  history_->add_option("--history", history, "history file")->capture_default_str();
  history_->add_option("--plugin", plugin,
                       "plug-in that renders the records (default: vedadud.so beside vedahost)");
  data_id_option_ = history_->add_option("--data-id", data_id_, "only this unit")
                        ->transform(WholeNumber(0, 4294967295LL));
  // Kept for last_given: a typed "--last 20" equals the default and could not be told from it by
  // value. The --last of `alarms` does not set it.
  last_option_ = history_
                     ->add_option("--last", options.last,
                                  "how many records (with --from/--to: at most, thinned)")
                     ->capture_default_str()
                     ->transform(WholeNumber(1, 1000000));
  history_->add_option("--format", options.format, "json (a document a line) or csv")
      ->capture_default_str()
      ->check(CLI::IsMember({"json", "csv"}));
  history_->add_option("--signals", signals_,
                       "csv: the signals' names, NAME,NAME,... (default all)");
  const CLI::Validator local_time(
      [](std::string& text) {
        return ParseLocalTime(text) ? std::string()
                                    : "'" + text + "' is not a local time YYYY-MM-DD[ HH:MM[:SS]]";
      },
      "TIME");
  history_
      ->add_option("--from", from_, "records stored from this local time, YYYY-MM-DD[ HH:MM[:SS]]")
      ->check(local_time);
  history_->add_option("--to", to_, "records stored up to this local time")->check(local_time);
  alarms_ = app.add_subcommand("alarms", "list active alarms and recent alarm events");
  alarms_->footer("");
  alarms_->add_option("--history", history, "history file")->capture_default_str();
  alarms_->add_option("--last", options.last, "how many events")
      ->capture_default_str()
      ->transform(WholeNumber(1, 1000000));
}

// To be called once, after parsing: a second call would append the signal names again.
void LookBackCommands::Finish() {
  if (data_id_option_->count() > 0) options.data_id = data_id_;
  options.last_given = last_option_->count() > 0;
  if (!from_.empty()) options.from = ParseLocalTime(from_);
  if (!to_.empty()) options.to = ParseLocalTime(to_);
  std::string name;
  // The added comma closes the last name. "A,,B" gives "A" and "B": the empty piece between the
  // commas is skipped, and an empty signals_ gives no names.
  for (char c : signals_ + ",") {
    if (c != ',') {
      name += c;
    } else if (!name.empty()) {
      options.signals.push_back(name);
      name.clear();
    }
  }
}

// Tries one format after another. "2026-12-21 14:51" fails the first for want of seconds and the
// second at the missing T, then matches the third to its end.
std::optional<std::int64_t> ParseLocalTime(const std::string& text) {
  for (const char* format :
       {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M", "%Y-%m-%d"}) {
    // Fresh for each format, so that a failed attempt leaves nothing behind and a date alone means
    // midnight.
    std::tm local{};
    const char* end = strptime(text.c_str(), format, &local);
    // A format must use up the whole text; "%Y-%m-%d" would otherwise accept "2026-12-21 25:99" as
    // a date.
    if (end == nullptr || *end != '\0') continue;
    // A 0 would tell mktime that this is standard time, and a summer time would come out an hour
    // off.
    local.tm_isdst = -1;  // as the clock was then
    const std::time_t t = std::mktime(&local);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(t);
  }
  return std::nullopt;
}

const CLI::App* LookBackCommands::Given() const {
  return history_->parsed() ? history_ : alarms_->parsed() ? alarms_ : nullptr;
}

bool LookBackCommands::History() const { return history_->parsed(); }

void CheckCommand::Add(CLI::App& app, std::string& plugin) {
  check_ = app.add_subcommand(
      "check", "check a site file, its settings, rule files and \"mqtt\" object, without polling");
  check_->footer("");  // the settings help is the run's
  // A positional argument. CLI11 demands it only when `check` itself is given, so a plain run is
  // not asked for a site.
  check_->add_option("site", site_, "the site file")->required();
  check_->add_option("--plugin", plugin, "plug-in to load");
}

const CLI::App* CheckCommand::Given() const { return check_->parsed() ? check_ : nullptr; }

}  // namespace vedahost
