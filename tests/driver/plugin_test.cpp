// The built plug-in, loaded as the host loads it: its entry, its factory,
// its exported symbols and the virtual slots the host calls it through.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "driver/vedadud.h"
#include "host/provider.h"
#include "tests/support/fake_host.h"

namespace {

using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();

// Everything reached through providers_ runs code and vtables inside the library, so the providers
// may live only between dlopen and dlclose. Each test loads and releases the library for itself.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW binds all symbols at load, so an unresolved one fails here with the dlerror text
    // and not in the middle of a later call. RTLD_LOCAL keeps the plug-in's symbols out of the
    // lookups of libraries loaded afterwards.
    handle_ = dlopen(VEDADUD_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto get = reinterpret_cast<GetProviders>(dlsym(handle_, "get_providers"));
    ASSERT_NE(get, nullptr);
    providers_ = get();
  }
  void TearDown() override {
    // Must come before dlclose: releasing the last shared_ptr runs a deleter and destructor whose
    // code would otherwise be unmapped.
    providers_.clear();
    // TearDown runs even after a fatal failure in SetUp, so the handle can still be null here.
    if (handle_ != nullptr) dlclose(handle_);
  }

  void* handle_ = nullptr;
  std::vector<std::shared_ptr<Provider>> providers_;
};

TEST_F(PluginTest, ProvidesOneFactoryOfIndependentDevices) {
  ASSERT_EQ(providers_.size(), 1u);
  auto provider = std::dynamic_pointer_cast<SMDSPDeviceProvider>(providers_[0]);
  ASSERT_TRUE(provider);

  // Each device gets its own host, controller and unit. The second unit serves every register one
  // higher than the first, so state shared between the devices would show up as a wrong value.
  HostFixture a, b;
  a.unit.register_value = [](int address) { return static_cast<std::uint16_t>(address); };
  b.unit.register_value = [](int address) { return static_cast<std::uint16_t>(address + 1); };
  // The devices are declared after the fixtures, so a failed ASSERT that leaves early still
  // destroys them before the hosts they were initialised with.
  std::unique_ptr<VDeviceInterface> first(provider->create());
  std::unique_ptr<VDeviceInterface> second(provider->create());
  ASSERT_NE(first.get(), second.get());
  auto* da = dynamic_cast<SPModbus*>(first.get());
  auto* db = dynamic_cast<SPModbus*>(second.get());
  ASSERT_NE(da, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(first->DeviceType(), "vedadud");

  ASSERT_EQ(da->Init(a.controller, 11, Json::Value(Json::objectValue)), 0);
  ASSERT_EQ(db->Init(b.controller, 22, Json::Value(Json::objectValue)), 0);
  EXPECT_EQ(a.RunRound(*da), 11);
  EXPECT_EQ(b.RunRound(*db), 11);

  ASSERT_EQ(a.host->records_sent.size(), 1u);
  ASSERT_EQ(b.host->records_sent.size(), 1u);
  std::uint32_t id_a, id_b;
  std::uint16_t reg_a, reg_b;
  // Bytes 0 to 3 of a record hold the data id and bytes 4 and 5 the first polled register, 3501.
  // That register reads 3501 from the first unit and 3501 + 1 = 3502 from the second.
  std::memcpy(&id_a, a.host->records_sent[0].data(), 4);
  std::memcpy(&id_b, b.host->records_sent[0].data(), 4);
  std::memcpy(&reg_a, a.host->records_sent[0].data() + 4, 2);
  std::memcpy(&reg_b, b.host->records_sent[0].data() + 4, 2);
  EXPECT_EQ(id_a, 11u);
  EXPECT_EQ(id_b, 22u);
  EXPECT_EQ(reg_a, 3501);
  EXPECT_EQ(reg_b, 3502);
  // Asked again after the other device was initialised and polled: its id 22 must not have
  // replaced 11.
  EXPECT_EQ(first->DataId(), 11u);
  // Destroyed through the virtual destructor, before the plug-in is unloaded.
  first.reset();
  second.reset();
}

TEST_F(PluginTest, ExportsOnlyGetProviders) {
  // The listing is limited to dynamic symbols that the library itself defines, so what it imports
  // does not count. The test needs nm on the path.
  const std::string command = std::string("nm -D --defined-only ") + VEDADUD_PLUGIN;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> symbols;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    // The name follows the last space. In "0000 T get_providers\n" that space is at 6 and the last
    // character before the newline at 19, which gives 19 - 6 = 13 characters.
    const std::size_t space = text.find_last_of(' ');
    symbols.insert(text.substr(space + 1, text.find_last_not_of("\n") - space));
  }
  // A failed nm would leave the set empty, so its exit status is checked before the symbols are.
  ASSERT_EQ(pclose(pipe), 0);
  // Linker-made markers are not ours.
  for (const char* marker : {"_init", "_fini", "__bss_start", "_edata", "_end"}) {
    symbols.erase(marker);
  }
  EXPECT_EQ(symbols, (std::set<std::string>{"get_providers"}));
}

