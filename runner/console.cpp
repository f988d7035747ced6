#include "runner/console.h"

#include <iostream>

namespace brenlo {

void say(std::string_view message) {
  std::cout << message << '\n';
  std::cout.flush();
}

}  // namespace brenlo
