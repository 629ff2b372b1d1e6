/*
 * Turns a site file's "mqtt" object into an MqttConfig, then completes and checks it. LoadSiteMqtt
 * only sets what the file gives; ResolveMqttConfig comes after it, fills in defaults, checks names
 * and files and reads the credentials. The functions that can fail return an empty text on success
 * and otherwise the reason, by which time the config may be partly changed. Text from outside is
 * escaped by one helper, AppendForLine, before it is shown by ShownText, QuotedForLine or
 * TextForLine.
 */
#include "runner/outputs/mqtt/mqtt_config.h"

#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "runner/base/utf8.h"
#include "runner/config/input_file.h"

namespace vedahost {

namespace {

bool IsCount(const Json::Value& v) { return v.isUInt() || (v.isInt() && v.asInt() >= 0); }

// The object's text members, each to its field; file names relative to base.
struct TextKey {
  const char* key;
  std::string MqttConfig::*field;
  bool file;
};
// A key added here must also go into kKnown in ParseMqttObject, which otherwise refuses it as
// unknown.
const TextKey kTextKeys[] = {
    {"url", &MqttConfig::url, false},
    {"site", &MqttConfig::site, false},
    {"prefix", &MqttConfig::prefix, false},
    {"client_id", &MqttConfig::client_id, false},
    {"password_file", &MqttConfig::password_file, true},
    {"ca_file", &MqttConfig::ca_file, true},
    {"cert_file", &MqttConfig::cert_file, true},
    {"key_file", &MqttConfig::key_file, true},
};

std::string HostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so that a name cut short still ends in the zero the
  // array was filled with.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "vedahost";
  // The first label only: "plant7.example.net" is site "plant7".
  std::string host(name);
  return host.substr(0, host.find('.'));
}

std::string Readable(const std::string& what, const std::string& path) {
  // An empty path means the file was not configured, which is no error.
  if (path.empty()) return {};
  std::ifstream in(path);
  if (!in) return "mqtt: cannot read the " + what + " " + path + ": " + std::strerror(errno);
  return {};
}

bool IsControl(unsigned point) { return point <= 0x1F || (point >= 0x7F && point <= 0x9F); }
// The mask finds the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE, just as for
// 0xFFFF itself.
bool IsNonCharacter(unsigned point) {
  return (point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFE) == 0xFFFE;
}

// The format must take exactly one unsigned value. The longest text made here, such as \U0010FFFF,
// has 10 characters and fits.
std::string Hex(const char* format, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Appends up to `limit` characters of `text` to `out`, as QuotedForLine
// shows them; returns where it stopped.
std::size_t AppendForLine(const std::string& text, std::size_t limit, std::string& out) {
  std::size_t at = 0;
  // The limit counts characters of the input, not bytes, and an escaped one counts once however
  // long its escape is.
  for (std::size_t shown = 0; at < text.size() && shown < limit; ++shown) {
    const Utf8Step step = DecodeUtf8(text, at);
    if (step.length == 0) {
      // A length of 0 marks a byte that starts no valid character. Stepping over that single byte
      // keeps the loop moving and lets decoding resume at the next one.
      out += Hex("\\x%02X", static_cast<unsigned char>(text[at]));
      at += 1;
      continue;
    }
    // The line and paragraph separators end a line for some readers.
    if (IsControl(step.point) || IsNonCharacter(step.point) || step.point == 0x2028 ||
        step.point == 0x2029) {
      out += Hex(step.point > 0xFFFF ? "\\U%08X" : "\\u%04X", step.point);
    } else {
      out.append(text, at, step.length);
    }
    at += step.length;
  }
  return at;
}

}  // namespace

std::string TextForLine(const std::string& text) {
  std::string out;
  // A text never has more characters than bytes, so this limit cuts nothing.
  AppendForLine(text, text.size(), out);
  return out;
}

std::string QuotedForLine(const std::string& text, std::size_t limit) {
  std::string out = "'";
  // Stopping before the end means the limit was reached. With limit 40, a text of 100 letters
  // shows its first 40, then "...' (100 bytes)"; one of exactly 40 is shown whole.
  if (AppendForLine(text, limit, out) >= text.size()) return out + "'";
  return out + "...' (" + std::to_string(text.size()) + " bytes)";
}

std::string ShownText(const std::string& text) { return QuotedForLine(text, 40); }

std::string CheckMqttText(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = DecodeUtf8(text, at);
    if (step.length == 0) {
      return ShownText(text) + " is not valid UTF-8 (byte " +
             Hex("0x%02X", static_cast<unsigned char>(text[at])) + " at offset " +
             std::to_string(at) + ")";
    }
    // Tested before IsControl, which also covers U+0000, so that this case gets its own message.
    if (step.point == 0) return ShownText(text) + " holds U+0000, which MQTT does not allow";
    if (IsControl(step.point)) {
      return ShownText(text) + " holds the control character " + Hex("U+%04X", step.point) +
             ", which MQTT brokers refuse";
    }
    if (IsNonCharacter(step.point)) {
      return ShownText(text) + " holds the non-character " + Hex("U+%04X", step.point) +
             ", which MQTT brokers refuse";
    }
    at += step.length;
  }
  if (text.size() > kMqttLongest) {
    return ShownText(text) + " is longer than the " + std::to_string(kMqttLongest) +
           " bytes MQTT allows";
  }
  // The client library's own check, which it applies before it sends.
  if (mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) != MOSQ_ERR_SUCCESS) {
    return ShownText(text) + " is not text an MQTT broker takes";
  }
  return {};
}

