// The numeric signals of stored records, rendered once each: the history only
// grows, so a chart that is drawn again renders only the records that are new
// to it. Safe to share between the server's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "runner/base/mutex.h"
#include "runner/outputs/web/web_inputs.h"

class TrendValues {
 public:
  // In the order of NumericSignals(), each at its signal's precision
  // (ShownNumber); NaN for a member the document lacks.
  using Values = std::vector<double>;

  // Keeps at most `capacity` records' values; past that it starts afresh.
  TrendValues(RecordRenderer& renderer, std::size_t capacity)
      : renderer_(renderer), capacity_(capacity) {}

  // The numeric members of the document that `record` renders to; null, with
  // `why`, when it cannot be rendered.
  std::shared_ptr<const Values> Of(std::uint32_t data_id, const HistoryRecord& record,
                                   std::string& why) EXCLUDES(mutex_);

 private:
  using Key = std::tuple<std::uint32_t, std::int64_t, std::size_t>;

  RecordRenderer& renderer_;
  std::size_t capacity_;
  Mutex mutex_;
  std::map<Key, std::shared_ptr<const Values>> values_ GUARDED_BY(mutex_);
};
