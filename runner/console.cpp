#include "runner/console.h"

#include <iostream>
#include <mutex>

namespace brenlo::runner {

void say(std::string_view message) {
  static std::mutex mutex;  // lines of several threads never mix
  std::lock_guard<std::mutex> lock(mutex);
  std::cout << message << '\n';
  std::cout.flush();
}

}  // namespace brenlo::runner
