// Ctrl-C handling for the client: the command ends at once with a short
// notice and exit status 1, and the temporary directories it registered
// are removed first, whatever it was doing.
#pragma once

#include <filesystem>

#include "common/temp_file.h"

namespace brenlo {

// Installs the handler for SIGINT and SIGTERM (notice, clean-up, exit 1)
// and for SIGPIPE (clean-up, exit 1: nobody reads our output any more).
void install_interrupt_handler();

// The notice printed on standard error when the user interrupts a command.
inline constexpr char kAbortNotice[] = "Aborted.\n";

// Keeps a private temporary directory on the list the handler removes,
// together with the files directly inside it, for this object's lifetime.
// A fixed number of slots exists; registering beyond them throws.
class RemoveOnInterrupt {
 public:
  RemoveOnInterrupt() = default;
  // Starts watching `dir`; at most once per object.
  void watch(const std::filesystem::path& dir);
  RemoveOnInterrupt(RemoveOnInterrupt&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;
  ~RemoveOnInterrupt();

 private:
  int slot_ = -1;
};

// A private temporary directory, removed with everything in it when this
// object goes, or by the interrupt handler.
struct ScratchDir {
  ScratchDir();
  ScratchDir(ScratchDir&&) = default;
  const std::filesystem::path& path() const { return dir.path(); }

  RemoveOnInterrupt guard;  // destroyed after `dir`
  TempPath dir;
};

}  // namespace brenlo
