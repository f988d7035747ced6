// Posts numbered lines to /submit_output/<task_id> one after another over
// one kept-alive connection, each waiting for its reply, as the runner
// does: the server-only relay figure. Usage: runner_line_poster URL COUNT
#include <chrono>
#include <cstdio>
#include <string>

#include "common/http_client.h"
#include "common/json_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SUBMIT_OUTPUT_URL COUNT\n", argv[0]);
    return 2;
  }
  std::string url = argv[1];
  long count = std::stol(argv[2]);
  brenlo::HttpClient http;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    brenlo::Json body = brenlo::Json::object();
    body["line"] = "line " + std::to_string(i);
    long status = http.post_json(url, body.dump()).status;
    if (status != 204) {
      std::fprintf(stderr, "status %ld\n", status);
      return 1;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f\n", count / seconds);
  return 0;
}
