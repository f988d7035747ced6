// The task store's files carry their format: "queue.log" a first line
// "format N", each "state.json" a key "format". Files of the releases before
// (no format; a journal of format 1, whose "push" entries name the task
// alone) read as they always did; a format newer than this server knows
// stops the store from opening, with a message naming the file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/temp_file.h"
#include "common/tests/test_support.h"
#include "server/tasks/file_task_store.h"
#include "server/tests/test_support.h"

namespace brenlo::server {
namespace {

namespace fs = std::filesystem;
using server_test::task_id;
using server_test::task_record;
using test_support::read_file;
using test_support::write_file;

class FormatVersionTest : public ::testing::Test {
 protected:
  const fs::path& dir() const { return dir_.path(); }
  // Tasks 1 and 2 as a release before left them: task 1 handed out, 2
  // queued; the journal begins with `format` ("" before there was one).
  void write_previous_release(const std::string& format = "") {
    for (int n = 1; n <= 2; ++n) {
      write_file(dir() / task_id(n) / "task.json", to_config_text(task_to_json(task_record(n))));
      write_file(dir() / task_id(n) / "lines", "");
      write_file(dir() / (task_id(n) + ".zip"), "zip");
    }
    write_file(dir() / task_id(1) / kStateFile,
               R"({"submitted_at": "2026-01-02T03:04:05Z", "started_at": "2026-01-02T03:04:06Z", )"
               R"("finished_at": null, "state": "running", "runner": "10.0.0.7", "owner": "abc", )"
               R"("cancel_requested": false, "heartbeats": true})");
    write_file(dir() / "queue.log",
               format + "push " + task_id(1) + "\npush " + task_id(2) + "\ntake " + task_id(1) + "\n");
  }
  // The message of the store's refusal to open; "" when it opened.
  std::string refusal() {
    try {
      FileTaskStore store(dir());
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  TempPath dir_{make_temp_dir()};
};

TEST_F(FormatVersionTest, FilesOfThePreviousReleasesReadAsBefore) {
  for (const std::string format : {"", "format 1\n"}) {
    fs::remove_all(dir());
    fs::create_directory(dir());
    write_previous_release(format);
    FileTaskStore store(dir());
    EXPECT_TRUE(store.dropped().empty()) << format;
    EXPECT_EQ(store.queued(), 1u) << format;
    std::optional<TaskLife> life = store.life(task_id(1));
    ASSERT_TRUE(life) << format;
    EXPECT_EQ(life->state, TaskState::kRunning);
    EXPECT_EQ(life->runner, std::optional<std::string>("10.0.0.7"));
    EXPECT_EQ(life->owner, "abc");
    EXPECT_TRUE(life->heartbeats);
    EXPECT_EQ(life->started_at, std::optional<std::string>("2026-01-02T03:04:06Z"));
    EXPECT_EQ(read_file(dir() / "queue.log"), "format 2\npush " + task_id(2) + "\n") << format;
    EXPECT_EQ(store.record(task_id(2))->entry, task_record(2).entry) << format;
    EXPECT_EQ(store.take_task()->id, task_id(2)) << format;
  }
}

TEST_F(FormatVersionTest, WhatThisServerWritesCarriesItsFormatAndReadsBack) {
  {
    FileTaskStore store(dir());
    store.add_task(task_record(1), "owner");
    store.add_task(task_record(2), "owner");
  }
  // Each submission's entry carries the task's record and first life.
  std::istringstream journal(read_file(dir() / "queue.log"));
  std::string line;
  std::getline(journal, line);
  EXPECT_EQ(line, "format 2");
  for (int n = 1; n <= 2; ++n) {
    std::getline(journal, line);
    const std::string head = "push " + task_id(n) + " ";
    ASSERT_TRUE(line.starts_with(head)) << line;
    const Json carried = Json::parse(line.substr(head.size()));
    EXPECT_EQ(carried["task"], task_to_json(task_record(n)));
    EXPECT_EQ(carried["life"]["owner"], "owner");
    EXPECT_EQ(carried["life"]["state"], "queued");
    EXPECT_EQ(carried["life"]["format"], 1);
  }
  EXPECT_FALSE(std::getline(journal, line));
  EXPECT_EQ(Json::parse(read_file(dir() / task_id(1) / kStateFile)).value("format", 0), 1);
  {
    FileTaskStore store(dir());  // rewritten at start, still with its format
    EXPECT_EQ(read_file(dir() / "queue.log"), "format 2\npush " + task_id(1) + "\npush " + task_id(2) + "\n");
    EXPECT_EQ(store.take_task()->id, task_id(1));
  }
  FileTaskStore store(dir());
  EXPECT_EQ(store.life(task_id(1))->owner, "owner");
  EXPECT_EQ(store.take_task()->id, task_id(2));
  EXPECT_FALSE(store.take_task());
}

TEST_F(FormatVersionTest, AFormatNewerThanThisServerKnowsIsRefusedNamingTheFile) {
  write_previous_release();
  write_file(dir() / "queue.log", "format 3\npush " + task_id(2) + "\n");
  const std::string journal = refusal();
  EXPECT_NE(journal.find((dir() / "queue.log").string()), std::string::npos) << journal;
  EXPECT_NE(journal.find("format 3"), std::string::npos) << journal;
  EXPECT_EQ(read_file(dir() / "queue.log"), "format 3\npush " + task_id(2) + "\n");  // left as it was

  write_file(dir() / "queue.log", "format 2\npush " + task_id(2) + "\n");
  write_file(dir() / task_id(1) / kStateFile, R"({"format": 7, "state": "queued"})");
  const std::string state = refusal();
  EXPECT_NE(state.find((dir() / task_id(1) / kStateFile).string()), std::string::npos) << state;
  EXPECT_NE(state.find("format 7"), std::string::npos) << state;
}

}  // namespace
}  // namespace brenlo::server
