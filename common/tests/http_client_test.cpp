/*
 * Runs HttpClient against real sockets on the loopback interface. Two of the helpers run an
 * httplib server on a thread of their own, from construction to destruction: one answers plainly,
 * the other turns requests away with 503 a set number of times and counts them. A third never
 * accepts, to make connecting hang. The tests cover what callbacks see and how their exceptions
 * come out, progress, headers, retries while busy, time-outs and the options on the kept socket. A
 * helper has to outlive the requests made to it.
 */
#include "common/http_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/temp_file.h"

namespace brenlo {
namespace {

constexpr size_t kBigSize = 3 << 20;

// A server on a free loopback port, answering /stream with a few pieces
// and /post with a short JSON reply.
class LocalServer {
 public:
  LocalServer() {
    server_.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      // httplib calls the provider again and again with the count of bytes sent so far. "abc" +
      // offset points at the next letter, so the body goes out as three one-byte pieces and the
      // call at offset 3 ends it.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 3) {
          sink.done();
          return true;
        }
        sink.write("abc" + offset, 1);
        return true;
      });
    });
    server_.Post("/post", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    // Sends the request's "Prefer" back, under another name and case.
    server_.Post("/prefer", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("preference-applied", req.get_header_value("Prefer"));
      res.set_content("{}", "application/json");
    });
    // A body of kBigSize bytes, and a form post that answers with the size
    // of the file it got.
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kBigSize, 'b'), "application/octet-stream");
    });
    server_.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.get_file_value("archive").content.size()), "text/plain");
    });
    // Binding comes before the thread starts, so port_ is set by the time the constructor returns
    // and url() can be used at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LocalServer() {
    // stop() makes listen_after_bind() return; without it join() would wait forever, and without
    // join() destroying the running thread would end the process.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A type of its own lets the tests tell the exception they threw from one that was wrapped or
// replaced on its way out.
struct ConsumerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(HttpClient, ExceptionsFromCallbacksArriveIntactAfterTheRequest) {
  LocalServer server;
  struct Case {
    // Serves both as the label and as the message the callback throws, so the two have to stay
    // equal.
    const char* what;
    std::function<void(HttpClient&)> request;
  };
  const Case cases[] = {
      {"on_data",
       [&](HttpClient& http) {
         http.get_streamed(server.url("/stream"), [](std::string_view) -> bool { throw ConsumerFailure("on_data"); });
       }},
      {"abort check while streaming",
       [&](HttpClient& http) {
         http.set_abort_check([]() -> bool { throw ConsumerFailure("abort check while streaming"); });
         http.get_streamed(server.url("/stream"), [](std::string_view) { return true; });
       }},
      {"abort check while posting",
       [&](HttpClient& http) {
         http.set_abort_check([]() -> bool { throw ConsumerFailure("abort check while posting"); });
         http.post_json(server.url("/post"), "{}");
       }},
  };
  for (const Case& c : cases) {
    HttpClient http;
    try {
      c.request(http);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const ConsumerFailure& e) {
      EXPECT_STREQ(e.what(), c.what);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.what << ": another exception: " << e.what();
    }
    // The client stays usable.
    http.set_abort_check(nullptr);
    EXPECT_EQ(http.post_json(server.url("/post"), "{}").status, 200) << c.what;
  }
}

// Each report of one request, in order.
struct ProgressLog {
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  HttpClient::Progress callback() {
    // The callback keeps a pointer to this log, so the log has to stay where it is for as long as
    // a client may still report to it.
    return [this](uint64_t done, uint64_t total) { reports.emplace_back(done, total); };
  }
  // Never going back, and ending at `size` bytes of `size`.
  void expect_complete(uint64_t size, const char* what) const {
    ASSERT_FALSE(reports.empty()) << what;
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first) << what;
    EXPECT_EQ(reports.back(), std::make_pair(size, size)) << what;
  }
};

