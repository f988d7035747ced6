// The HTTP service run inside the test process under many clients at once:
// submitters, runners that poll and post lines, and stream readers, all in
// parallel. Run under ThreadSanitizer as well (scripts/test.sh).
#include "server/service/http_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/json_file.h"
#include "common/temp_file.h"

namespace brenlo::server {
namespace {

using namespace std::chrono_literals;

constexpr int kSubmitters = 8;
constexpr int kTasksEach = 50;
constexpr int kTasks = kSubmitters * kTasksEach;
constexpr int kPollers = 4;
constexpr int kReaders = 16;
constexpr int kLinesEach = 5;
constexpr auto kDeadline = 120s;  // for the whole run, however slow the build

// What a runner posts for one task, and so what each of its streams holds.
std::vector<std::string> output_of(const std::string& id) {
  std::vector<std::string> lines;
  for (int i = 0; i < kLinesEach; ++i) lines.push_back("line " + std::to_string(i) + " of " + id);
  lines.push_back("[OUTPUT_DONE]");
  lines.push_back("[TASK_DONE]");
  return lines;
}

std::unique_ptr<httplib::Client> client_of(int port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_connection_timeout(10s);
  client->set_read_timeout(30s);
  client->set_write_timeout(30s);
  return client;
}

// Runs `work` on a new thread; an exception (a reply that is not the JSON
// it should be) fails the test instead of ending the program.
std::thread guarded_thread(std::function<void()> work) {
  return std::thread([work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
}

std::string line_body(const std::string& line) {
  Json body = Json::object();
  body["line"] = line;
  return body.dump();
}

class ConcurrencyTest : public ::testing::Test {
 protected:
  void start(Console console) {
    std::filesystem::create_directory(dir_.path() / "tasks");
    ServiceSettings settings;
    settings.task_dir = dir_.path() / "tasks";
    settings.config_path = dir_.path() / "serverconfig.json";
    settings.console = std::move(console);
    service_ = std::make_unique<HttpService>(settings);
    std::string error;
    ASSERT_TRUE(service_->bind("127.0.0.1", 0, error)) << error;
    thread_ = std::thread([this] { service_->run(); });
  }
  void TearDown() override {
    if (!service_) return;
    service_->stop();
    thread_.join();
  }
  void write_store(const std::string& text) { std::ofstream(dir_.path() / "serverconfig.json") << text; }
  int port() const { return service_->port(); }

  TempPath dir_{make_temp_dir()};
  std::unique_ptr<HttpService> service_;
  std::thread thread_;
};

// The task identifiers in the order their submissions were answered, for
// the readers to wait on.
class Submitted {
 public:
  void add(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(id);
    changed_.notify_all();
  }
  // The `index`th identifier, once there is one; empty after the deadline.
  std::string wait_for(size_t index, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return ids_.size() > index; })) return {};
    return ids_[index];
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ids_;
};

TEST_F(ConcurrencyTest, EveryTaskIsTakenOnceAndEveryReaderGetsItsWholeOutput) {
  write_store(R"({"valid_tokens": ["tok"]})");
  start(Console{[](const std::string&) {}, [](const std::string& line) { ADD_FAILURE() << line; }});
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;

  Submitted submitted;
  std::mutex taken_mutex;
  std::map<std::string, int> taken;  // task id -> times handed out
  std::atomic<int> taken_count{0};
  std::vector<std::thread> threads;

  for (int s = 0; s < kSubmitters; ++s) {
    threads.push_back(guarded_thread([&] {
      auto client = client_of(port());
      for (int i = 0; i < kTasksEach; ++i) {
        httplib::MultipartFormDataItems items = {
            {"token", "tok", "", ""},
            {"entry", "main.py", "", ""},
            {"archive", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "project.zip", "application/zip"},
        };
        auto res = client->Post("/submit", items);
        if (!res || res->status != 200) {
          ADD_FAILURE() << "submit: " << (res ? std::to_string(res->status) : httplib::to_string(res.error()));
          return;
        }
        submitted.add(Json::parse(res->body).at("task_id").get<std::string>());
      }
    }));
  }

  for (int p = 0; p < kPollers; ++p) {
    threads.push_back(guarded_thread([&] {
      auto client = client_of(port());
      while (taken_count.load() < kTasks) {
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "the tasks were not all handed out in time";
          return;
        }
        auto res = client->Post("/get_task", R"({"token": "tok"})", "application/json");
        if (!res || res->status != 200) {
          ADD_FAILURE() << "get_task: " << (res ? std::to_string(res->status) : httplib::to_string(res.error()));
          return;
        }
        Json task = Json::parse(res->body).at("task");
        if (task.is_null()) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        const std::string id = task.at("id").get<std::string>();
        {
          std::lock_guard<std::mutex> lock(taken_mutex);
          ++taken[id];
        }
        ++taken_count;
        for (const std::string& line : output_of(id)) {
          auto posted = client->Post("/submit_output/" + id, line_body(line), "application/json");
          if (!posted || posted->status != 204) {
            ADD_FAILURE() << "submit_output: " << (posted ? std::to_string(posted->status) : "no reply");
            return;
          }
        }
      }
    }));
  }

  // Two readers on each of eight tasks spread over the submissions; most
  // streams open before their task has been handed out.
  for (int r = 0; r < kReaders; ++r) {
    threads.push_back(guarded_thread([&, r] {
      const std::string id = submitted.wait_for(static_cast<size_t>(r / 2) * (kTasks / (kReaders / 2)), deadline);
      if (id.empty()) {
        ADD_FAILURE() << "reader " << r << ": no task to follow";
        return;
      }
      auto client = client_of(port());
      std::string body;
      auto res = client->Get("/stream/" + id, [&](const char* data, size_t size) {
        body.append(data, size);
        return std::chrono::steady_clock::now() < deadline;
      });
      ASSERT_TRUE(res) << "reader " << r << ": " << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 200);
      std::string expected;
      for (const std::string& line : output_of(id)) expected += line + "\n";
      EXPECT_EQ(body, expected) << "reader " << r;
    }));
  }

  for (auto& thread : threads) thread.join();

  const std::vector<std::string> ids = submitted.all();
  ASSERT_EQ(ids.size(), size_t(kTasks));
  std::lock_guard<std::mutex> lock(taken_mutex);
  EXPECT_EQ(taken.size(), size_t(kTasks));
  for (const std::string& id : ids) EXPECT_EQ(taken[id], 1) << id;
  auto again = client_of(port())->Post("/get_task", R"({"token": "tok"})", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "{\"task\":null}\n");
}

// A token store that cannot be read makes every poll end with an error
// report, which meets the request log on the real console from many
// threads at once: every request is still answered, and the service stops.
TEST_F(ConcurrencyTest, ErrorReportsAndTheRequestLogFromManyThreadsAtOnce) {
  write_store("{\"valid_tokens\": ");
  start(standard_console());
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int p = 0; p < kPollers; ++p) {
    threads.push_back(guarded_thread([&] {
      for (int i = 0; i < 10; ++i) {
        auto res = client_of(port())->Post("/get_task", R"({"token": "tok"})", "application/json");
        if (res && res->status == 500) ++answered;
        auto posted = client_of(port())->Post("/submit_output/none", line_body("x"), "application/json");
        if (posted && posted->status == 404) ++answered;
      }
    }));
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kPollers * 10 * 2);
}

}  // namespace
}  // namespace brenlo::server
