#include "runner/console.h"

#include <iostream>

#include "common/mutex.h"

namespace brenlo::runner {

void say(std::string_view message) {
  static Mutex mutex;  // lines of several threads never mix
  MutexLock lock(mutex);
  std::cout << message << '\n';
  std::cout.flush();
}

}  // namespace brenlo::runner
