// The data document the outputs show, kept once per round as a value: a copy
// of the device's own document with each real at its signal's precision. The
// export as the device writes it (command 801's text) is made again from it
// on demand, byte for byte, so no round writes text only to parse it back.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

namespace vedahost::device {

// A copy of `document` (the device's own, through command 803) with each
// real of a numeric signal at its precision (RoundToShownPrecision). The
// copy's keys and table texts point into the plug-in, as the device's do:
// it must go before the plug-in is unloaded.
std::shared_ptr<const Json::Value> ShownDocument(const Json::Value& document);

// The text command 801 gives for the document `shown` was made from,
// without its final line end: each tenths value back as the device's single
// precision reading of its register, written as the device writes it.
std::string ExportedText(const Json::Value& shown);

}  // namespace vedahost::device
