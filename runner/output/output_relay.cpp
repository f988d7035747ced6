/*
 * Moves a process's output to the sender with two threads that share one Relay. read_lines() cuts
 * the output into lines and fills the batcher; relay_output() takes posts from it and sends them.
 * One condition variable wakes each side, and a pipe wakes a reader blocked in a read. The reader
 * sets reader_done last, which lets the poster finish what is left and join it.
 */
#include "runner/output/output_relay.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "common/file_descriptor.h"
#include "common/mutex.h"
#include "common/text.h"
#include "runner/output/output_sender.h"

namespace brenlo::runner {

namespace {

// What the reader thread and the posting thread share, under `mutex`.
struct Relay {
  Relay(BatchLimits limits, const std::string& spill_prefix) : batcher(limits, spill_prefix) {}
  Mutex mutex;
  CondVar lines_waiting;  // the poster waits for lines or the reader's end
  CondVar room;           // the reader waits for room, `outage` or `stop`
  LineBatcher batcher GUARDED_BY(mutex);
  bool outage GUARDED_BY(mutex) = false;  // posts fail: the reader does not wait
  bool reader_done GUARDED_BY(mutex) = false;
  bool stop GUARDED_BY(mutex) = false;               // the poster has given up: the reader ends
  std::exception_ptr read_error GUARDED_BY(mutex);  // why the reader ended early
};

// Thrown in the splitter's callback to get out of feed() once the poster has given up; caught
// apart from other exceptions, so it is not recorded as a read error.
struct ReaderStopped {};

void read_lines(Process& process, Relay& relay, OutputSender& output, int wake_fd) {
  try {
    LineSplitter lines([&](std::string_view line) {
      MutexLock lock(relay.mutex);
      while (!relay.stop && !relay.outage && relay.batcher.full()) relay.room.wait(relay.mutex);
      if (relay.stop) throw ReaderStopped();
      // The poster sleeps only while the batcher is empty, so a line added behind others needs no
      // wake-up.
      const bool was_empty = relay.batcher.empty();
      relay.batcher.add(line);
      lock.unlock();
      if (was_empty) relay.lines_waiting.notify_one();
    });
    char buffer[64 * 1024];
    while (size_t n = process.read_output(buffer, sizeof buffer, wake_fd)) lines.feed(std::string_view(buffer, n));
    // The loop above also ends when wake_fd becomes readable, so only the flag tells a stop from
    // the end of the output.
    bool stopped;
    {
      MutexLock lock(relay.mutex);
      stopped = relay.stop;
    }
    if (!stopped) lines.finish();
  } catch (const ReaderStopped&) {
  } catch (...) {
    MutexLock lock(relay.mutex);
    relay.read_error = std::current_exception();
  }
  // Starts the grace time for retries as soon as reading is over, after an error too, even if
  // posts still wait.
  output.task_ended();
  {
    MutexLock lock(relay.mutex);
    relay.reader_done = true;
  }
  relay.lines_waiting.notify_one();
}

}  // namespace

void relay_output(Process& process, OutputSender& output, BatchLimits limits, int stop_fd,
                  const std::string& spill_prefix) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
  FileDescriptor wake_read(fds[0]), wake_write(fds[1]);
  // The reader watches one descriptor: with a `stop_fd`, an epoll set of
  // both, readable when either is.
  FileDescriptor either;
  if (stop_fd >= 0) {
    either = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
    if (!either) throw std::runtime_error(std::string("cannot create an epoll set: ") + std::strerror(errno));
    for (int fd : {wake_read.get(), stop_fd}) {
      struct epoll_event event = {};
      event.events = EPOLLIN;
      event.data.fd = fd;
      if (::epoll_ctl(either.get(), EPOLL_CTL_ADD, fd, &event) != 0)
        throw std::runtime_error(std::string("cannot watch a descriptor: ") + std::strerror(errno));
    }
  }

  Relay relay(limits, spill_prefix);
  output.on_outage([&](bool on) {
    {
      MutexLock lock(relay.mutex);
      relay.outage = on;
    }
    relay.room.notify_one();
  });
  // Declared after the relay and so destroyed before it: the hook refers to the relay and must not
  // outlive it.
  struct Unhook {
    OutputSender& output;
    ~Unhook() { output.on_outage({}); }
  } unhook{output};
  std::thread reader(read_lines, std::ref(process), std::ref(relay), std::ref(output),
                     either ? either.get() : wake_read.get());
  try {
    for (;;) {
      std::optional<std::string> post;
      {
        MutexLock lock(relay.mutex);
        while (!relay.reader_done && relay.batcher.empty()) relay.lines_waiting.wait(relay.mutex);
        // Gives std::nullopt only when the reader is done and nothing waits, which ends the loop.
        post = relay.batcher.next_post();
      }
      if (!post) break;
      relay.room.notify_one();
      // Sent without the lock: the reader can go on adding lines, and the outage hook, which
      // post() may call on this thread, takes the same mutex.
      output.post(*post);
    }
  } catch (...) {
    {
      MutexLock lock(relay.mutex);
      relay.stop = true;
    }
    // The reader may be waiting for room or blocked in read_output(); the notification ends the
    // first, the byte in the pipe the second. Without both, join() could wait for a program that
    // stays silent.
    relay.room.notify_one();
    const char byte = 1;
    (void)write_fully(wake_write.get(), &byte, 1);
    reader.join();
    throw;
  }
  reader.join();
  std::exception_ptr read_error;
  {
    MutexLock lock(relay.mutex);
    read_error = relay.read_error;
  }
  // Thrown only here, after the loop has posted the lines read before the error.
  if (read_error) std::rethrow_exception(read_error);
}

}  // namespace brenlo::runner