std::string CheckTopicLevel(const std::string& level) {
  // The reasons returned here have no subject; the caller puts one in front, as in "mqtt: the site
  // name is empty".
  if (level.empty()) return "is empty";
  for (char c : level) {
    if (c == '/' || c == '+' || c == '#') {
      return ShownText(level) + " holds '" + std::string(1, c) + "', which a topic level cannot";
    }
  }
  return CheckMqttText(level);
}

std::string CheckTopicSize(const std::string& topic) {
  if (topic.size() <= kMqttLongest) return {};
  return "the topic " + ShownText(topic) + " would be longer than the " +
         std::to_string(kMqttLongest) + " bytes MQTT allows";
}

// Unlike a topic level, a prefix may hold '/', as "vedadud/plant7" does.
std::string CheckTopicPrefix(const std::string& prefix) {
  if (prefix.empty()) return "the topic prefix is empty";
  if (prefix.front() == '$') {
    return "the topic prefix " + ShownText(prefix) +
           " starts with '$': brokers keep such topics to themselves and drop what clients "
           "publish there";
  }
  if (prefix.find_first_of("+#") != std::string::npos) {
    return "the topic prefix " + ShownText(prefix) + " holds '+' or '#', which no topic to " +
           "publish to may";
  }
  if (std::string why = CheckMqttText(prefix); !why.empty()) return "the topic prefix " + why;
  // Only this one topic is measured; a longer topic under the same prefix needs its own
  // CheckTopicSize.
  return CheckTopicSize(prefix + "/status");
}

std::string ParseMqttUrl(const std::string& url, MqttConfig& config) {
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    config.tls = false;
    config.port = 1883;
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    config.tls = true;
    config.port = 8883;
    rest = url.substr(8);
  } else {
    return "'" + url + "' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
  }
  // One closing slash is dropped. A path after the host is refused below, as part of the host or
  // of the port.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string port;
  if (!rest.empty() && rest.front() == '[') {  // [IPv6]:PORT
    const auto close = rest.find(']');
    if (close == std::string::npos) return "'" + url + "' has an unclosed '['";
    // For "[::1]:1884" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // the port text starts at index 6.
    config.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return "'" + url + "' has text after ']'";
      port = rest.substr(close + 2);
    }
  } else {
    const auto colon = rest.rfind(':');
    // Without a colon the position is npos, and substr then takes the whole text as the host.
    config.host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (config.host.empty() || config.host.find_first_of("/@ ") != std::string::npos) {
    return "'" + url + "' has no broker host (user names go in --mqtt-password-file)";
  }
  if (!port.empty() || rest.find(':') != std::string::npos) {
    char* end = nullptr;
    const long value = std::strtol(port.c_str(), &end, 10);
    // "1883x" fails because strtol stops at the x, and a number too large for long comes back as
    // the largest or smallest long, outside the range.
    if (port.empty() || *end != '\0' || value < 1 || value > 65535) {
      return "'" + url + "' has a port that is not 1 to 65535";
    }
    config.port = static_cast<int>(value);
  }
  // The callers below pass config.url itself as url, so nothing above may assign it while it is
  // still being read.
  config.url = url;
  return {};
}

