// vedadud's data document: bringing it up to date and handing it out.
#include <json/writer.h>

#include <cstring>
#include <mutex>
#include <string>

#include "driver/document_renderer.h"
#include "driver/vedadud.h"

namespace {

// Command 803 hands out the document's address in eight bytes.
constexpr int kAddressSize = 8;
static_assert(sizeof(Json::Value*) == kAddressSize, "an address fits the eight bytes of 803");

// Compact one-line text of the document, ending in a line feed. FastWriter
// fixes the text the host has always received; some jsoncpp releases mark it
// deprecated.
std::string CompactText(const Json::Value& doc) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
  return writer.write(doc);
#pragma GCC diagnostic pop
}

}  // namespace

void vedadud::GenJsonData() {
  std::lock_guard<std::mutex> lock(docMutex_);
  CompletedRound round;
  if (!CopyLastRoundIfNew(docTime_, round)) return;
  docTime_ = round.time;
  vedadud_document::Render(round.record, doc_, renderMemo_);
}

int vedadud::ExportDocumentText(void* out, int out_capacity, int& out_length) {
  GenJsonData();
  std::lock_guard<std::mutex> lock(docMutex_);
  const std::string text = CompactText(doc_);
  out_length = static_cast<int>(text.size());
  if (out == nullptr || out_capacity < out_length) return -1;
  std::memcpy(out, text.data(), text.size());
  return 0;
}

int vedadud::ExportDocumentAddress(void* out, int out_capacity, int& out_length) {
  GenJsonData();
  out_length = kAddressSize;
  if (out == nullptr || out_capacity < kAddressSize) return -1;
  const Json::Value* address = &doc_;
  std::memcpy(out, &address, kAddressSize);
  return 0;
}
