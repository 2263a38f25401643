#pragma once
#include <stdexcept>
#include <string>

namespace deruzo {

// A refusal of the caller's input, carrying the exact message the caller sees. Thrown
// before any parallel work starts and before any caller output is written; the binding
// layer turns it into a Python Exception with this text.
class Refusal : public std::runtime_error {
 public:
  explicit Refusal(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace deruzo