// The vtable slot of a virtual member function, from the Itanium ABI's
// pointer-to-member representation: 1 + the slot's byte offset.
template <typename F>
std::ptrdiff_t Slot(F f) {
  // Mirrors the two words of the pointer: the function part and the adjustment to this. Only the
  // first is used.
  struct {
    std::ptrdiff_t ptr;
    std::ptrdiff_t adj;
  } raw;
  static_assert(sizeof f == sizeof raw, "a pointer to member function is two words");
  std::memcpy(&raw, &f, sizeof raw);
  // For the slot at byte offset 40, ptr is 41: 41 % 8 is 1, and (41 - 1) / 8 gives slot 5. An
  // aligned code address leaves remainder 0 and is reported as not virtual.
  EXPECT_EQ(raw.ptr % static_cast<std::ptrdiff_t>(sizeof(void*)), 1) << "not virtual";
  return (raw.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

// Inserting, removing or reordering a virtual function shifts the slots after it, and a caller
// built against the old order would then call the wrong function. A signature that stops
// overriding its base gets a new slot, which shows up here as a changed number.
TEST(SlotOrderTest, VirtualOperationsSitInTheirSlots) {
  using Device = vedadud;
  EXPECT_EQ(Slot(&Device::Get_Value), 0);
  // LoadFromCache is overloaded, so the cast has to name the signature whose slot is wanted.
  EXPECT_EQ(Slot(static_cast<int (Device::*)(const std::string&)>(&Device::LoadFromCache)), 1);
  EXPECT_EQ(Slot(static_cast<int (Device::*)(const unsigned char*, int)>(&Device::LoadFromCache)),
            2);
  EXPECT_EQ(Slot(&Device::DataId), 3);
  EXPECT_EQ(Slot(&Device::DeviceType), 4);
  EXPECT_EQ(Slot(&Device::DeviceIoControl), 5);
  EXPECT_EQ(Slot(&Device::RoundDone), 6);
  EXPECT_EQ(Slot(&Device::UseControllerDb), 7);
  // Slots 8 and 9 are the destructors: nothing else may sit there.
  EXPECT_EQ(Slot(&Device::Reset), 10);
  EXPECT_EQ(Slot(&Device::InitV), 11);
  EXPECT_EQ(Slot(&Device::Init), 12);
  EXPECT_EQ(Slot(&Device::InitSetting), 13);
  EXPECT_EQ(Slot(&Device::IsSupportDevice), 14);
  EXPECT_EQ(Slot(&Device::GetChildVDevice), 15);
  EXPECT_EQ(Slot(&Device::GetAllChildVDevices), 16);
  EXPECT_EQ(Slot(&Device::SendSP), 17);
  EXPECT_EQ(Slot(&Device::SendDelayData), 18);
  EXPECT_EQ(Slot(&Device::SendDoData), 19);
  EXPECT_EQ(Slot(&Device::ReadDi), 20);
  EXPECT_EQ(Slot(&Device::ReadAi), 21);
  EXPECT_EQ(Slot(&Device::Get_SP_Value), 22);
  EXPECT_EQ(Slot(&Device::RefreshStatus), 23);
  EXPECT_EQ(Slot(&Device::process), 24);
  EXPECT_EQ(Slot(&Device::IsProcessing), 25);
  EXPECT_EQ(Slot(&Device::IsStalled), 26);
  EXPECT_EQ(Slot(&Device::SendData), 27);
  EXPECT_EQ(Slot(&Device::SendParityData), 28);
  EXPECT_EQ(Slot(&Device::OpenPort), 29);
  EXPECT_EQ(Slot(&Device::ClosePort), 30);
  EXPECT_EQ(Slot(&Device::process_payload), 31);
  EXPECT_EQ(Slot(&Device::on_error), 32);
  EXPECT_EQ(Slot(&Device::RunCheckThreshold), 33);
  EXPECT_EQ(Slot(&Device::GenJsonData), 34);
  // The framework declares the same slots.
  EXPECT_EQ(Slot(&VDeviceInterface::UseControllerDb), 7);
  EXPECT_EQ(Slot(&SMDVDevice::Get_SP_Value), 22);
  EXPECT_EQ(Slot(&SMDSPDevice::ClosePort), 30);
  EXPECT_EQ(Slot(&SPModbus::on_error), 32);
  // The factory: destructors in slots 0 and 1, then create.
  EXPECT_EQ(Slot(&Provider::create), 2);
  EXPECT_EQ(Slot(&SMDSPDeviceProvider::create), 2);
}

}  // namespace
