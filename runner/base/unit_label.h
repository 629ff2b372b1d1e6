// How lines, pages and topics name a unit to a person: the site file's
// "name", or "data id N" when it has none. The one place that text is made.
#pragma once

#include <cstdint>
#include <string>

namespace vedahost {

inline std::string UnitLabel(std::uint32_t data_id, const std::string& name) {
  return name.empty() ? "data id " + std::to_string(data_id) : name;
}

// A unit as the line streams tag its driver's lines: made once per unit, so
// that a line costs no formatting of the label.
struct UnitTag {
  std::uint32_t data_id = 0;
  std::string label;  // UnitLabel(data_id, name)
};

}  // namespace vedahost
