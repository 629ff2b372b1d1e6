// The web page, API and /metrics as an output of the run.
#pragma once

#include <memory>
#include <string>

#include "runner/outputs/output.h"
#include "runner/outputs/web/web_options.h"
#include "runner/outputs/web/web_server.h"
#include "runner/store/sqlite_record_history.h"

namespace vedahost {

class WebOutput : public Output {
 public:
  // `flags` must have an address.
  WebOutput(const WebFlags& flags, const OutputSources& sources);
  ~WebOutput() override { Stop(); }
  // Checks the address and the token file, binds, and says where the page
  // is (on standard output in a live view, else on standard error).
  [[nodiscard]] std::string Start() override;
  void Stop() override;

 private:
  const WebFlags& flags_;
  OutputSources sources_;
  std::unique_ptr<SqliteRecordHistory> records_;
  std::unique_ptr<WebServer> server_;
};

}  // namespace vedahost
