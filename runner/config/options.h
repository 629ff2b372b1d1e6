// vedahost's command line.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vedahost {

// Bounds shared by the command line and the site file.
inline constexpr double kLongestInterval = 86400;  // a day, in seconds
inline constexpr long kLowestBaud = 50;
inline constexpr long kHighestBaud = 4000000;

struct Options {
  std::string plugin;  // empty: vedadud.so next to the executable
  // One unit: exactly one transport, or a site file.
  std::string tcp;
  std::string rtu;        // serial device
  std::string rtu_tcp;    // HOST:PORT of RTU frames on TCP (a serial device server)
  std::string config;     // site file
  bool simulate = false;  // a built-in simulated unit
  int unit = 1;
  unsigned int data_id = 1;
  std::string settings;       // empty: settings_json, or {}
  Json::Value settings_json;  // built-in settings (for the simulated unit)
  // Serial line; a baud rate of 0 takes the device's own.
  int baud = 0;
  std::string parity = "N";
  int data_bits = 8;
  int stop_bits = 1;
  int timeout_ms = 1000;
  int retries = 1;
  int gap_ms = 0;
  // Threads that serve the TCP units' connections; 0: one per core, at most 4.
  int io_threads = 0;
  std::optional<long> rounds;
  double interval = 1.0;
  bool trace = false;
  bool quiet = false;           // drop the driver's own diagnostic lines
  bool verbose = false;         // show them in the live view too
  bool print_document = false;  // the data document after each completed round
  std::vector<std::pair<int, std::string>> controls;  // --control CODE INPUT
  std::string history = "vedahost.sqlite";
  bool no_history = false;
  int history_days = 30;                            // records and alarm events kept; 0 keeps all
  long cache_max_age = 600;                         // seconds
  std::optional<double> communication_alarm_after;  // seconds; unset: the default
  bool version = false;                             // print the version and the plug-in, then exit

  // The human view on standard output (not a trace or documents as JSON lines).
  bool Live() const { return !trace && !print_document; }
  // Whether the driver's own diagnostic lines reach standard error: in the
  // machine outputs as they come, in the live view only when asked for.
  bool DriverLinesShown() const { return !quiet && (verbose || !Live()); }
};

}  // namespace vedahost

namespace CLI {
class App;
class Option;
class Validator;
}  // namespace CLI

namespace vedahost {

// The run's own flags (its units, their link, history, the form of its
// output) on a command line, bound to an Options whose member initialisers
// are the defaults: each default is stated there and nowhere else. --web and
// --mqtt register their own flags beside these (outputs/web, outputs/mqtt).
class RunFlags {
 public:
  // `settings_help` (the help's footer) and `control_example` (a set-point
  // command's input) describe the plug-in; the caller knows it.
  void Add(CLI::App& app, const char* settings_help, const std::string& control_example);
  // After parsing: takes the flags that have no natural "unset" value.
  void Finish();
  // Options the rest of the command line makes meaningless are refused
  // rather than silently ignored: the complaint, or an empty text. `command`
  // is the subcommand given, or null for a run (or --version).
  [[nodiscard]] std::string ThatDoNotApply(const CLI::App& app, const CLI::App* command) const;

  Options options;

 private:
  long rounds_ = 0;
  CLI::Option* rounds_option_ = nullptr;
  double communication_alarm_after_ = 0;
  CLI::Option* communication_alarm_option_ = nullptr;
};

// `vedahost history` and `vedahost alarms`: what they read besides the
// history file (Options::history, which they share with the run).
struct LookBackOptions {
  std::optional<unsigned int> data_id;  // history: only this unit
  int last = 20;                        // records or events
  // history: "json" (a document a line) or "csv" (a time column, then one
  // column per signal); the signals of the CSV (empty: all, in document
  // order); records stored in [from, to] (calendar seconds) instead of the
  // last ones.
  std::string format = "json";
  std::vector<std::string> signals;
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  bool last_given = false;
};

// A local time as people write it, ISO 8601: "2026-12-21", "2026-12-21
// 14:51", "2026-12-21T14:51:10". Calendar seconds, or nullopt.
std::optional<std::int64_t> ParseLocalTime(const std::string& text);

class LookBackCommands {
 public:
  // The subcommands' options are bound to the run's `history` and `plugin`.
  void Add(CLI::App& app, std::string& history, std::string& plugin);
  void Finish();
  // The subcommand given, or null.
  const CLI::App* Given() const;
  bool History() const;

  LookBackOptions options;

 private:
  CLI::App* history_ = nullptr;
  CLI::App* alarms_ = nullptr;
  unsigned int data_id_ = 0;
  CLI::Option* data_id_option_ = nullptr;
  CLI::Option* last_option_ = nullptr;
  std::string signals_;
  std::string from_;
  std::string to_;
};

// `vedahost check SITE.json`: the site file to check.
class CheckCommand {
 public:
  // `plugin` is Options::plugin, which --plugin after the site file also sets.
  void Add(CLI::App& app, std::string& plugin);
  // The subcommand, when given; otherwise null.
  const CLI::App* Given() const;
  const std::string& Site() const { return site_; }

 private:
  CLI::App* check_ = nullptr;
  std::string site_;
};

// Checks for vedahost's options, used as CLI11 transforms: each accepts the
// text of a number in [low, high] (rewritten in plain decimal, so that the
// parser reads the number checked) and otherwise says, in plain numbers,
// what the option takes: "'0' is not a whole number from 1 to 1000000000".
CLI::Validator WholeNumber(long long low, long long high);
CLI::Validator Seconds(double low, double high);
// HOST:PORT, as ParseTcpEndpoint reads it.
CLI::Validator TcpAddressText();
// N, E or O in any case, rewritten in upper case.
CLI::Validator ParityText();

}  // namespace vedahost
