/*
 * Checks a board that keeps each task's output as a "lines" file in a directory named after the
 * task, with a "done" file beside it once the output has ended. Lines go in through append after
 * create, and come out through read, which takes a byte cursor and returns the next one. The tests
 * compare what a reader gets with the files themselves, and open a second board on the same
 * directory to see what survives a restart or a crash. Others cover repeated posts, waiting
 * readers and the limit on open entries.
 */
#include "server/tasks/output_board.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/temp_file.h"
#include "server/tests/test_support.h"

namespace brenlo::server {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Has the form of a task identifier, which the board insists on: create throws for names such as
// "x".
const std::string kTask = "0b0e5b8e-3c1a-4a57-9d55-2a8a4f1e9c01";

class OutputBoardTest : public ::testing::Test {
 protected:
  std::string file_text(const std::string& name) {
    std::ifstream in(dir_.path() / kTask / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Plants a file before a board looks at the directory, as an earlier run would have left it.
  void write_file(const std::string& name, const std::string& text) {
    fs::create_directories(dir_.path() / kTask);
    std::ofstream(dir_.path() / kTask / name, std::ios::binary) << text;
  }
  // All of an entry's output, read in batches of at most `max_bytes`.
  std::string read_all(OutputBoard& board, size_t max_bytes, bool& finished) {
    std::string text;
    uint64_t cursor = 0;
    // Ends at an empty batch or at the finished flag. Since finished comes only with the last
    // bytes, stopping there loses no text.
    for (;;) {
      OutputBatch batch = board.read(kTask, cursor, milliseconds(0), max_bytes);
      EXPECT_LE(batch.text.size(), max_bytes);
      text += batch.text;
      cursor = batch.next;
      finished = batch.finished;
      if (batch.text.empty() || batch.finished) return text;
    }
  }

  TempPath dir_{make_temp_dir()};
};

TEST_F(OutputBoardTest, StoresNonEmptyLinesAndFinishesOnATerminalMarker) {
  OutputBoard board(dir_.path());
  EXPECT_FALSE(board.append(kTask, "x"));
  board.create(kTask);
  // The empty line is accepted but adds nothing. The marker with a leading space is stored as
  // plain text, and a line after the real end is still taken.
  for (const char* line : {"one", "", "[OUTPUT_DONE]", " [TASK_DONE]", "[TASK_FAILED]", "late"}) {
    EXPECT_TRUE(board.append(kTask, line));
  }
  auto batch = board.read(kTask, 0, milliseconds(0), 1 << 20);
  EXPECT_TRUE(batch.known);
  EXPECT_TRUE(batch.finished);
  EXPECT_EQ(batch.text, "one\n[OUTPUT_DONE]\n [TASK_DONE]\n[TASK_FAILED]\nlate\n");
  // The cursor counts bytes from the start of the output, so after reading everything it equals
  // the size of the text.
  EXPECT_EQ(batch.next, batch.text.size());
  EXPECT_EQ(file_text("lines"), batch.text);
  EXPECT_FALSE(board.read("00000000-0000-4000-8000-000000000000", 0, milliseconds(0), 1).known);
}

TEST_F(OutputBoardTest, AMarkerAmongThePostedLinesFinishesTheEntry) {
  OutputBoard board(dir_.path());
  board.create(kTask);
  board.append(kTask, "a\nb");
  EXPECT_FALSE(board.read(kTask, 0, milliseconds(0), 1 << 20).finished);
  board.append(kTask, "c\n[TASK_FAILED]");
  auto batch = board.read(kTask, 0, milliseconds(0), 1 << 20);
  EXPECT_EQ(batch.text, "a\nb\nc\n[TASK_FAILED]\n");
  EXPECT_TRUE(batch.finished);
}

// Posts of the runner, each with the count of its lines before it (or
// none), and a line of the server's own, which the runner's count leaves out.
TEST_F(OutputBoardTest, ARunnersRepeatedLinesAreSkippedByTheirSequence) {
  struct Post {
    std::string text;
    std::optional<uint64_t> seq;  // nullopt: no header
    bool runner;
    std::string stored;  // what the post adds to the file
  };
  // The board skips as many lines as its count is ahead of the post. After "a\nb" the count is 2,
  // so "b\nc" at 1 loses one line and stores "c". A post from further on moves the count: "f" at 5
  // makes it 6, and "e\nf\ng" at 4 then loses two lines. The empty post at 10 does not count, or
  // "k" at 10 would be taken for a repeat.
  const Post posts[] = {
      {"a\nb", 0, true, "a\nb\n"},
      {"b\nc", 1, true, "c\n"},                // its first line is a repeat
      {"a\nb\nc", 0, true, ""},                // all of it
      {"c", 2, true, ""},
      {"f", 5, true, "f\n"},                    // a gap: lines 3 and 4 were dropped
      {"e\nf\ng", 4, true, "g\n"},
      {"h", std::nullopt, true, "h\n"},          // without the header: stored and counted
      {"g\nh\ni", 6, true, "i\n"},
      {"[SERVER] own line", std::nullopt, false, "[SERVER] own line\n"},
      {"j", 9, true, "j\n"},                    // the server's line is not one of the runner's
      {"", 10, true, ""},
      {"k", 10, true, "k\n"},
  };
  OutputBoard board(dir_.path());
  board.create(kTask);
  std::string expected;
  for (const Post& post : posts) {
    // A null pointer marks the server's own line, while a RunnerPost without a number is still a
    // runner's post and is counted.
    const RunnerPost posted{post.seq};
    EXPECT_TRUE(board.append(kTask, post.text, nullptr, false, post.runner ? &posted : nullptr)) << post.text;
    expected += post.stored;
    EXPECT_EQ(file_text("lines"), expected) << post.text;
  }
}

TEST_F(OutputBoardTest, AfterARestartTheRunnersCountIsTheLinesOfTheFile) {
  {
    OutputBoard board(dir_.path());
    board.create(kTask);
    const RunnerPost first{0};
    board.append(kTask, "a\nb", nullptr, false, &first);
    const RunnerPost second{2};
    board.append(kTask, "c", nullptr, false, &second);
  }
  // The new board has only the file to count from: 3 lines. The repeat at 1 therefore loses two
  // lines and stores the marker, making 4, and the post at 2 loses two again and stores only
  // "late".
  OutputBoard again(dir_.path());
  bool finished = false;
  // Sent again after the restart, with the lines that came since.
  const RunnerPost repeat{1};
  EXPECT_TRUE(again.append(kTask, "b\nc\n[TASK_DONE]", &finished, false, &repeat));
  EXPECT_TRUE(finished);
  EXPECT_EQ(file_text("lines"), "a\nb\nc\n[TASK_DONE]\n");
  // A marker among the repeats does not finish the entry a second time.
  const RunnerPost late{2};
  EXPECT_TRUE(again.append(kTask, "c\n[TASK_DONE]\nlate", &finished, false, &late));
  EXPECT_FALSE(finished);
  EXPECT_EQ(file_text("lines"), "a\nb\nc\n[TASK_DONE]\nlate\n");
}

// An identifier becomes a directory name, so one that is not a task's could lead elsewhere. The
// planted files lie where "x" and ".." would lead. append and read answer that they know no such
// task, while create throws.
TEST_F(OutputBoardTest, IdentifiersThatAreNotTaskIdentifiersTouchNoFile) {
  OutputBoard board(dir_.path() / "sub");
  fs::create_directories(dir_.path() / "sub" / "x");
  std::ofstream(dir_.path() / "sub" / "x" / "lines") << "secret\n";
  std::ofstream(dir_.path() / "lines") << "secret\n";
  for (const char* id : {"x", "..", "", "."}) {
    EXPECT_FALSE(board.append(id, "line")) << id;
    EXPECT_FALSE(board.read(id, 0, milliseconds(0), 100).known) << id;
    EXPECT_THROW(board.create(id), std::logic_error) << id;
  }
}

TEST_F(OutputBoardTest, BatchesAreCappedAndEndOnlyAtTheEnd) {
  OutputBoard board(dir_.path());
  board.create(kTask);
  board.append(kTask, "aaaa");
  board.append(kTask, "bbbb");
  board.append(kTask, "[TASK_DONE]");
  // A batch is cut by bytes, not lines: four bytes end before the newline, which opens the next
  // batch. Although the marker is already stored, finished stays false until a batch reaches the
  // end.
  auto first = board.read(kTask, 0, milliseconds(0), 4);
  EXPECT_EQ(first.text, "aaaa");
  EXPECT_FALSE(first.finished);
  auto rest = board.read(kTask, first.next, milliseconds(0), 1 << 20);
  EXPECT_EQ(rest.text, "\nbbbb\n[TASK_DONE]\n");
  EXPECT_TRUE(rest.finished);
}

TEST_F(OutputBoardTest, AWaitingReaderIsWokenByANewLine) {
  OutputBoard board(dir_.path());
  board.create(kTask);
  std::thread writer([&] {
    // Gives the reader time to start waiting. If the line came first, the read would return at
    // once and the test would still pass, only without showing a wake-up.
    std::this_thread::sleep_for(milliseconds(50));
    board.append(kTask, "hello");
  });
  auto start = std::chrono::steady_clock::now();
  auto batch = board.read(kTask, 0, milliseconds(10000), 1 << 20);
  auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the checks, as a thread still joinable at its destruction ends the program.
  writer.join();
  EXPECT_EQ(batch.text, "hello\n");
  EXPECT_LT(waited, milliseconds(5000));  // woken, not timed out
}

TEST_F(OutputBoardTest, AnOpenEntryWaitsAtMostTheGivenTime) {
  OutputBoard board(dir_.path());
  board.create(kTask);
  auto batch = board.read(kTask, 0, milliseconds(20), 1 << 20);
  EXPECT_TRUE(batch.known);
  EXPECT_FALSE(batch.finished);
  EXPECT_TRUE(batch.text.empty());
  // After this call a read no longer waits, even on an open entry: the ten seconds asked for below
  // must not pass.
  board.stop_waiting();
  auto start = std::chrono::steady_clock::now();
  board.read(kTask, 0, milliseconds(10000), 1 << 20);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
}

TEST_F(OutputBoardTest, ABoardOnTheSameDirectoryFindsLinesAndTheFinishedFlag) {
  {
    OutputBoard board(dir_.path());
    board.create(kTask);
    board.append(kTask, "one");
    board.append(kTask, "[TASK_DONE]");
  }
  OutputBoard again(dir_.path());
  auto batch = again.read(kTask, 0, milliseconds(10000), 1 << 20);
  EXPECT_EQ(batch.text, "one\n[TASK_DONE]\n");
  EXPECT_TRUE(batch.finished);
  // A finished entry found on disk still takes lines, which are added after its marker.
  EXPECT_TRUE(again.append(kTask, "late"));
  EXPECT_EQ(again.read(kTask, 0, milliseconds(0), 1 << 20).text, "one\n[TASK_DONE]\nlate\n");
}

// What a crash leaves in a line file, and what a new board makes of it.
TEST_F(OutputBoardTest, WhatACrashLeftIsCutAtTheLastCompleteLine) {
  // `lines` and `done_file` are what the crash left, `kept` and `finished` what the new board must
  // make of them.
  struct Case {
    std::string lines;
    bool done_file;
    std::string kept;
    bool finished;
  };
  // An unfinished line much longer than the complete text before it, so the search for the last
  // newline has to go back 200000 bytes.
  const std::string big(200000, 'x');
  const Case cases[] = {
      {"", false, "", false},
      {"half", false, "", false},
      {"one\ntwo\nhal", false, "one\ntwo\n", false},
      {"one\n" + big, false, "one\n", false},
      {"one\n" + std::string(5000, '\0'), false, "one\n", false},
      {"x\n[TASK_DONE]\nlate\n[TASK_FAI", false, "x\n[TASK_DONE]\nlate\n", true},  // done, but not yet noted
      {"x\n[TASK_DONE]", false, "x\n", false},
      {"x\n[TASK_DONE] \n", false, "x\n[TASK_DONE] \n", false},
      {"x\n[OUTPUT_DONE]\n[TASK_DONE]\n", true, "x\n[OUTPUT_DONE]\n[TASK_DONE]\n", true},
  };
  for (const Case& c : cases) {
    // The cases share one identifier, so what the previous one left must go before the next is
    // planted.
    fs::remove_all(dir_.path() / kTask);
    write_file("lines", c.lines);
    if (c.done_file) write_file("done", "");
    OutputBoard board(dir_.path());
    bool finished = false;
    EXPECT_EQ(read_all(board, 1 << 20, finished), c.kept) << c.lines.substr(0, 40);
    EXPECT_EQ(finished, c.finished) << c.lines.substr(0, 40);
    EXPECT_EQ(file_text("lines"), c.kept);
    // The "done" file must be there just when the output has ended. It is made for a marker on a
    // complete line, but not for one without its newline, which is cut, nor for one followed by a
    // space.
    EXPECT_EQ(fs::exists(dir_.path() / kTask / "done"), c.finished);
    // The next line must start right after the kept text. A tail that was merely hidden from
    // readers would show up here.
    EXPECT_TRUE(board.append(kTask, "next"));
    EXPECT_EQ(file_text("lines"), c.kept + "next\n");
  }
}

TEST_F(OutputBoardTest, OutputIsNotHeldInMemory) {
  OutputBoard::Options options;
  options.max_open_entries = 8;
  OutputBoard board(dir_.path(), options);
  board.create(kTask);
  // One line of 10 MiB, 160 times the batch size used below, so it has to be handed out in pieces.
  const std::string huge(10 << 20, 'h');
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    board.append(kTask, "line " + std::to_string(i));
    expected += "line " + std::to_string(i) + "\n";
  }
  board.append(kTask, huge);
  board.append(kTask, "[TASK_DONE]");
  expected += huge + "\n[TASK_DONE]\n";
  bool finished = false;
  EXPECT_EQ(read_all(board, 64 * 1024, finished), expected);  // every batch within its bound
  EXPECT_TRUE(finished);

  // Entries of many tasks: only a few stay open, and a closed one is opened
  // again when needed.
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    const std::string id = server_test::task_id(i);
    ids.push_back(id);
    board.create(id);
    board.append(id, "from " + std::to_string(i));
    // Synced after each task, so that an entry has nothing left to write and can be closed when
    // others need its place.
    board.sync();
  }
  // One entry above the configured number is allowed, so at most 9 may be open after 40 tasks.
  EXPECT_LE(board.open_entries(), options.max_open_entries + 1);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(board.read(ids[i], 0, milliseconds(0), 100).text, "from " + std::to_string(i) + "\n");
  }
  // Reading all 40 again reopened closed entries, and the limit must hold after that as well.
  EXPECT_LE(board.open_entries(), options.max_open_entries + 1);
}

}  // namespace
}  // namespace brenlo::server
