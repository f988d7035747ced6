#include "server/output_board.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace brenlo {
namespace {

using std::chrono::milliseconds;

TEST(OutputBoard, StoresNonEmptyLinesAndFinishesOnATerminalMarker) {
  OutputBoard board;
  EXPECT_FALSE(board.append("t", "x"));
  board.create("t");
  for (const char* line : {"one", "", "[OUTPUT_DONE]", " [TASK_DONE]", "[TASK_FAILED]", "late"}) {
    EXPECT_TRUE(board.append("t", line));
  }
  auto batch = board.read("t", 0, milliseconds(0), 1 << 20);
  EXPECT_TRUE(batch.known);
  EXPECT_TRUE(batch.finished);
  EXPECT_EQ(batch.text, "one\n[OUTPUT_DONE]\n [TASK_DONE]\n[TASK_FAILED]\nlate\n");
  EXPECT_EQ(batch.next, 5u);
  EXPECT_FALSE(board.read("other", 0, milliseconds(0), 1).known);
}

TEST(OutputBoard, BatchesAreCappedAndEndOnlyAtTheLastLine) {
  OutputBoard board;
  board.create("t");
  board.append("t", "aaaa");
  board.append("t", "bbbb");
  board.append("t", "[TASK_DONE]");
  auto first = board.read("t", 0, milliseconds(0), 4);
  EXPECT_EQ(first.text, "aaaa\n");
  EXPECT_FALSE(first.finished);
  auto rest = board.read("t", first.next, milliseconds(0), 1 << 20);
  EXPECT_EQ(rest.text, "bbbb\n[TASK_DONE]\n");
  EXPECT_TRUE(rest.finished);
}

TEST(OutputBoard, AWaitingReaderIsWokenByANewLine) {
  OutputBoard board;
  board.create("t");
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    board.append("t", "hello");
  });
  auto start = std::chrono::steady_clock::now();
  auto batch = board.read("t", 0, milliseconds(10000), 1 << 20);
  auto waited = std::chrono::steady_clock::now() - start;
  writer.join();
  EXPECT_EQ(batch.text, "hello\n");
  EXPECT_LT(waited, milliseconds(5000));  // woken, not timed out
}

TEST(OutputBoard, AnOpenEntryWaitsAtMostTheGivenTime) {
  OutputBoard board;
  board.create("t");
  auto batch = board.read("t", 0, milliseconds(20), 1 << 20);
  EXPECT_TRUE(batch.known);
  EXPECT_FALSE(batch.finished);
  EXPECT_TRUE(batch.text.empty());
  board.stop_waiting();
  auto start = std::chrono::steady_clock::now();
  board.read("t", 0, milliseconds(10000), 1 << 20);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
}

}  // namespace
}  // namespace brenlo
