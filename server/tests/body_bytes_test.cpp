// A request's next bytes by waiter (Connection::wait_for_bytes), over a
// socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "server/http/http_connection.h"

namespace brenlo::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One end of the pair, fds_[0], is the connection's; the test plays the peer on fds_[1].
class BodyBytesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    // The test sets it to -1 after closing it itself, so it is not closed twice.
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  std::shared_ptr<Waiter> waiter() {
    return std::make_shared<Waiter>([this](WakeReason reason) {
      // Plain fields without a lock: the test reads them right after wait_for_bytes() and counts
      // on the callback having run by then.
      reason_ = reason;
      ++calls_;
    });
  }

  int fds_[2] = {-1, -1};
  ServerLimits limits_;
  std::optional<WakeReason> reason_;
  int calls_ = 0;
};

TEST_F(BodyBytesTest, TheWaiterIsWokenByArrivingBytesTheDeadlineOrThePeersEndOnce) {
  Connection connection(fds_[0], limits_);
  connection.wait_for_bytes(waiter(), Clock::now() + 50ms);
  EXPECT_EQ(reason_, WakeReason::kDeadline);

  ASSERT_EQ(::write(fds_[1], "x", 1), 1);
  connection.wait_for_bytes(waiter(), Clock::now() + 20s);
  EXPECT_EQ(reason_, WakeReason::kArrived);
  char byte = 0;
  // The wake left the byte in the socket; it is read here so that the later waits start with none.
  ASSERT_EQ(::recv(fds_[0], &byte, 1, 0), 1);

  // A cancelled waiter is not called.
  auto cancelled = waiter();
  ASSERT_TRUE(cancelled->cancel());
  connection.wait_for_bytes(cancelled, Clock::now() + 20s);
  // Still 2, from the deadline and the byte: a cancelled waiter cannot be claimed, so its callback
  // never runs.
  EXPECT_EQ(calls_, 2);

  ::close(fds_[1]);
  fds_[1] = -1;
  connection.wait_for_bytes(waiter(), Clock::now() + 20s);
  EXPECT_EQ(reason_, WakeReason::kArrived);  // a read then tells of the end
  EXPECT_EQ(calls_, 3);
}

}  // namespace
}  // namespace brenlo::server