std::string ParseMqttObject(const Json::Value& mqtt, const std::filesystem::path& base,
                            MqttConfig& config) {
  if (mqtt.isNull()) return {};
  if (!mqtt.isObject()) return "\"mqtt\" is not an object";
  for (const TextKey& k : kTextKeys) {
    // A missing key leaves the field as it was, so values already in config stay.
    if (!mqtt.isMember(k.key)) continue;
    if (!mqtt[k.key].isString()) return "\"mqtt\": \"" + std::string(k.key) + "\" is not a text";
    const std::string text = mqtt[k.key].asString();
    // An absolute name replaces base when joined: with base /etc/site, "ca.pem" becomes
    // /etc/site/ca.pem, but /ssl/ca.pem stays. An empty text must stay empty, or it would turn
    // into the folder's path and count as configured.
    config.*k.field = k.file && !text.empty() ? (base / text).string() : text;
  }
  const std::pair<const char*, double MqttConfig::*> intervals[] = {
      {"document_interval", &MqttConfig::document_interval},
      {"changes_interval", &MqttConfig::changes_interval}};
  for (const auto& [key, field] : intervals) {
    if (!mqtt.isMember(key)) continue;
    const Json::Value& v = mqtt[key];
    // The type is tested first because asDouble throws on a text or an object.
    if (!v.isNumeric() || v.asDouble() < 0 || v.asDouble() > 86400) {
      return "\"mqtt\": \"" + std::string(key) +
             "\" is not a number of seconds up to 86400 (0: every round)";
    }
    config.*field = v.asDouble();
  }
  if (mqtt.isMember("commands")) {
    if (!mqtt["commands"].isBool()) return "\"mqtt\": \"commands\" is not true or false";
    config.commands = mqtt["commands"].asBool();
  }
  if (mqtt.isMember("discovery")) {
    const Json::Value& v = mqtt["discovery"];
    if (v.isBool()) {
      // False clears the prefix, and ResolveMqttConfig then skips its discovery checks. An empty
      // text is refused below instead of being taken as false.
      config.discovery_prefix = v.asBool() ? kDefaultDiscoveryPrefix : "";
    } else if (v.isString() && !v.asString().empty()) {
      config.discovery_prefix = v.asString();
    } else {
      return "\"mqtt\": \"discovery\" is not a topic prefix, true (\"" +
             std::string(kDefaultDiscoveryPrefix) + "\") or false";
    }
  }
  if (mqtt.isMember("outbox_mb")) {
    const Json::Value& v = mqtt["outbox_mb"];
    if (!v.isNumeric() || v.asDouble() < 0) return "\"mqtt\": \"outbox_mb\" is not a size in MB";
    config.outbox_mb = v.asDouble();
  }
  if (mqtt.isMember("keepalive")) {
    const Json::Value& v = mqtt["keepalive"];
    // IsCount must come first: asUInt throws on a negative number or a text.
    if (!IsCount(v) || v.asUInt() < 5 || v.asUInt() > 65535) {
      return "\"mqtt\": \"keepalive\" is not 5 to 65535 seconds";
    }
    config.keepalive = v.asInt();
  }
  static const char* const kKnown[] = {
      "url",      "site",      "prefix",    "client_id",         "password_file",
      "ca_file",  "cert_file", "key_file",  "document_interval", "changes_interval",
      "commands", "outbox_mb", "keepalive", "discovery"};
  const std::vector<std::string> known(std::begin(kKnown), std::end(kKnown));
  // Runs after the known keys are read, so a wrong value under a known key is reported before a
  // misspelt key.
  for (const std::string& key : mqtt.getMemberNames()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    const std::string closest = ClosestKey(key, known);
    return "\"mqtt\" has an unknown key \"" + key + "\"" +
           (closest.empty() ? std::string() : " (did you mean \"" + closest + "\"?)");
  }
  if (!config.url.empty()) {
    // Parsing here lets the error name the key in the file. ResolveMqttConfig parses config.url
    // again.
    if (std::string why = ParseMqttUrl(config.url, config); !why.empty()) {
      return "\"mqtt\": \"url\": " + why;
    }
  }
  return {};
}

