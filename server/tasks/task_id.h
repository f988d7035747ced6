// New task identifiers: version 4 UUIDs from the system's cryptographically
// secure generator. An identifier is the only key to a task's data. Any
// thread may make one.
#pragma once

#include <string>

namespace brenlo::server {

// 36 characters, lower-case hex in groups of 8-4-4-4-12. Throws
// std::runtime_error when the secure generator fails.
std::string make_task_id();

}  // namespace brenlo::server
