// The device's per-round work: the eleven poll steps, round completion with
// the alarm reports, and the document rendering and export.
#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/writer.h>

#include <iostream>

#include "driver/poll_plan.h"
#include "tests/fake_host.h"
#include "tests/test_device.h"

namespace {

// A host that does nothing with what it is told, so the device's own work
// is what is measured.
class QuietHost : public FakeHost {
 public:
  void SubmitRequest(SPModbus&, const ModbusRequest& request) override { pending = request; }
  void SendSP(SMDVDevice&, int, const unsigned char*, unsigned long, bool) override {}
  void SaveDeviceHistory(SMDVDevice&, const unsigned char*, unsigned long) override {}
  void CheckThresholdBool(SMDVDevice&, int, const std::string&, const std::string&,
                          const std::string&, const std::string&, bool, unsigned short) override {}
  bool DoBatchCheckThreshold(SMDVDevice&, const std::vector<rule_value>&) override { return false; }
  void Reset(SMDSPDevice&) override { pending.reset(); }
};

// The driver's per-round line is not part of what is measured.
struct Quiet {
  Quiet() { std::cout.setstate(std::ios::failbit); }
  ~Quiet() { std::cout.clear(); }
};

struct Bench {
  explicit Bench(int mode) {
    host = std::make_shared<QuietHost>();
    controller = std::make_shared<SMDController>(host);
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = mode;
    device.Init(controller, 1, settings);
    unit.register_value = PatternRegister;
    unit.bit_value = PatternBit;
    for (const vedadud_poll::PollStep& step : vedadud_poll::kSteps) {
      ModbusRequest request{step.table == vedadud_poll::Table::kBits ? modbus_pdu::kReadBits
                                                                     : modbus_pdu::kReadRegisters,
                            step.first,
                            step.count,
                            {}};
      replies.push_back(unit.Reply(request));
    }
  }

  // One round from canned replies; each completion gets a new second.
  void Round() {
    host->local_time += boost::posix_time::seconds(1);
    device.RefreshStatus();
    for (std::vector<std::uint8_t>& reply : replies) device.process(reply.data(), reply.size());
  }

  std::shared_ptr<QuietHost> host;
  std::shared_ptr<SMDController> controller;
  ScriptedUnit unit;
  TestVedadud device;
  std::vector<std::vector<std::uint8_t>> replies;
};

// Mode 2: the poll cycle and completion, no alarms and no rendering.
void BM_RoundWithoutReports(benchmark::State& state) {
  Bench bench(2);
  Quiet quiet;
  for (auto _ : state) bench.Round();
}
BENCHMARK(BM_RoundWithoutReports);

// Mode 0: every round reports all 147 alarms.
void BM_RoundWithAlarms(benchmark::State& state) {
  Bench bench(0);
  Quiet quiet;
  for (auto _ : state) bench.Round();
}
BENCHMARK(BM_RoundWithAlarms);

// Mode 1 without rule files: the round renders the 240-member document.
void BM_RoundWithRendering(benchmark::State& state) {
  Bench bench(1);
  Quiet quiet;
  for (auto _ : state) bench.Round();
}
BENCHMARK(BM_RoundWithRendering);

// Export as text (801) of an already rendered document.
void BM_ExportDocument(benchmark::State& state) {
  Bench bench(1);
  Quiet quiet;
  bench.Round();
  std::vector<char> out(1 << 16);
  for (auto _ : state) {
    int length = 0;
    bench.device.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), length);
    benchmark::DoNotOptimize(length);
  }
}
BENCHMARK(BM_ExportDocument);

// The floor for the export: jsoncpp's FastWriter alone writing the same
// document (parsed back from an export).
void BM_FastWriterAlone(benchmark::State& state) {
  Bench bench(1);
  Quiet quiet;
  bench.Round();
  std::vector<char> out(1 << 16);
  int length = 0;
  bench.device.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), length);
  Json::Value document;
  Json::Reader().parse(out.data(), out.data() + length, document);
  Json::FastWriter writer;
  for (auto _ : state) benchmark::DoNotOptimize(writer.write(document));
}
BENCHMARK(BM_FastWriterAlone);

}  // namespace

BENCHMARK_MAIN();
