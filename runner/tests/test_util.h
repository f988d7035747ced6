// The runner tests' former names for the shared test helpers, kept for the
// tests that still use them; new tests include common/tests/test_support.h.
#pragma once

#include "common/tests/test_support.h"

namespace brenlo::testing_util {

using test_support::read_file;
using test_support::write_file;

}  // namespace brenlo::testing_util
