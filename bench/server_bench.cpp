// Measures the server on loopback: lines per second posted one after another
// over one kept-alive connection (next to a minimal raw-socket responder,
// the floor), the delay from a post to its arrival at an open stream,
// /get_task with 1,000 streams open, the server's peak memory during a 1 GB
// upload, and TCP_NODELAY on the server's accepted sockets.
// Usage: server_bench PATH_TO_SERVER_BINARY [--rate-only]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "common/json_file.h"
#include "common/temp_file.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using brenlo::HttpClient;

namespace {

// Measured on the steady clock, so a change of the system's time during a phase cannot distort a
// figure.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Binds to port 0, which lets the kernel pick an unused port, reads the number back with
// getsockname and closes the socket. The number is not reserved after that, so ServerProcess
// starts its server on it straight away.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Returns a connected descriptor the caller has to close, or -1 when nothing accepts on the port;
// the failed socket is closed here.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Polls by connecting: up to 500 attempts with 10 ms between them, so about five seconds. Without
// this wait the first request could reach the port before the server listens on it.
void wait_for_port(int port) {
  for (int i = 0; i < 500; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) {
      close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "server did not come up\n");
  std::exit(1);
}

// ---- the floor: a minimal responder that answers every request with 204,
// in a process of its own like the server ----

class RawResponder {
 public:
  // The socket listens before the fork, so a client may connect as soon as the constructor
  // returns: the kernel queues the connection until the child calls accept.
  RawResponder() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 16);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    pid_ = fork();
    // The child must never return from here. It would run the benchmark a second time, and on its
    // way out the destructors of objects it shares with the parent; _exit skips those.
    if (pid_ == 0) {
      serve();
      _exit(0);
    }
    // The child holds its own copy of the listener, so the port stays open without the parent's.
    close(listener_);
  }
  // The responder keeps nothing worth an orderly end, so it is killed outright; waitpid then
  // collects it, so that no zombie stays behind.
  ~RawResponder() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }

 private:
  // One detached thread per connection, so a client that keeps its connection open does not hold
  // up the next one. The loop ends when accept fails.
  void serve() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::thread([fd] { answer(fd); }).detach();
    }
  }
  // Serves one kept-alive connection until the peer closes it. `buf` outlives a single request:
  // bytes received beyond the current one stay in it and begin the next.
  static void answer(int fd) {
    int yes = 1;
    // Without this, Nagle's algorithm could hold back a small reply, and the floor would measure
    // that delay instead of the bare round trip.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::string buf;
    char chunk[8192];
    static const char kReply[] = "HTTP/1.1 204 No Content\r\n\r\n";
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          close(fd);
          return;
        }
        buf.append(chunk, static_cast<size_t>(n));
      }
      size_t length = 0;
      auto at = buf.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". The header counts only when it stands before the
      // blank line, so the same words in a body are not taken for it; without the header the body
      // is empty.
      if (at != std::string::npos && at < end) length = std::stoul(buf.substr(at + 16));
      // Head, the 4 bytes of the blank line, then the body: with the blank line found at 100 and a
      // length of 20, the request ends at byte 124.
      size_t need = end + 4 + length;
      while (buf.size() < need) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          close(fd);
          return;
        }
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, need);
      // sizeof counts the terminating NUL of the literal, which must not go out on the wire: it
      // would become the first byte of the next reply.
      send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
    }
  }

  int listener_;
  int port_;
  pid_t pid_;
};

// ---- the server under test, as a child process in a folder of its own ----

class ServerProcess {
 public:
  // The order matters: the home folder and the binary's copy have to exist before spawn uses them,
  // and token-add runs to its end before the server starts, so that the token "tok" sent by the
  // later requests is there from the beginning.
  explicit ServerProcess(const fs::path& binary) : dir_(brenlo::make_temp_dir()) {
    fs::create_directory(dir_.path() / "home");
    exe_ = dir_.path() / "server";
    fs::copy_file(binary, exe_);
    run_and_wait({"token-add", "tok"});
    port_ = free_port();
    pid_ = spawn({"server", "--host", "127.0.0.1", "--port", std::to_string(port_)}, dir_.path() / "console.log");
    wait_for_port(port_);
  }
  // SIGINT asks the server to stop by itself, and waitpid blocks until it has. The folder `dir_`
  // is a member and so is destroyed after this body, when the process no longer uses it.
  ~ServerProcess() {
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path tasks() const { return dir_.path() / "tasks"; }

  // A field of /proc/PID/status in kB, such as "VmRSS" or "VmHWM".
  long status_kb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // The colon makes the match exact, so a longer field name with the same beginning does not
      // count. stol skips the padding and stops at the unit: "VmRSS:   5120 kB" gives 5120.
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    // The process is gone or the field is absent.
    return -1;
  }

