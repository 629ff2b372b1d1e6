// The device's per-round work: the eleven poll steps, round completion with
// the alarm reports, and the document rendering and export.
#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/writer.h>
#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "driver/document_renderer.h"
#include "driver/poll_plan.h"
#include "tests/support/fake_host.h"
#include "tests/support/test_device.h"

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

// What a unit's document keeps on the heap in mode 1: 1000 documents, each
// rendered from records whose texts and values vary, measured by the
// allocator's bytes in use (mallinfo2) before and after; beside it the same
// documents read back from their export text, as an output keeps them.
void BM_DocumentHeap(benchmark::State& state) {
  constexpr int kDocuments = 1000;
  std::vector<vedadud_Data_t> records(kDocuments);
  unsigned seed = 1;
  for (vedadud_Data_t& record : records) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) {
      seed = seed * 1103515245u + 12345u;
      bytes[i] = static_cast<unsigned char>((seed >> 16) % 3);
    }
  }
  double rendered = 0;
  double parsed = 0;
  double memo = 0;
  for (auto _ : state) {
    std::vector<Json::Value> documents(kDocuments);
    const std::size_t before = mallinfo2().uordblks;
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < kDocuments; ++i) {
        vedadud_document::Render(records[(i + pass) % kDocuments], documents[i]);
      }
    }
    const std::size_t after = mallinfo2().uordblks;
    Json::FastWriter writer;
    std::vector<std::string> texts;
    for (const Json::Value& document : documents) texts.push_back(writer.write(document));
    std::vector<Json::Value> copies(kDocuments);
    const std::size_t before_copies = mallinfo2().uordblks;
    for (int i = 0; i < kDocuments; ++i) Json::Reader().parse(texts[i], copies[i]);
    const std::size_t after_copies = mallinfo2().uordblks;
    rendered = static_cast<double>(after - before) / kDocuments / 1024;
    parsed = static_cast<double>(after_copies - before_copies) / kDocuments / 1024;
    // What a device keeps beside its document so that a rendering writes
    // only the members that changed.
    std::vector<Json::Value> remembered(kDocuments);
    std::vector<vedadud_document::RenderMemo> memos(kDocuments);
    const std::size_t before_memos = mallinfo2().uordblks;
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < kDocuments; ++i) {
        vedadud_document::Render(records[(i + pass) % kDocuments], remembered[i], memos[i]);
      }
    }
    const std::size_t after_memos = mallinfo2().uordblks;
    memo = static_cast<double>(after_memos - before_memos) / kDocuments / 1024 - rendered +
           static_cast<double>(sizeof(vedadud_document::RenderMemo)) / 1024;
  }
  state.counters["KiB_a_document"] = rendered;
  state.counters["KiB_a_parsed_copy"] = parsed;
  state.counters["KiB_a_memo"] = memo;
}
BENCHMARK(BM_DocumentHeap)->Iterations(1);

// Rendering the documents of many units in turn, as an I/O thread does, each
// record drifting from its unit's last one as vedasim's units do (about 25
// registers of 350 a round): range(0) documents, whose members are far
// apart in memory at ten thousand; range(1) 1 renders through each
// document's memo, 0 walks each document as a fresh rendering does.
void BM_RenderDocumentsInTurn(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const bool memo = state.range(1) != 0;
  struct Unit {
    vedadud_Data_t record{};
    Json::Value document;
    vedadud_document::RenderMemo memo;
  };
  std::vector<Unit> units(count);
  unsigned seed = 7;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (Unit& unit : units) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&unit.record);
    for (std::size_t i = 0; i < sizeof unit.record; ++i) bytes[i] = next() % 3;
    vedadud_document::Render(unit.record, unit.document, unit.memo);
  }
  std::size_t turn = 0;
  for (auto _ : state) {
    Unit& unit = units[turn];
    turn = turn + 1 == count ? 0 : turn + 1;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&unit.record);
    for (int n = 0; n < 25; ++n) bytes[(next() % (sizeof unit.record / 2)) * 2] = next() % 3;
    if (memo) {
      vedadud_document::Render(unit.record, unit.document, unit.memo);
    } else {
      vedadud_document::Render(unit.record, unit.document);
    }
  }
}
BENCHMARK(BM_RenderDocumentsInTurn)->ArgsProduct({{1, 1000, 10000}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
