// The private temporary directory of one fuzz target process, where each
// input's files are made. Called from the fuzzer's one thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace brenlo::fuzz {

// The directory, created on first use and removed when the process exits.
const std::filesystem::path& scratch_dir();

// Writes `data` to a file named `name` in the scratch directory.
std::filesystem::path write_scratch_file(const char* name, const uint8_t* data, size_t size);

// Stops the process (a fuzzer finding) when anything is left in the scratch
// directory besides the names in `keep`: every input must clean up after
// itself, or a long run fills the disk.
void require_scratch_holds_only(std::initializer_list<const char*> keep = {});

}  // namespace brenlo::fuzz