 private:
  pid_t spawn(const std::vector<std::string>& args, const fs::path& output) {
    pid_t pid = fork();
    if (pid == 0) {
      // Append mode lets token-add and the server write to the same console.log one after the
      // other.
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv{const_cast<char*>(exe_.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      // Set after the fork, so it reaches the child alone: what the server looks up under HOME is
      // then in the temporary folder and not in the user's own.
      setenv("HOME", (dir_.path() / "home").c_str(), 1);
      execv(exe_.c_str(), argv.data());
      // Reached when execv fails. Leaving at once keeps the child from carrying on as a second
      // benchmark.
      _exit(127);
    }
    return pid;
  }
  void run_and_wait(const std::vector<std::string>& args) {
    pid_t pid = spawn(args, dir_.path() / "console.log");
    int status = 0;
    waitpid(pid, &status, 0);
  }

  brenlo::TempPath dir_;
  fs::path exe_;
  int port_ = 0;
  pid_t pid_ = -1;
};

std::string submit_task(const std::string& url) {
  auto archive = brenlo::make_temp_file(".zip");
  brenlo::TempPath guard(archive);
  // An empty zip is just its end-of-central-directory record: the 4 signature bytes and 18 zeros,
  // 22 bytes in all. The stream is a temporary, so the file is closed and complete before the
  // upload reads it.
  std::ofstream(archive, std::ios::binary) << std::string("PK\x05\x06", 4) << std::string(18, '\0');
  HttpClient client;
  auto reply = client.post_form(url + "/submit", {{"token", "tok"}, {"entry", "main.py"}},
                                brenlo::FormFile{"archive", archive, "p.zip"});
  return brenlo::Json::parse(reply.body)["task_id"].get<std::string>();
}

// Lines per second: `count` posts, one after another, on one connection.
double post_rate(const std::string& url, int count) {
  HttpClient client;
  // Opens the connection before the clock starts, so that the handshake is not counted in the
  // rate.
  client.post_json(url, R"({"line": "warm-up"})");
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto reply = client.post_json(url, R"({"line": "output line )" + std::to_string(i) + "\"}");
    // A refused line ends the whole run, since a rate of error replies would look like a valid
    // figure.
    if (reply.status != 204) {
      std::fprintf(stderr, "unexpected status %ld\n", reply.status);
      std::exit(1);
    }
  }
  return count / seconds_since(start);
}

// Nearest rank on a sorted copy, so the caller's order stays. For 5 values and p 0.5 the index is
// 0.5 * 4 + 0.5 = 2.5, cut to 2: the middle one. The list must not be empty, since size() - 1 is
// unsigned and would wrap.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * (values.size() - 1) + 0.5);
  return values[at];
}

// The delay from a post's reply to the line's arrival at an open stream.
void stream_delay(ServerProcess& server) {
  const std::string task = submit_task(server.url());
  constexpr int kLines = 2000;
  // Both are indexed by line number. This thread fills `sent` and the reader fills `got`; they are
  // compared after the join, so they need no lock.
  std::vector<Clock::time_point> sent(kLines), got(kLines);
  std::atomic<int> received{0};
  std::thread reader([&] {
    HttpClient client;
    std::string pending;
    client.get_streamed(server.url() + "/stream/" + task, [&](std::string_view data) {
      // Taken once per chunk, before any parsing: lines that arrive together share one arrival
      // time.
      auto now = Clock::now();
      pending.append(data);
      size_t nl;
      // A chunk may end in the middle of a line, so the rest waits in `pending` for the next one.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.rfind("L", 0) == 0) got[std::stoi(line.substr(1))] = now, ++received;
      }
      return true;
    });
  });
  // Time for the reader to open its stream; otherwise the first lines would be charged with the
  // connection's set-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  HttpClient poster;
  const std::string url = server.url() + "/submit_output/" + task;
  for (int i = 0; i < kLines; ++i) {
    // The clock starts before the post, so the delay includes the request's own way to the server.
    sent[i] = Clock::now();
    poster.post_json(url, "{\"line\": \"L" + std::to_string(i) + "\"}");
    // Give the reader time to take each line alone, as a live program would.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // Has to come before the join: the reader's request returns when the stream ends, and this line
  // marks the task as done.
  poster.post_json(url, R"({"line": "[TASK_DONE]"})");
  reader.join();
  std::vector<double> delays;
  for (int i = 0; i < kLines; ++i) delays.push_back(std::chrono::duration<double, std::milli>(got[i] - sent[i]).count());
  std::printf("stream delay, post to arrival (%d lines): p50 %.3f ms, p99 %.3f ms, max %.3f ms (target p99 < 10 ms)\n",
              received.load(), percentile(delays, 0.5), percentile(delays, 0.99),
              *std::max_element(delays.begin(), delays.end()));
}

