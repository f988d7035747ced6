/*
 * Prefixes error messages and prints them on standard error, flushing standard output first so
 * earlier output precedes them.
 */
#include "common/error_report.h"

#include <iostream>

namespace brenlo {

std::string error_report(std::string_view description) { return "❌ Error: " + std::string(description); }

void print_error_report(std::string_view description) {
  std::cout.flush();
  std::cerr << error_report(description) << "\n";
  std::cerr.flush();
}

}  // namespace brenlo
