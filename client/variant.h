// client/variant.h: the three states of a page's argument.
//
// Web pages pass MakeReport's arguments as loosely typed values. Whether a
// required argument counts as blank depends on which of three states it is
// in: Empty (a variable the page never set) is blank, Null is not, and a text
// is blank only when it is "".
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace quorlin::client {

class Variant {
 public:
  enum class Kind { Empty, Null, Text };

  // An Empty value, as an unset variable of the page holds.
  Variant() = default;
  // A text value.
  Variant(std::string text) : kind_(Kind::Text), text_(std::move(text)) {}
  Variant(const char* text) : kind_(Kind::Text), text_(text) {}

  static Variant empty() { return Variant(); }
  static Variant null() {
    Variant v;
    v.kind_ = Kind::Null;
    return v;
  }

  Kind kind() const { return kind_; }
  bool isEmpty() const { return kind_ == Kind::Empty; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isText() const { return kind_ == Kind::Text; }

  // The value as text: Empty converts to "", Null cannot be converted and
  // throws std::runtime_error("Invalid use of Null").
  std::string toText() const {
    if (kind_ == Kind::Null) throw std::runtime_error("Invalid use of Null");
    return text_;
  }

  bool operator==(const Variant&) const = default;

 private:
  Kind kind_ = Kind::Empty;
  std::string text_;
};

}  // namespace quorlin::client