// /get_task round trips while 1,000 streams are open on one task.
void get_task_under_streams(ServerProcess& server) {
  const std::string task = submit_task(server.url());
  std::vector<int> streams;
  // Raw sockets instead of HttpClient, so that the benchmark can hold all the streams open from
  // one thread.
  const std::string request = "GET /stream/" + task + " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_to(server.port());
    // Stops at the first refused connection, for instance at the descriptor limit; the report
    // prints how many were really opened.
    if (fd < 0) break;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    streams.push_back(fd);
  }
  for (int fd : streams) {
    char buf[512];
    recv(fd, buf, sizeof buf, 0);  // the reply head: the stream is being served
  }
  HttpClient client;
  std::vector<double> times;
  for (int i = 0; i < 1000; ++i) {
    auto start = Clock::now();
    auto reply = client.post_json(server.url() + "/get_task", R"({"token": "tok"})");
    times.push_back(seconds_since(start) * 1000);
    if (reply.status != 200) std::fprintf(stderr, "get_task status %ld\n", reply.status);
  }
  std::vector<double> fresh;
  for (int i = 0; i < 100; ++i) {
    // A new client for each request, so that these times include connecting and the server's work
    // to take on a connection.
    HttpClient once;
    auto start = Clock::now();
    once.post_json(server.url() + "/get_task", R"({"token": "tok"})");
    fresh.push_back(seconds_since(start) * 1000);
  }
  std::printf("/get_task with %zu streams open: p50 %.3f ms, p99 %.3f ms kept-alive; p99 %.3f ms on new connections "
              "(target p99 < 50 ms)\n",
              streams.size(), percentile(times, 0.5), percentile(times, 0.99), percentile(fresh, 0.99));
  for (int fd : streams) close(fd);
}