TEST(HttpClient, ProgressOfUploadsAndDownloadsEndsAtTheirWhole) {
  LocalServer server;
  TempPath scratch(make_temp_dir());
  const std::filesystem::path file = scratch.path() / "upload.zip";
  // The temporary stream closes at the end of the statement, so the file is written out in full
  // before it is sent.
  std::ofstream(file, std::ios::binary) << std::string(kBigSize, 'u');
  HttpClient http;

  ProgressLog download;
  http.set_progress(download.callback());
  EXPECT_EQ(http.get_to_file(server.url("/big"), scratch.path() / "got"), 200);
  download.expect_complete(kBigSize, "download");
  EXPECT_EQ(std::filesystem::file_size(scratch.path() / "got"), kBigSize);

  ProgressLog upload;
  http.set_progress(upload.callback());
  HttpReply reply = http.post_form(server.url("/form"), {{"token", "t"}}, FormFile{"archive", file, "upload.zip"});
  EXPECT_EQ(reply.body, std::to_string(kBigSize));
  // The whole request body: the file and the form around it.
  ASSERT_FALSE(upload.reports.empty());
  // The size of the form parts is not known here, so the test asks only for a total above the
  // file's own size and then for a last report whose two numbers agree.
  EXPECT_GT(upload.reports.back().second, kBigSize);
  upload.expect_complete(upload.reports.back().second, "upload");

  // Other requests report nothing; an empty callback turns it off.
  const size_t told = upload.reports.size();
  http.post_json(server.url("/post"), "{}");
  EXPECT_EQ(upload.reports.size(), told);
  http.set_progress(nullptr);
  EXPECT_EQ(http.get_to_file(server.url("/big"), scratch.path() / "again"), 200);
  EXPECT_EQ(upload.reports.size(), told);
}

TEST(HttpClient, AnExceptionFromTheProgressCallbackEndsTheRequest) {
  LocalServer server;
  TempPath scratch(make_temp_dir());
  HttpClient http;
  http.set_progress([](uint64_t, uint64_t) { throw ConsumerFailure("progress"); });
  EXPECT_THROW(http.get_to_file(server.url("/big"), scratch.path() / "got"), ConsumerFailure);
  http.set_progress(nullptr);
  EXPECT_EQ(http.post_json(server.url("/post"), "{}").status, 200);
}

TEST(HttpClient, JsonPostsCarryExtraHeadersAndReturnTheReplyHeaders) {
  LocalServer server;
  HttpClient http;
  HttpReply reply = http.post_json(server.url("/prefer"), "{}", {"Prefer: wait=25"});
  // The server sends this name in lower case, so both lookups work only if case is ignored.
  EXPECT_EQ(reply.header("Preference-Applied"), "wait=25");
  EXPECT_EQ(reply.header("PREFERENCE-APPLIED"), "wait=25");
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  // Prefer went out with the request only, so it must not show up among the reply's headers.
  EXPECT_EQ(reply.header("Prefer"), std::nullopt);
  // The next request on the kept connection starts with none of them.
  reply = http.post_json(server.url("/post"), "{}");
  EXPECT_EQ(reply.header("Preference-Applied"), std::nullopt);
}

TEST(HttpClient, StreamStoppedByTheConsumerIsNoError) {
  LocalServer server;
  HttpClient http;
  std::string seen;
  EXPECT_EQ(http.get_streamed(server.url("/stream"),
                              [&](std::string_view data) {
                                // Returning false after the first piece ends the transfer, so "b"
                                // and "c" never get here, yet the status is still returned.
                                seen.append(data);
                                return false;
                              }),
            200);
  EXPECT_EQ(seen, "a");
}

