// The one form of an error report, the line with which each program ends a
// command or itself on an error: "❌ Error: {description}" on standard
// error, after all that standard output holds. The description names the
// error and never holds configuration values or tokens. Called from the
// main thread's guard points.
#pragma once

#include <string>
#include <string_view>

namespace brenlo {

// "❌ Error: {description}".
std::string error_report(std::string_view description);

// Flushes standard output, then writes the report and a line break to
// standard error and flushes it.
void print_error_report(std::string_view description);

}  // namespace brenlo
