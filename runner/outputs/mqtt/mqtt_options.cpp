/*
 * Turns the command line's MQTT flags into the settings a run uses, layered over the site file's.
 * Add registers the options with CLI11, which parses their values into given_, and pairs each
 * option in options_ with a function that copies its one setting. After parsing, Resolve loads the
 * site file, lets ApplyTo copy the flags that were given, and has ResolveMqttConfig complete the
 * result. Errors come back as text, and an empty text means success.
 */
#include "runner/outputs/mqtt/mqtt_options.h"

#include <iostream>

namespace vedahost {

// CLI11 keeps references to the fields of given_ and writes them while parsing, so this object
// must stay in place until parsing is done. The --mqtt entry must remain first in options_,
// because GivenWithout recognises it by position.
void MqttFlags::Add(CLI::App& app) {
  auto text = [&](const char* name, std::string MqttConfig::*field, const char* help) {
    return app.add_option(name, given_.*field, help);
  };
  // Each flag with how it is copied over the site file's value.
  options_ = {
      {text("--mqtt", &MqttConfig::url,
            "publish to an MQTT broker: mqtt://HOST:PORT or mqtts://HOST:PORT (default off)")
           ->check(CLI::Validator(
               [](std::string& url) {
                 // Parsed into a scratch config, only to test the URL: CLI11 takes a non-empty
                 // return as the error to show.
                 MqttConfig parsed;
                 return ParseMqttUrl(url, parsed);
               },
               "URL")),
       [](const MqttConfig& f, MqttConfig& c) { c.url = f.url; }},
      {text("--mqtt-site", &MqttConfig::site,
            "the site's name in topics and the client id (default: the host name)"),
       [](const MqttConfig& f, MqttConfig& c) { c.site = f.site; }},
      {text("--mqtt-prefix", &MqttConfig::prefix, "topic prefix (default: vedadud/SITE)"),
       [](const MqttConfig& f, MqttConfig& c) { c.prefix = f.prefix; }},
      {text("--mqtt-client-id", &MqttConfig::client_id, "client id (default: vedahost-SITE)"),
       [](const MqttConfig& f, MqttConfig& c) { c.client_id = f.client_id; }},
      {text("--mqtt-password-file", &MqttConfig::password_file,
            "a file whose first line is USER:PASSWORD"),
       [](const MqttConfig& f, MqttConfig& c) { c.password_file = f.password_file; }},
      {text("--mqtt-ca-file", &MqttConfig::ca_file,
            "CA certificates for mqtts:// (default: the system's)"),
       [](const MqttConfig& f, MqttConfig& c) { c.ca_file = f.ca_file; }},
      {text("--mqtt-cert-file", &MqttConfig::cert_file, "client certificate for mqtts://"),
       [](const MqttConfig& f, MqttConfig& c) { c.cert_file = f.cert_file; }},
      {text("--mqtt-key-file", &MqttConfig::key_file, "the client certificate's key"),
       [](const MqttConfig& f, MqttConfig& c) { c.key_file = f.key_file; }},
      {app.add_option("--mqtt-document-interval", given_.document_interval,
                      "seconds between a unit's full documents (default 300; 0: every round)")
           ->check(CLI::Range(0.0, 86400.0)),
       [](const MqttConfig& f, MqttConfig& c) { c.document_interval = f.document_interval; }},
      {app.add_option("--mqtt-changes-interval", given_.changes_interval,
                      "seconds between a unit's changes to its document (default 10; 0: every "
                      "round)")
           ->check(CLI::Range(0.0, 86400.0)),
       [](const MqttConfig& f, MqttConfig& c) { c.changes_interval = f.changes_interval; }},
      {app.add_flag("--mqtt-commands", given_.commands,
                    "take commands on <prefix>/<unit>/set (default off)"),
       [](const MqttConfig& f, MqttConfig& c) { c.commands = f.commands; }},
      {app.add_option("--mqtt-discovery", given_.discovery_prefix,
                      std::string("publish home-automation discovery configs under PREFIX "
                                  "(default off; given alone: ") +
                          kDefaultDiscoveryPrefix + ")")
           ->expected(0, 1)
           ->type_name("[PREFIX]"),
       [](const MqttConfig& f, MqttConfig& c) {
         // The flag given alone parses as an empty text, which becomes the default prefix here, so
         // it replaces even another prefix set in the site file.
         c.discovery_prefix =
             f.discovery_prefix.empty() ? kDefaultDiscoveryPrefix : f.discovery_prefix;
       }},
      {app.add_option("--mqtt-outbox-mb", given_.outbox_mb,
                      "MB of messages kept while the broker is away (default 64)")
           ->check(CLI::Range(0.0, 1e6)),
       [](const MqttConfig& f, MqttConfig& c) { c.outbox_mb = f.outbox_mb; }},
  };
}

// Goes by whether a flag was given, not by its value: --mqtt-document-interval 300 overrides a
// site file's 60 although 300 is also the default.
void MqttFlags::ApplyTo(MqttConfig& config) const {
  for (const auto& [option, copy] : options_) {
    if (option->count() > 0) copy(given_, config);
  }
}

// Names the first such flag in the order of options_, not of the command line.
std::string MqttFlags::GivenWithout() const {
  for (const auto& [option, copy] : options_) {
    if (option->count() > 0 && option != options_.front().first) {
      return option->get_name() +
             " needs --mqtt URL (or an \"mqtt\" object with a \"url\" in the site file)";
    }
  }
  return {};
}

// An empty return also covers MQTT being off, so the caller has to ask mqtt.Enabled() too.
std::string MqttFlags::Resolve(const std::string& site_file, MqttConfig& mqtt) const {
  if (!site_file.empty()) {
    if (std::string why = LoadSiteMqtt(site_file, mqtt); !why.empty()) return why;
  }
  // Flags go in before defaults are filled, so --mqtt-site plant-7 also shapes a prefix and client
  // id left empty.
  ApplyTo(mqtt);
  if (!mqtt.Enabled()) return GivenWithout();
  std::string warning;
  if (std::string why = ResolveMqttConfig(mqtt, warning); !why.empty()) return why;
  if (!warning.empty()) std::cerr << "vedahost: " << warning << std::endl;
  return {};
}

}  // namespace vedahost