// A server that turns each path away as busy (503, Retry-After: 0) the
// first `busy_times` times, then serves it; /fail answers 500 always.
class BusyServer {
 public:
  explicit BusyServer(int busy_times) : busy_times_(busy_times) {
    // Returns true once it has answered with 503, and the handler must then leave the response
    // alone. Each handler holds a copy, since the local variable is gone when the constructor
    // ends; what the copies share is the object behind this.
    auto busy = [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while a test reads hits() from its own, hence the
      // lock.
      std::lock_guard<std::mutex> lock(mutex_);
      // Turned-away requests count too. With busy_times_ at 2, hits 1 and 2 get 503 and hit 3 is
      // served.
      if (++hits_[req.path] > busy_times_) return false;
      res.status = 503;
      res.set_header("Retry-After", "0");
      res.set_content(R"({"error": "Server busy"})", "application/json");
      return true;
    };
    server_.Post("/json", [busy](const httplib::Request& req, httplib::Response& res) {
      if (!busy(req, res)) res.set_content("served json", "application/json");
    });
    server_.Post("/form", [busy](const httplib::Request& req, httplib::Response& res) {
      if (!busy(req, res)) res.set_content("served " + req.get_file_value("archive").content, "text/plain");
    });
    server_.Get("/file", [busy](const httplib::Request& req, httplib::Response& res) {
      if (!busy(req, res)) res.set_content("served file", "application/octet-stream");
    });
    server_.Get("/stream", [busy](const httplib::Request& req, httplib::Response& res) {
      if (busy(req, res)) return;
      res.set_header("Brenlo-Test", "yes");
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        // The whole body, 13 bytes, goes out in the first call; the next one has offset 13 and
        // ends it.
        if (offset > 0) {
          sink.done();
          return true;
        }
        sink.write("served stream", 13);
        return true;
      });
    });
    server_.Get("/fail", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++hits_[req.path];
      res.status = 500;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~BusyServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_[path];
  }

 private:
  const int busy_times_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, int> hits_;
};

// Each kind of request, turned away as busy twice, is served on the third
// attempt with nothing of the busy replies in what it returns; the notice
// comes once for all of them.
TEST(HttpClient, BusyRepliesAreRetriedUntilServed) {
  BusyServer server(2);
  TempPath scratch(make_temp_dir());
  const auto upload = scratch.path() / "upload.zip";
  std::ofstream(upload) << "archive";
  HttpClient http;
  int notices = 0;
  http.set_busy_notice([&] { ++notices; });

  HttpReply json = http.post_json(server.url("/json"), "{}");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, "served json");
  // The busy replies carried this header and the served one does not, so finding it would mean
  // that headers were kept across attempts.
  EXPECT_EQ(json.header("Retry-After"), std::nullopt);

  HttpReply form = http.post_form(server.url("/form"), {{"token", "t"}},
                                  FormFile{"archive", upload, "upload.zip"});
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(form.body, "served archive");

  const auto target = scratch.path() / "got";
  EXPECT_EQ(http.get_to_file(server.url("/file"), target), 200);
  std::ifstream in(target);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "served file");

  std::string streamed;
  // Collects the status of each call, so the comparison with {200} below would expose a head
  // callback made for one of the 503 replies.
  std::vector<long> heads;
  std::optional<std::string> header;
  EXPECT_EQ(http.get_streamed(
                server.url("/stream"),
                [&](const HttpReply& head) {
                  heads.push_back(head.status);
                  header = head.header("Brenlo-Test");
                  EXPECT_TRUE(streamed.empty()) << "the head comes before the body";
                },
                [&](std::string_view data) {
                  streamed.append(data);
                  return true;
                }),
            200);
  EXPECT_EQ(streamed, "served stream");
  EXPECT_EQ(heads, std::vector<long>{200});
  EXPECT_EQ(header, "yes");

  for (const char* path : {"/json", "/form", "/file", "/stream"}) EXPECT_EQ(server.hits(path), 3) << path;
  EXPECT_EQ(notices, 1);
}

