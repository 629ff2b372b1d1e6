// Numeric signals read straight from a stored record: the register the
// device's rendering reads for the member, converted as it converts it, at
// the signal's precision. A chart of a day's records picks a few values out
// of each; no device is made and no document written for it.
#pragma once

#include <optional>
#include <vector>

#include "runner/device/signal_layout.h"

namespace vedahost::device {

// The value of numeric signal `row` in `record`, as the document rendered
// from the record shows it (ShownNumber); nothing when `record` is not a
// whole record or `row` is no numeric signal.
std::optional<double> StoredNumber(const std::vector<unsigned char>& record, const SignalRow& row);

}  // namespace vedahost::device
