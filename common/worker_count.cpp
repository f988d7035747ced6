/*
 * Takes BRENLO_WORKERS only when the whole text parses as 1 to 256, so "8x" or "0" falls back to
 * the core count.
 */
#include "common/worker_count.h"

#include <cstdlib>
#include <string>
#include <thread>

namespace brenlo {

unsigned worker_count() {
  if (const char* text = std::getenv("BRENLO_WORKERS")) {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && n >= 1 && n <= 256) return static_cast<unsigned>(n);
  }
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace brenlo