// Out of time (or with retries off) the busy reply is returned as any
// other, body and all; a 500 is never retried.
TEST(HttpClient, BusyRepliesOutOfTimeAndOtherErrorsAreReturned) {
  BusyServer server(1000);
  // 0.0 turns retrying off. 0.1 leaves it on, but the wait before a second attempt is longer than
  // that although Retry-After says 0, so the first 503 is final as well.
  for (double seconds : {0.0, 0.1}) {
    HttpClient http;
    http.set_busy_retry(seconds);
    int notices = 0;
    http.set_busy_notice([&] { ++notices; });
    HttpReply json = http.post_json(server.url("/json"), "{}");
    EXPECT_EQ(json.status, 503);
    EXPECT_EQ(json.body, R"({"error": "Server busy"})");
    std::string streamed;
    long head_status = 0;
    EXPECT_EQ(http.get_streamed(
                  server.url("/stream"), [&](const HttpReply& head) { head_status = head.status; },
                  [&](std::string_view data) {
                    streamed.append(data);
                    return true;
                  }),
              503);
    EXPECT_EQ(head_status, 503);
    EXPECT_EQ(streamed, R"({"error": "Server busy"})");
    EXPECT_EQ(notices, 0) << "the first wait is past the budget already";
  }
  // One for each pass of the loop: neither client tried twice.
  EXPECT_EQ(server.hits("/json"), 2);
  HttpClient http;
  EXPECT_EQ(http.get_streamed(server.url("/fail"), [](std::string_view) { return true; }), 500);
  EXPECT_EQ(server.hits("/fail"), 1);
}

// The socket of this process connected to 127.0.0.1:`port`, or -1.
int socket_connected_to(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  // The server runs in this same process, so its end of the connection is listed too. That end has
  // the client's own port as its peer; only the client's end has the server's port there.
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // fd > 2 skips the standard streams and also "." and "..", which atoi turns into 0.
    // getpeername fails for descriptors that are not connected sockets, which drops plain files
    // and the listening socket.
    if (fd > 2 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

TEST(HttpClient, KeptConnectionNoticesAVanishedServerWithinAMinute) {
  LocalServer server;
  HttpClient http;
  ASSERT_EQ(http.post_json(server.url("/post"), "{}").status, 200);
  int fd = socket_connected_to(server.port());
  ASSERT_GE(fd, 0) << "the client keeps its connection";
  // An idle connection is probed after 30 s and then every 10 s, and 3 unanswered probes end it:
  // 30 + 3 * 10 = 60 s. TCP_USER_TIMEOUT, in milliseconds, sets the same minute for sent data that
  // is not acknowledged.
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 60'000);
}

// A loopback listener that never accepts, its queue filled up: further
// connection attempts get no answer and hang until their time-out.
class FullListener {
 public:
  FullListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one, and getsockname reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 3; ++i) {
      // Non-blocking sockets let connect() return at once, also for the attempts that find the
      // queue full and stay unfinished.
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(fd);
    }
    // Gives the handshakes time to settle, so that the queue is full before a test connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~FullListener() {
    close_listener();
    for (int fd : fillers_) close(fd);
  }
  // Makes waiting connection attempts fail at once.
  void close_listener() {
    if (listener_ >= 0) close(listener_);
    // Marks the socket as closed: the destructor calls this again, and closing the same number
    // twice could hit a descriptor opened since.
    listener_ = -1;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/post"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(HttpClient, ConnectingHasATimeOutAlsoWhenNoneIsSet) {
  FullListener listener;
  // Runs on another thread so that the wait below can give up after 45 s. listener is declared
  // first and so outlives the attempt, whose future waits for its thread when destroyed.
  auto attempt = std::async(std::launch::async, [&]() -> std::string {
    HttpClient http;
    http.set_timeouts(0, 0);
    try {
      http.post_json(listener.url(), "{}");
      return "answered";
    } catch (const HttpError& e) {
      return e.what();
    }
  });
  // The default is 30 s; libcurl's own would be 300 s.
  if (attempt.wait_for(std::chrono::seconds(HttpClient::kDefaultConnectSeconds + 15)) != std::future_status::ready) {
    // Without this, get() below would go on waiting for a connection that hangs.
    listener.close_listener();
    ADD_FAILURE() << "the connection attempt did not time out";
  }
  EXPECT_NE(attempt.get(), "answered");
}

}  // namespace
}  // namespace brenlo
