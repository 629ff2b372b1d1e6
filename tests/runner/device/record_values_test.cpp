// Numeric signals read from a stored record against the document the real
// device renders from the same record.
#include "runner/device/record_values.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "driver/vedadud_provider.h"
#include "host/smd_controller.h"
#include "host/sp_modbus.h"
#include "runner/device/device_document.h"
#include "runner/device/scratch_settings.h"
#include "runner/device/signal_catalogue.h"
#include "runner/device/signal_layout.h"
#include "runner/units/unit_host.h"

using namespace vedahost;

namespace {

using vedahost::device::StoredNumber;

// The document a fresh device renders from `record` (a device renders a
// stored record once: each record gets its own).
Json::Value Rendered(const std::vector<unsigned char>& record) {
  // One provider serves all calls; the controller and the device are made anew in each.
  static vedadudProvider provider;
  auto controller = std::make_shared<SMDController>(std::make_shared<UnitHost>());
  std::unique_ptr<SMDSPDevice> device(provider.create());
  EXPECT_EQ(device->Init(controller, 7, vedahost::device::ScratchDeviceSettings()), 0);
  // Success is 1 here, but 0 from Init above.
  EXPECT_EQ(device->LoadFromCache(record.data(), static_cast<int>(record.size())), 1);
  std::string text;
  // A stream without a buffer discards what is written to it, so the document's output does not
  // clutter the test's.
  std::ostream nowhere(nullptr);
  EXPECT_EQ(DeviceDocument(*device, nowhere).Export(text), "");
  Json::Value document;
  EXPECT_TRUE(Json::Reader().parse(text, document));
  return document;
}

TEST(StoredNumber, IsWhatTheDevicesDocumentShowsForEveryNumericSignal) {
  std::vector<std::vector<unsigned char>> records;
  records.emplace_back(vedahost::device::kRecordSize, 0x00);
  records.emplace_back(vedahost::device::kRecordSize, 0xFF);  // 6553.5 and 65535
  // The fixed seed gives the same 20 records on every run, so a record number in a failure can be
  // looked at again. With the two extremes there are 22.
  std::mt19937 random(20270105);
  for (int i = 0; i < 20; ++i) {
    std::vector<unsigned char> record(vedahost::device::kRecordSize);
    for (unsigned char& byte : record) byte = static_cast<unsigned char>(random());
    records.push_back(std::move(record));
  }
  const std::vector<const SignalRow*> numeric = NumericSignals();
  // With an empty list the inner loop would check nothing and the test would pass.
  ASSERT_FALSE(numeric.empty());
  for (std::size_t r = 0; r < records.size(); ++r) {
    const Json::Value document = Rendered(records[r]);
    for (const SignalRow* row : numeric) {
      SCOPED_TRACE("record " + std::to_string(r) + ", " + row->key);
      const Json::Value& shown = document[row->key];
      ASSERT_TRUE(shown.isNumeric());
      const std::optional<double> stored = StoredNumber(records[r], *row);
      ASSERT_TRUE(stored.has_value());
      // Exact equality is meant: the device's number is rounded by ShownNumber, and StoredNumber
      // has to give that same rounded double, not the raw one.
      EXPECT_EQ(*stored, ShownNumber(*row, shown.asDouble()));
    }
  }
}

TEST(StoredNumber, NothingForAPartOfARecordOrATextSignal) {
  const SignalRow* numeric = NumericSignals().front();
  // One byte short of a record gives no value, rather than one made from the bytes that are there.
  EXPECT_FALSE(
      StoredNumber(std::vector<unsigned char>(vedahost::device::kRecordSize - 1), *numeric));
  EXPECT_FALSE(StoredNumber({}, *numeric));
  const SignalRow* text =
      FindSignalRow(vedahost::device::MemberOf(vedahost::device::KeySignal::kRunState));
  ASSERT_NE(text, nullptr);
  // The record has its full size here, so only the signal being text can be the reason for getting
  // nothing.
  EXPECT_FALSE(StoredNumber(std::vector<unsigned char>(vedahost::device::kRecordSize), *text));
}

}  // namespace
