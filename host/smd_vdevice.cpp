/*
 * Supplies default answers for the device operations and forwards reports to the host's services.
 * Init and InitV both settle the controller, then the data id, then call the virtual InitSetting,
 * so an override of it can already use both. SetController keeps the services pointer beside the
 * weak controller reference, and whatever needs the host asks Services(), which yields null once
 * the controller is gone. Without services a report is dropped silently, a command fails with -1
 * and the clock helpers fall back to the system clock.
 */
#include "host/smd_vdevice.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>

#include "host/host_services.h"
#include "host/smd_controller.h"

VDeviceInterface::~VDeviceInterface() = default;

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice() = default;

std::string SMDVDevice::Get_Value(unsigned int, const std::string&) const {
  throw std::out_of_range("数据未就绪");
}

// Goes through the virtual pointer-and-length overload, so a derived class that overrides only
// that one handles both forms.
int SMDVDevice::LoadFromCache(const std::string& data) {
  return LoadFromCache(reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size()));
}

int SMDVDevice::LoadFromCache(const unsigned char*, int) { return 0; }

unsigned int SMDVDevice::DataId() const { return dataId_; }

std::string SMDVDevice::DeviceType() const { return deviceType_; }

int SMDVDevice::DeviceIoControl(int code, const void* in, int in_length, void* out,
                                int out_capacity, int& out_length) {
  HostServices* services = Services();
  // Returns before out_length is touched, so in this case it holds no needed size.
  if (services == nullptr) return -1;
  return services->DeviceIoControl(*this, code, in, in_length, out, out_capacity, out_length);
}

void SMDVDevice::RoundDone() {}

bool SMDVDevice::UseControllerDb() { return useControllerDb_ != 0; }

void SMDVDevice::Reset() {}

int SMDVDevice::InitV(SMDVDevice* parent, unsigned int data_id, const Json::Value& settings) {
  // A null parent leaves the present controller binding as it was; it does not clear it.
  if (parent != nullptr) SetController(parent->controller_);
  dataId_ = data_id;
  return InitSetting(settings);
}

int SMDVDevice::Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
                     const Json::Value& settings) {
  SetController(std::move(controller));
  dataId_ = data_id;
  return InitSetting(settings);
}

int SMDVDevice::InitSetting(const Json::Value&) { return 0; }

// An exact, case-sensitive match. deviceType_ starts empty, so until it is set only an empty type
// matches.
bool SMDVDevice::IsSupportDevice(const std::string& device_type) const {
  return device_type == deviceType_;
}

std::shared_ptr<SMDVDevice> SMDVDevice::GetChildVDevice(unsigned int) { return {}; }

std::vector<std::shared_ptr<SMDVDevice>> SMDVDevice::GetAllChildVDevices() { return {}; }

int SMDVDevice::SendSP(int id, const unsigned char* data, unsigned long length, bool flag) {
  // The result is 0 with or without services, so it does not tell whether the record reached the
  // host.
  if (HostServices* services = Services()) services->SendSP(*this, id, data, length, flag);
  return 0;
}

int SMDVDevice::SendDelayData(int) { return -1; }
int SMDVDevice::SendDoData(int, char) { return -1; }
int SMDVDevice::ReadDi(int) { return -1; }
float SMDVDevice::ReadAi(int) { return -1.0f; }

std::string SMDVDevice::Get_SP_Value(unsigned int, const std::string&) {
  throw std::out_of_range("不支持变量");
}

void SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned long length) {
  if (HostServices* services = Services()) services->SaveDeviceHistory(*this, data, length);
}

void SMDVDevice::CheckThreshold(const std::string& signal_id, const std::string& signal_name,
                                const float& value, int level) {
  if (HostServices* services = Services()) {
    services->CheckThreshold(*this, signal_id, signal_name, value, level);
  }
}

void SMDVDevice::CheckThresholdBool(int level, const std::string& alarm_id,
                                    const std::string& alarm_id2, const std::string& name,
                                    const std::string& name2, bool active,
                                    unsigned short sequence) {
  if (HostServices* services = Services()) {
    services->CheckThresholdBool(*this, level, alarm_id, alarm_id2, name, name2, active, sequence);
  }
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& values) {
  HostServices* services = Services();
  // Without services the batch counts as not done and the result is false.
  return services != nullptr && services->DoBatchCheckThreshold(*this, values);
}

void SMDVDevice::CheckAOReport(const std::string& signal_id, float value) {
  if (HostServices* services = Services()) services->CheckAOReport(*this, signal_id, value);
}

void SMDVDevice::SetController(std::weak_ptr<SMDController> controller) {
  // Locked only while the address of the services is taken. An empty or expired controller gives
  // null services, and the weak reference is still stored; it must be moved last, because lock()
  // needs it intact.
  const std::shared_ptr<SMDController> held = controller.lock();
  services_ = held ? &held->Services() : nullptr;
  controller_ = std::move(controller);
}

// services_ is not cleared when the controller dies, so the expired() test is what keeps a stale
// pointer from being handed out. Callers must ask again for each use and not store the result.
HostServices* SMDVDevice::Services() const { return controller_.expired() ? nullptr : services_; }

boost::posix_time::ptime SMDVDevice::LocalTimeNow() const {
  if (HostServices* services = Services()) return services->LocalTime();
  return boost::posix_time::second_clock::local_time();
}

std::time_t SMDVDevice::CalendarTimeNow() const {
  if (HostServices* services = Services()) return services->CalendarTime();
  return std::time(nullptr);
}
