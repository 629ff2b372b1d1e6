// A store's failure: its kind beside its text, so that a caller chooses what
// to do by the kind and keeps the words for the line it says.
#pragma once

#include <string>
#include <utility>

namespace vedahost {

struct StoreError {
  enum class Kind {
    kNone,     // no failure
    kFailed,   // the file could not do what was asked
    kDamaged,  // the file itself is damaged (or not a database at all)
  };

  StoreError() = default;
  StoreError(Kind kind, std::string text) : kind(kind), text(std::move(text)) {}

  bool Ok() const { return kind == Kind::kNone; }
  bool Damaged() const { return kind == Kind::kDamaged; }

  Kind kind = Kind::kNone;
  std::string text;
};

}  // namespace vedahost
