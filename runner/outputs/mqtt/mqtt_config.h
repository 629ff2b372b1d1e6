// How vedahost reaches its MQTT broker and what it publishes there: from
// --mqtt URL and the --mqtt-* flags, or from the site file's "mqtt" object
// (flags win). MQTT is off unless a URL is given.
//
// Site file:
//   "mqtt": {"url": "mqtts://broker.example:8883", "site": "plant-7",
//            "prefix": "vedadud/plant-7", "client_id": "vedahost-plant-7",
//            "password_file": "mqtt.pw", "ca_file": "ca.pem",
//            "cert_file": "client.pem", "key_file": "client.key",
//            "document_interval": 300, "changes_interval": 10,
//            "commands": false, "outbox_mb": 64, "discovery": "homeassistant"}
// File names are relative to the site file. "discovery" is the
// home-automation discovery prefix, true for kDefaultDiscoveryPrefix, or
// false (the default) for none.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vedahost {

// The prefix home-automation hubs read discovery configs under by default.
constexpr const char* kDefaultDiscoveryPrefix = "homeassistant";

struct MqttConfig {
  std::string url;  // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; empty: off
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string site;       // empty: this machine's host name
  std::string prefix;     // empty: vedadud/<site>
  std::string client_id;  // empty: vedahost-<site>
  std::string password_file;
  std::string ca_file;  // empty with mqtts: the system's certificates
  std::string cert_file;
  std::string key_file;
  double document_interval = 300;  // seconds between full documents; 0: every round
  // Seconds between the changes of a unit's document published between two
  // full documents; 0: every round.
  double changes_interval = 10;
  bool commands = false;  // take commands on <unit>/set
  // Publish home-automation discovery configs under this prefix; empty: not.
  std::string discovery_prefix;
  double outbox_mb = 64;  // payload bytes kept while the broker is away
  // Not a setting: topic and payload bytes of alarm events and command
  // results kept in memory while the outbox file cannot store them.
  std::uint64_t waiting_bytes = 4 * 1000 * 1000;
  int keepalive = 30;  // seconds

  // Filled by Resolve from the password file.
  std::string user;
  std::string password;

  bool Enabled() const { return !url.empty(); }
};

// Parses `url` into config's host, port and tls. Returns an empty text or why
// the URL cannot be used.
[[nodiscard]] std::string ParseMqttUrl(const std::string& url, MqttConfig& config);

// Takes the site file's "mqtt" object into `config`; file names are made
// relative to `base`. Returns an empty text or why the object is wrong.
[[nodiscard]] std::string ParseMqttObject(const Json::Value& mqtt,
                                          const std::filesystem::path& base, MqttConfig& config);

// Reads a password file: one line USER:PASSWORD (split at the first colon; a
// line without one is a user name alone). Returns an empty text or why not.
// `warning` is set when other users may read the file.
[[nodiscard]] std::string ReadMqttCredentials(const std::string& path, std::string& user,
                                              std::string& password, std::string& warning);

// Checks the settings, fills the defaults (site, prefix, client id) and reads
// the password file. Returns an empty text or why MQTT cannot run.
[[nodiscard]] std::string ResolveMqttConfig(MqttConfig& config, std::string& warning);

// The most bytes an MQTT topic, client id or other string may have.
constexpr std::size_t kMqttLongest = 65535;

// Why `text` cannot be an MQTT string as a broker reads it, or empty: it
// must be valid UTF-8 without U+0000, control characters (U+0001..U+001F,
// U+007F..U+009F) or non-characters (U+FDD0..U+FDEF, U+FFFE and U+FFFF in
// every plane), at most kMqttLongest bytes. The why starts with the text as
// ShownText gives it.
[[nodiscard]] std::string CheckMqttText(const std::string& text);

// `text` quoted for one line: bytes that are not UTF-8 as \xFF, control and
// non-characters and the line separators as \uFFFF, cut after `limit`
// characters with its size in bytes.
std::string QuotedForLine(const std::string& text, std::size_t limit);
// `text` on one line as QuotedForLine shows it, whole and without quotes.
std::string TextForLine(const std::string& text);
// QuotedForLine cut after 40 characters.
std::string ShownText(const std::string& text);

// A topic level taken from outside (a site or unit name): empty, holding
// '/', '+' or '#', or failing CheckMqttText is not one. Returns an empty text
// or why not.
[[nodiscard]] std::string CheckTopicLevel(const std::string& level);

// The topic prefix: fails CheckMqttText, holds '+' or '#', or starts with
// '$' (topics the broker keeps for itself), or leaves no room for
// "<prefix>/status". Returns an empty text or why not.
[[nodiscard]] std::string CheckTopicPrefix(const std::string& prefix);

// A whole topic longer than kMqttLongest bytes: why, or empty.
[[nodiscard]] std::string CheckTopicSize(const std::string& topic);

// Takes the site file's "mqtt" object, if any, into `mqtt`. Returns an empty
// text or why it is wrong.
[[nodiscard]] std::string LoadSiteMqtt(const std::string& path, MqttConfig& mqtt);

}  // namespace vedahost
