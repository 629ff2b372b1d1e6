// Stored records rendered as data documents by scratch devices of the
// plug-in: a new device for every record (a device renders at most once per
// second of its clock, so one device would skip records), never a unit's
// live device. The devices run in a mode that loads no rule file and reports
// nothing; their diagnostic lines are dropped (see ScratchOutputFilter).
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "host/provider.h"
#include "host/smd_controller.h"
#include "runner/base/mutex.h"

// Turns a stored record into the data document the device renders from it.
class RecordRenderer {
 public:
  virtual ~RecordRenderer() = default;
  // Returns an empty text or why the record cannot be shown.
  [[nodiscard]] virtual std::string Render(std::uint32_t data_id,
                                           const std::vector<unsigned char>& record,
                                           std::string& document_text) = 0;
};

// Installed on a stream (standard output) for its lifetime: text written by a
// thread inside a DropHere scope is dropped, everything else passes on at
// once, on the writing thread, to the stream's previous buffer.
class ScratchOutputFilter : public std::streambuf {
 public:
  explicit ScratchOutputFilter(std::ostream& stream);
  ~ScratchOutputFilter() override;
  ScratchOutputFilter(const ScratchOutputFilter&) = delete;
  ScratchOutputFilter& operator=(const ScratchOutputFilter&) = delete;

  class DropHere {
   public:
    DropHere();
    ~DropHere();
    DropHere(const DropHere&) = delete;
    DropHere& operator=(const DropHere&) = delete;

   private:
    bool was_;
  };

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  std::ostream& stream_;
  std::streambuf* target_;
};

// The settings a scratch device is made with: a mode that loads no rule file
// and reports nothing, so that rendering a stored record depends on nothing
// in the working directory.
const Json::Value& ScratchDeviceSettings();

class ScratchRenderer : public RecordRenderer {
 public:
  // `provider` must outlive the renderer. Installs the filter on `device_output`
  // (the stream the device writes its lines to) until destroyed: create it
  // before the threads that write to that stream start, destroy it after.
  // `services` serve the scratch devices' calls (they need no history, alarms
  // or trace).
  ScratchRenderer(SMDSPDeviceProvider& provider, std::shared_ptr<HostServices> services,
                  std::ostream& device_output);

  [[nodiscard]] std::string Render(std::uint32_t data_id, const std::vector<unsigned char>& record,
                                   std::string& document_text) override;

 private:
  SMDSPDeviceProvider& provider_;
  ScratchOutputFilter filter_;
  std::shared_ptr<HostServices> services_;
  std::shared_ptr<SMDController> controller_;
  Mutex mutex_;  // one rendering at a time: the scratch devices share one host
};