// Peak memory of the server while a 1 GB archive is uploaded.
void upload_memory(ServerProcess& server) {
  auto big = brenlo::make_temp_file(".zip");
  brenlo::TempPath guard(big);
  constexpr off_t kSize = 1LL << 30;
  {
    // Real bytes, not a hole: a pattern that changes every block.
    int fd = open(big.c_str(), O_WRONLY);
    std::vector<char> block(1 << 20);
    // 1 GiB in blocks of 1 MiB makes 1,024 writes, which is also the 1024 in the MB/s figure
    // below: 2 seconds give 512 MB/s.
    for (off_t done = 0; done < kSize; done += static_cast<off_t>(block.size())) {
      std::memcpy(block.data(), &done, sizeof done);
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::exit(1);
    }
    close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Start the peak afresh: earlier phases (1,000 stream threads) raised it.
  std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";
  // Read after the reset above, so both values describe the idle server and the peak can be held
  // against them.
  const long idle_rss = server.status_kb("VmRSS");
  const long idle_hwm = server.status_kb("VmHWM");
  std::atomic<bool> running{true};
  long peak_rss = idle_rss;
  // The sampler alone writes `peak_rss` while it runs, and the value is read after the join, so
  // just the stop flag has to be atomic.
  std::thread sampler([&] {
    while (running) {
      peak_rss = std::max(peak_rss, server.status_kb("VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  HttpClient client;
  auto start = Clock::now();
  auto reply = client.post_form(server.url() + "/submit", {{"token", "tok"}, {"entry", "main.py"}},
                                brenlo::FormFile{"archive", big, "big.zip"});
  double took = seconds_since(start);
  running = false;
  sampler.join();
  const long hwm = server.status_kb("VmHWM");
  // The growth is taken from the larger of the kernel's high-water mark and the sampled peak,
  // because samples 5 ms apart can miss a short rise. With 20,480 kB idle and a peak of 40,960 kB
  // it is 20 MB.
  std::printf("1 GB upload: status %ld in %.1f s (%.0f MB/s); server RSS idle %.1f MB, peak sampled %.1f MB, "
              "VmHWM %.1f -> %.1f MB: +%.1f MB above idle (target < 50 MB)\n",
              reply.status, took, 1024 / took, idle_rss / 1024.0, peak_rss / 1024.0, idle_hwm / 1024.0, hwm / 1024.0,
              (std::max(hwm, peak_rss) - idle_rss) / 1024.0);
  // Empties the tasks folder while the server still runs, earlier phases' tasks included, so a
  // phase that needs one of them cannot follow this one.
  for (const auto& item : fs::directory_iterator(server.tasks())) fs::remove_all(item.path());
}

// TCP_NODELAY on the server's end of a connection, fetched from the server
// process with pidfd_getfd.
void check_nodelay(ServerProcess& server) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
  int client = connect_to(server.port());
  const std::string request = "POST /get_task HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  send(client, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[1024];
  // Waiting for the reply makes sure the server has accepted the connection before its descriptors
  // are searched.
  recv(client, buf, sizeof buf, 0);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  // The client's local port is the peer port at the server's end, and that is how the right socket
  // is recognised.
  getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, server.pid(), 0));
  bool found = false;
  for (const auto& item : fs::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd")) {
    int remote = std::atoi(item.path().filename().c_str());
    // The names under /proc/PID/fd are descriptor numbers. pidfd_getfd duplicates one into this
    // process, and the duplicate refers to the same socket, so it shows the server's own options.
    int fd = pidfd < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, remote, 0));
    if (fd < 0) continue;
    sockaddr_in peer{};
    len = sizeof peer;
    // Fails for files and listening sockets, which have no peer. Both ports are in network byte
    // order and compare without conversion.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        peer.sin_port == mine.sin_port) {
      int on = 0;
      len = sizeof on;
      getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
      std::printf("TCP_NODELAY on the server's accepted socket: %s\n", on ? "on" : "OFF");
      found = true;
    }
    // Closes the duplicate; the server's own descriptor stays open.
    close(fd);
  }
  if (!found) std::printf("TCP_NODELAY: could not reach the server's socket (pidfd_getfd not permitted)\n");
  if (pidfd >= 0) close(pidfd);
  close(client);
#else
  (void)server;
  std::printf("TCP_NODELAY: pidfd_getfd not available here\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const bool rate_only = argc == 3 && std::string(argv[2]) == "--rate-only";
  if (argc != 2 && !rate_only) {
    std::fprintf(stderr, "usage: server_bench PATH_TO_SERVER [--rate-only]\n");
    return 2;
  }
  // Writing to a connection the other side has closed then returns an error instead of ending the
  // program. An ignored signal stays ignored across fork and exec, so both children start with
  // this setting too.
  signal(SIGPIPE, SIG_IGN);
  ServerProcess server(argv[1]);
  RawResponder floor;
  check_nodelay(server);

  const std::string task = submit_task(server.url());
  const std::string server_url = server.url() + "/submit_output/" + task;
  const std::string floor_url = "http://127.0.0.1:" + std::to_string(floor.port()) + "/submit_output/" + task;
  constexpr int kPosts = 20000;
  std::vector<double> ours, theirs;
  constexpr int kRounds = 5;
  // The two sides take turns, so that a slow change in the machine's load falls on both and leaves
  // their ratio comparable.
  for (int round = 0; round < kRounds; ++round) {
    theirs.push_back(post_rate(floor_url, kPosts));
    ours.push_back(post_rate(server_url, kPosts));
  }
  double best_ours = *std::max_element(ours.begin(), ours.end());
  double best_floor = *std::max_element(theirs.begin(), theirs.end());
  double median_ours = percentile(ours, 0.5), median_floor = percentile(theirs, 0.5);
  std::printf("lines/s over one kept-alive connection (%d posts, %d alternating rounds): server best %.0f / median "
              "%.0f, raw floor best %.0f / median %.0f: %.0f%% of the floor by best, %.0f%% by median (targets >= "
              "5000 lines/s, >= 85%%)\n",
              kPosts, kRounds, best_ours, median_ours, best_floor, median_floor, 100 * best_ours / best_floor,
              100 * median_ours / median_floor);
  std::printf("  rounds server:");
  for (double v : ours) std::printf(" %.0f", v);
  std::printf("; floor:");
  for (double v : theirs) std::printf(" %.0f", v);
  std::printf("\n");

  if (rate_only) return 0;
  stream_delay(server);
  get_task_under_streams(server);
  upload_memory(server);
  return 0;
}
