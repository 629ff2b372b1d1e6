/*
 * Turns a stored record into a vector of numbers by rendering it to JSON and picking out the
 * numeric signals, behind a cache that is asked first and filled last.
 */
#include "runner/outputs/web/trend_values.h"

#include <json/reader.h>

#include <limits>
#include <string_view>

#include "runner/device/signal_layout.h"

std::shared_ptr<const TrendValues::Values> TrendValues::Of(std::uint32_t data_id,
                                                           const HistoryRecord& record,
                                                           std::string& why) {
  const std::string_view bytes(reinterpret_cast<const char*>(record.record.data()),
                               record.record.size());
  const Key key{data_id, record.stored_at, std::hash<std::string_view>{}(bytes)};
  {
    MutexLock lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) return it->second;
  }
  // Rendering runs without the lock, so two threads may render the same record at once; emplace()
  // then keeps the first result.
  std::string text;
  why = renderer_.Render(data_id, record.record, text);
  if (!why.empty()) return nullptr;
  Json::Value document;
  if (!Json::Reader().parse(text, document) || !document.isObject()) {
    why = "its document is not a JSON object";
    return nullptr;
  }
  auto values = std::make_shared<Values>();
  for (const SignalRow* row : NumericSignals()) {
    const Json::Value& value = document[row->key];
    // A missing member reads as null and still takes a slot, so that positions keep matching
    // NumericSignals().
    values->push_back(value.isNumeric() && !value.isBool()
                          ? ShownNumber(*row, value.asDouble())
                          : std::numeric_limits<double>::quiet_NaN());
  }
  MutexLock lock(mutex_);
  // Vectors already handed out survive the clear, since callers share their ownership.
  if (values_.size() >= capacity_) values_.clear();
  values_.emplace(key, values);
  return values;
}