std::string ReadMqttCredentials(const std::string& path, std::string& user, std::string& password,
                                std::string& warning) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "mqtt: cannot read the password file " + path + ": " + std::strerror(errno);
  std::string line;
  std::getline(in, line);
  // A file with CRLF line ends leaves the '\r' on the line, where it would become part of the
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The first colon splits, so a password may hold more of them: "ops:a:b" is user "ops" with
  // password "a:b". Without a colon the whole line is the user and the password is empty.
  const auto colon = line.find(':');
  user = line.substr(0, colon);
  password = colon == std::string::npos ? std::string() : line.substr(colon + 1);
  if (user.empty()) {
    return "mqtt: the password file " + path + " does not start with a line USER:PASSWORD";
  }
  struct stat info {};
  // A file that the group or others can read only sets the warning; the credentials are still
  // used.
  if (stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    warning = "mqtt: other users can read the password file " + path + " (chmod 600 it)";
  }
  return {};
}

std::string ResolveMqttConfig(MqttConfig& config, std::string& warning) {
  // Must come before the certificate check below, which depends on the tls flag that the URL's
  // scheme sets.
  if (std::string why = ParseMqttUrl(config.url, config); !why.empty()) return "--mqtt: " + why;
  // The site has to be settled before the prefix and the client id, whose defaults are built from
  // it: "plant7" gives "vedadud/plant7" and "vedahost-plant7".
  if (config.site.empty()) config.site = HostName();
  if (std::string why = CheckTopicLevel(config.site); !why.empty()) {
    return "mqtt: the site name " + why;
  }
  if (config.prefix.empty()) config.prefix = "vedadud/" + config.site;
  while (!config.prefix.empty() && config.prefix.back() == '/') config.prefix.pop_back();
  if (std::string why = CheckTopicPrefix(config.prefix); !why.empty()) return "mqtt: " + why;
  if (!config.discovery_prefix.empty()) {
    // The last character is kept even if it is a slash, because an empty discovery prefix would
    // mean that discovery is off.
    while (config.discovery_prefix.size() > 1 && config.discovery_prefix.back() == '/') {
      config.discovery_prefix.pop_back();
    }
    if (std::string why = CheckTopicPrefix(config.discovery_prefix); !why.empty()) {
      return "mqtt: discovery: " + why;
    }
  }
  if (config.client_id.empty()) config.client_id = "vedahost-" + config.site;
  if (std::string why = CheckMqttText(config.client_id); !why.empty()) {
    return "mqtt: the client id " + why;
  }
  if (!config.key_file.empty() && config.cert_file.empty()) {
    return "mqtt: a client key needs its certificate (--mqtt-cert-file)";
  }
  if (!config.cert_file.empty() && !config.tls) {
    return "mqtt: a client certificate needs an mqtts:// broker URL";
  }
  for (const auto& [what, path] :
       {std::pair<const char*, const std::string&>{"CA file", config.ca_file},
        {"client certificate", config.cert_file},
        {"client key", config.key_file}}) {
    // Opening the files now reports a missing or unreadable one by its role and path; their
    // contents are not looked at.
    if (std::string why = Readable(what, path); !why.empty()) return why;
  }
  if (!config.password_file.empty()) {
    // Left to the end, so the password is read only once all other settings have passed.
    return ReadMqttCredentials(config.password_file, config.user, config.password, warning);
  }
  return {};
}

std::string LoadSiteMqtt(const std::string& path, MqttConfig& mqtt) {
  Json::Value site;
  if (std::string why = ReadJsonFile(path, "site file", site); !why.empty()) return why;
  // A site file without an "mqtt" member is a success that leaves the config untouched.
  if (!site.isObject() || !site.isMember("mqtt")) return {};
  // File names in the object are relative to the site file's folder, not to the working directory.
  const std::filesystem::path base = std::filesystem::path(path).parent_path();
  if (std::string why = ParseMqttObject(site["mqtt"], base, mqtt); !why.empty()) {
    return "site file " + path + ": " + why;
  }
  return {};
}

}  // namespace vedahost
