// Control commands given on the command line: issued one at a time on the
// unit's port thread, each followed until the unit has answered it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/sp_modbus.h"

class ControlQueue {
 public:
  // A command with its input as given: comma-separated u16 values (address
  // first) for the raw writes 206 and 210, the text as it stands otherwise.
  // Returns an empty text, or why the input cannot be used.
  std::string Add(int code, const std::string& input);

  bool Empty() const { return commands_.empty(); }
  // True while a command waits to be issued and none is being followed.
  bool Due() const;
  // Issues the next command to the device; call it between two requests.
  void IssueNext(SPModbus& device);
  // After each round: reads the write status of the command being followed
  // and, once it has left -1 or five rounds have passed, writes
  // {"control": CODE, "result": R, "status": S} to `out`.
  // In a site run the line also carries "unit".
  void AfterRound(SPModbus& device, std::ostream& out, std::optional<std::uint32_t> unit);
  // Every command has been issued and followed to its end.
  bool Finished() const { return next_ == commands_.size() && !following_; }
  // Every command ended with the write acknowledged (status 1).
  bool AllAcknowledged() const { return acknowledged_ == commands_.size(); }

 private:
  struct Command {
    int code;
    std::vector<unsigned char> input;
  };

  static constexpr int kRoundsToWait = 5;

  std::vector<Command> commands_;
  std::size_t next_ = 0;
  bool following_ = false;
  int result_ = 0;
  int rounds_waited_ = 0;
  std::size_t acknowledged_ = 0;
};
