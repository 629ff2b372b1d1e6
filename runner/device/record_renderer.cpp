#include "runner/device/record_renderer.h"

#include <json/value.h>

#include "runner/device/document_printer.h"
#include "runner/device/signal_catalogue.h"

namespace {

thread_local bool t_drop = false;

// A mode in which the device loads no rule file, reports no alarm and renders
// only when asked (command 801).
constexpr int kQuietMode = 2;  // reports no alarms, reads no rule file

}  // namespace

ScratchOutputFilter::ScratchOutputFilter(std::ostream& stream)
    : stream_(stream), target_(stream.rdbuf()) {
  // With no put area nothing is held back: each character reaches overflow or xsputn at once,
  // while the writing thread's flag still applies to it.
  setp(nullptr, nullptr);
  stream_.rdbuf(this);
}

ScratchOutputFilter::~ScratchOutputFilter() { stream_.rdbuf(target_); }

// Keeps the earlier flag, so leaving a nested scope does not end the outer one.
ScratchOutputFilter::DropHere::DropHere() : was_(t_drop) { t_drop = true; }
ScratchOutputFilter::DropHere::~DropHere() { t_drop = was_; }

ScratchOutputFilter::int_type ScratchOutputFilter::overflow(int_type c) {
  // Dropped text must still report success: an eof result would set the stream's error state for
  // every thread that shares it.
  if (t_drop || traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  return target_->sputc(traits_type::to_char_type(c));
}

std::streamsize ScratchOutputFilter::xsputn(const char* s, std::streamsize n) {
  return t_drop ? n : target_->sputn(s, n);
}

int ScratchOutputFilter::sync() { return t_drop ? 0 : target_->pubsync(); }

ScratchRenderer::ScratchRenderer(SMDSPDeviceProvider& provider,
                                 std::shared_ptr<HostServices> services,
                                 std::ostream& device_output)
    : provider_(provider),
      filter_(device_output),
      services_(std::move(services)),
      controller_(std::make_shared<SMDController>(services_)) {}

std::string ScratchRenderer::Render(std::uint32_t data_id, const std::vector<unsigned char>& record,
                                    std::string& document_text) {
  if (record.size() != vedahost::device::kRecordSize) {
    return "a stored record of " + std::to_string(record.size()) + " bytes is not a whole record";
  }
  MutexLock lock(mutex_);
  ScratchOutputFilter::DropHere quiet;
  std::unique_ptr<SMDSPDevice> device(provider_.create());
  if (!device) return "the plug-in made no device";
  if (device->Init(controller_, data_id, ScratchDeviceSettings()) != 0)
    return "the scratch device refused its settings";
  if (device->LoadFromCache(record.data(), static_cast<int>(record.size())) != 1) {
    return "the device did not take the stored record";
  }
  std::ostream nowhere(nullptr);
  return DocumentPrinter(*device, nowhere).Export(document_text);
}

const Json::Value& ScratchDeviceSettings() {
  static const Json::Value settings = [] {
    Json::Value s(Json::objectValue);
    s["appSetting"]["b_mode"] = kQuietMode;
    return s;
  }();
  return settings;
}
