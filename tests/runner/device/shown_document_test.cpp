// The shown document and the export made again from it, against the real
// device's own document and its command 801 text.
#include "runner/device/shown_document.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "driver/document_renderer.h"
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

using vedahost::device::ExportedText;
using vedahost::device::ShownDocument;

// Every register a tenths member can show comes back from its shown value.
TEST(ShownDocument, EveryTenthsReadingComesBackFromItsShownValue) {
  // A row made by hand with just what rounding to one decimal needs, so the test does not depend
  // on a signal in the catalogue.
  SignalRow tenths;
  tenths.key = "t";
  tenths.numeric = true;
  tenths.decimals = 1;
  // The counter is wider than the register: a 16-bit one would wrap from 65535 to 0 and the loop
  // would never end.
  for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
    const double device = vedadud_document::TenthsValue(static_cast<std::uint16_t>(raw));
    const double shown = ShownNumber(tenths, device);
    // The cast alone cuts off the fraction, so a product slightly under a whole number would come
    // back one too low without the rounding. Register 65535 is shown as 6553.5 and becomes 65535
    // again.
    const double back =
        vedadud_document::TenthsValue(static_cast<std::uint16_t>(std::round(shown * 10)));
    // Compares the bits, which is stricter than ==: 0.0 and -0.0 would differ.
    ASSERT_EQ(std::memcmp(&back, &device, sizeof back), 0) << raw;
  }
}

TEST(ShownDocument, TheExportMadeAgainIsTheDevicesByteForByte) {
  vedadudProvider provider;
  std::mt19937 random(20270105);
  for (int i = 0; i < 24; ++i) {
    std::vector<unsigned char> record(vedahost::device::kRecordSize);
    for (unsigned char& byte : record) byte = static_cast<unsigned char>(random());
    // The first two records are overwritten with the lowest and highest bytes; the other 22 stay
    // random.
    if (i == 0) std::fill(record.begin(), record.end(), 0x00);
    if (i == 1) std::fill(record.begin(), record.end(), 0xFF);
    SCOPED_TRACE("record " + std::to_string(i));
    auto controller = std::make_shared<SMDController>(std::make_shared<UnitHost>());
    std::unique_ptr<SMDSPDevice> device(provider.create());
    ASSERT_EQ(device->Init(controller, 7, vedahost::device::ScratchDeviceSettings()), 0);
    ASSERT_EQ(device->LoadFromCache(record.data(), static_cast<int>(record.size())), 1);
    std::ostream nowhere(nullptr);
    DeviceDocument document(*device, nowhere);
    std::string exported;
    ASSERT_EQ(document.Export(exported), "");
    std::string why;
    const Json::Value* own = document.Document(why);
    ASSERT_NE(own, nullptr) << why;
    const auto shown = ShownDocument(*own);
    // The export is made from the rounded values alone and must still match the device's text, so
    // rounding for display may lose nothing the export needs.
    EXPECT_EQ(ExportedText(*shown), exported);
    // What it shows is rounded: the first tenths member at one decimal.
    const char* member =
        vedahost::device::MemberOf(vedahost::device::KeySignal::kReturnAirTemperature);
    const SignalRow* row = FindSignalRow(member);
    ASSERT_NE(row, nullptr);
    // The device's own document keeps its unrounded number, and the shown one must hold exactly
    // its rounded form.
    EXPECT_EQ((*shown)[member].asDouble(), ShownNumber(*row, (*own)[member].asDouble()));
  }
}

}  // namespace
