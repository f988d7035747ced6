#include "runner/console.h"

#include <iostream>

namespace brenlo::runner {

void say(std::string_view message) {
  std::cout << message << '\n';
  std::cout.flush();
}

}  // namespace brenlo::runner
