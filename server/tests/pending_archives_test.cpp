/*
 * Checks a queue that writes archives on a thread of its own: add puts in an identifier, the first
 * callback writes it, and the second is told of failures. drain waits for the queue to empty,
 * whereas the destructor waits only for the archive being written.
 */
#include "server/pending_archives.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenlo::server {
namespace {

// The failure of "bad" becomes a report with the exception's text, and the thread goes on to "b"
// and "c".
TEST(PendingArchives, WritesEachIdInOrderOnItsThreadAndReportsFailures) {
  std::mutex mutex;
  std::vector<std::string> written;
  std::vector<std::string> reports;
  {
    PendingArchives pending(
        [&](const std::string& id) {
          if (id == "bad") throw std::runtime_error("disk full");
          std::lock_guard<std::mutex> lock(mutex);
          written.push_back(id);
        },
        [&](const std::string& message) {
          std::lock_guard<std::mutex> lock(mutex);
          reports.push_back(message);
        });
    for (const char* id : {"a", "bad", "b", "c"}) pending.add(id);
    pending.drain();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(written, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(reports, (std::vector<std::string>{"❌ Cannot write the archive of task bad: disk full"}));
  }
}

TEST(PendingArchives, StopsAfterTheArchiveInHandLeavingTheRest) {
  std::atomic<int> written{0};
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  // Declared outside the block because the destructor blocks at its end until this thread sets
  // `release`.
  std::thread releaser;
  {
    PendingArchives pending(
        [&](const std::string&) {
          started = true;
          while (!release) std::this_thread::yield();
          ++written;
        },
        nullptr);
    for (int i = 0; i < 5; ++i) pending.add("t" + std::to_string(i));
    while (!started) std::this_thread::yield();
    releaser = std::thread([&] {
      // Lets the destructor begin first. Released earlier, the worker could go on to a second
      // archive.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release = true;
    });
  }  // the destructor waits for the one in hand only
  releaser.join();
  EXPECT_EQ(written, 1);
}

}  // namespace
}  // namespace brenlo::server
