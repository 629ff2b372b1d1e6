#include "runner/device/device_document.h"

namespace vedahost {

namespace {

constexpr int kDocumentTextCommand = 801;
constexpr int kDocumentAddressCommand = 803;
// A first export's buffer; the device asks for more when it needs it.
constexpr std::size_t kFirstBuffer = 4096;
// The document is rendered once per round, so a second attempt with the size
// the first one asked for succeeds; the third is a margin, not a loop.
constexpr int kAttempts = 3;

}  // namespace

std::string DeviceDocument::Export(std::string& text) {
  if (buffer_.empty()) buffer_.resize(kFirstBuffer);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int capacity = static_cast<int>(buffer_.size());
    int length = 0;
    const int result =
        device_.DeviceIoControl(kDocumentTextCommand, nullptr, 0, buffer_.data(), capacity, length);
    if (result == 0 && length >= 0 && length <= capacity) {
      std::size_t text_length = static_cast<std::size_t>(length);
      if (text_length > 0 && buffer_[text_length - 1] == '\n') --text_length;
      text.assign(buffer_.data(), text_length);
      return "";
    }
    if (result != -1 || length <= capacity) {
      return "command 801 returned " + std::to_string(result) + " with length " +
             std::to_string(length);
    }
    buffer_.resize(static_cast<std::size_t>(length));
  }
  return "the document kept outgrowing its buffer";
}

const Json::Value* DeviceDocument::Document(std::string& why) {
  const Json::Value* address = nullptr;
  int length = 0;
  const int result = device_.DeviceIoControl(kDocumentAddressCommand, nullptr, 0, &address,
                                             static_cast<int>(sizeof address), length);
  if (result != 0 || length != static_cast<int>(sizeof address) || address == nullptr) {
    why =
        "command 803 returned " + std::to_string(result) + " with length " + std::to_string(length);
    return nullptr;
  }
  return address;
}

std::string DeviceDocument::Print() {
  std::string text;
  if (std::string why = Export(text); !why.empty()) return why;
  Write(text);
  return "";
}

void DeviceDocument::Write(const std::string& text) {
  if (unit_) {
    out_ << "{\"unit\":" + std::to_string(*unit_) + ",\"document\":" + text + "}\n" << std::flush;
  } else {
    out_ << text + "\n" << std::flush;
  }
}

}  // namespace vedahost
