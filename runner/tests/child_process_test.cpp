/*
 * Runs real sh, cat, python3 and sleep processes through ChildProcess and checks what a caller
 * sees: merged output, exit status, process group, and how a program that still runs is ended by
 * stop(), by the destructor or by a cancellation. The cancellation is state shared between
 * threads, so the test that uses it resets it before and after.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>

#include "common/cancellation.h"

#include "runner/child_process.h"

namespace brenlo::runner {
namespace {

std::string read_all(ChildProcess& child) {
  std::string out;
  char buffer[256];
  while (size_t n = child.read_output(buffer, sizeof buffer)) out.append(buffer, n);
  return out;
}

// Reads one byte at a time so that nothing behind the newline is taken from the pipe. It also
// returns at the end of output, so the line may lack its newline.
std::string read_line(ChildProcess& child) {
  std::string out;
  char c;
  while (out.find('\n') == std::string::npos && child.read_output(&c, 1) == 1) out += c;
  return out;
}

TEST(ChildProcess, MergesOutputAndErrorAndReportsTheExitStatus) {
  ChildProcess child({"sh", "-c", "echo out; echo err >&2; echo more; exit 7"});
  EXPECT_EQ(read_all(child), "out\nerr\nmore\n");
  EXPECT_EQ(child.wait(), 7);
  EXPECT_FALSE(child.running());
}

TEST(ChildProcess, ASignalGivesOneHundredTwentyEightPlusItsNumber) {
  ChildProcess child({"sh", "-c", "kill -9 $$"});
  EXPECT_EQ(read_all(child), "");
  EXPECT_EQ(child.wait(), 128 + 9);
}

TEST(ChildProcess, InputIsEmptyAndNoShellIsInvolved) {
  // A shell would expand or split the second argument. The "-" makes cat read its input, which has
  // to end at once or read_all() would not return.
  ChildProcess child({"cat", "-", "$HOME;*"});
  EXPECT_NE(read_all(child).find("$HOME;*"), std::string::npos);  // cat's complaint names the literal argument
  EXPECT_NE(child.wait(), 0);
}

TEST(ChildProcess, RunsInAProcessGroupOfItsOwn) {
  ChildProcess child({"python3", "-c", "import os; print(os.getpgrp() == os.getpid())"});
  EXPECT_EQ(read_all(child), "True\n");
  EXPECT_EQ(child.wait(), 0);
}

TEST(ChildProcess, AMissingProgramIsAnError) {
  try {
    ChildProcess child({"brenlo-no-such-program-anywhere"});
    FAIL() << "started a program that does not exist";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot start brenlo-no-such-program-anywhere"), std::string::npos);
  }
}

// A program that, like Python as a container's first process, ignores
// SIGTERM: SIGINT follows and ends it.
TEST(ChildProcess, LeavingAProgramThatStillRunsStopsAndReapsIt) {
  pid_t pid = 0;
  auto started = std::chrono::steady_clock::now();
  {
    ChildProcess child({"python3", "-u", "-c",
                        "import os, signal, time\n"
                        "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                        "print(os.getpid())\n"
                        "while True: print('x' * 1000)\n"});  // fills the pipe meanwhile
    // The pid is printed after SIGTERM is set to be ignored, so having read it shows that the
    // program is past that point.
    pid = std::stoi(read_line(child));
    EXPECT_TRUE(child.running());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  // Signal 0 only probes. A zombie would still be found, so ESRCH shows that the child was reaped
  // as well as ended.
  EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, AProgramThatIgnoresBothSignalsIsKilled) {
  ChildProcess child({"python3", "-u", "-c",
                      "import signal, time\n"
                      "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                      "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
                      "print('ready')\n"
                      "time.sleep(60)\n"});
  // Waits until both signals are ignored; a SIGTERM sent while Python is still starting would end
  // it the ordinary way.
  EXPECT_EQ(read_line(child), "ready\n");
  EXPECT_FALSE(child.stop(std::chrono::milliseconds(100)));
  EXPECT_FALSE(child.running());
}

// The runner's cancellation ends a wait for output of a program that
// prints nothing, and the program is stopped on the way out.
TEST(ChildProcess, ACancellationEndsTheWaitForOutput) {
  reset_cancel();
  auto reading = std::async(std::launch::async, [] {
    ChildProcess child({"sleep", "60"});
    char buffer[64];
    try {
      child.read_output(buffer, sizeof buffer);
      return std::string("output ended");
    } catch (const Cancelled&) {
      return std::string("cancelled");
    }
  });
  // Still blocked after 100 ms, so the result further down comes from cancel() and not from output
  // that ended by itself.
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(reading.get(), "cancelled");
  reset_cancel();
}

}  // namespace
}  // namespace brenlo::runner
