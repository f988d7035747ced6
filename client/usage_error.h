// The error a command raises when the user asked for something it cannot do
// as asked: shown like the command-line parser's own usage errors, exit 2.
#pragma once

#include <stdexcept>

namespace brenlo::client {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace brenlo::client
