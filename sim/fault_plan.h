// Faults of the unit's Modbus link, as the server carries them out.
#pragma once

#include <chrono>

namespace vedasim {

struct FaultPlan {
  std::chrono::milliseconds delay{0};  // wait before each reply
  bool silent = false;                 // read requests, never answer them
  bool exception = false;              // answer every request with server device failure
  unsigned drop_after = 0;             // close each connection after this many replies; 0: never
  bool drop_now = false;               // close the open connections; the server clears it

  // Back to a link that answers every request at once.
  void Clear() { *this = FaultPlan{}; }
};

}  // namespace vedasim
