// What only the database store does: its tables' version, a database it
// cannot reach, two stores (two servers) on one database waking each
// other's takers and readers by notification, and the token table. The
// rules it shares with the other stores are in task_store_contract_test.cpp.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "server/tasks/postgres/pg_connection.h"
#include "server/tasks/postgres/pg_runner_board.h"
#include "server/tasks/postgres/pg_schema.h"
#include "server/tasks/postgres/pg_task_store.h"
#include "server/tasks/postgres/pg_token_store.h"
#include "server/tasks/postgres/pg_write_behind.h"
#include "server/tests/pg_cluster.h"
#include "server/tests/test_support.h"

namespace brenlo::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using server_test::task_id;

class PgTaskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = server_test::PgTestCluster::shared();
    if (!cluster_) {
      const std::string why = "no test database: " + server_test::PgTestCluster::why_unavailable();
      if (server_test::PgTestCluster::required()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    db_ = cluster_->new_database();
  }
  // A store whose waiters look again only every minute: a wake-up sooner
  // than that came by notification.
  std::unique_ptr<PgTaskStore> slow_looking_store() {
    PgTaskStore::Options options;
    options.recheck = seconds(60);
    return std::make_unique<PgTaskStore>(db_, options);
  }

  // Two stores on one database (two servers) and a task taken on
  // `taker` of them (a or b), with a reader on a waiting for its lines
  // from the start: the reader's read, still under way.
  struct TwoServers {
    std::unique_ptr<PgTaskStore> a, b;
    std::future<OutputBatch> reader;
  };
  TwoServers two_servers_with_a_waiting_reader(bool taken_on_b) {
    TwoServers two{slow_looking_store(), slow_looking_store(), {}};
    two.a->add_task(server_test::task_record(1, "main.py", false));
    EXPECT_TRUE((taken_on_b ? two.b : two.a)->take_task());
    PgTaskStore* a = two.a.get();
    two.reader = std::async(std::launch::async, [a] { return a->read_output(task_id(1), 0, seconds(30), 1 << 20); });
    EXPECT_NE(two.reader.wait_for(milliseconds(200)), std::future_status::ready);
    return two;
  }

  server_test::PgTestCluster* cluster_ = nullptr;
  std::string db_;
};

TEST_F(PgTaskStoreTest, TablesOfANewerVersionAreRefusedWithAClearMessage) {
  { PgTaskStore made(db_); }
  { PgTaskStore again(db_); }  // its own tables are taken as they are
  PgConnection(db_).exec("UPDATE brenlo_schema SET version = 99");
  try {
    PgTaskStore newer(db_);
    FAIL() << "opened tables of a newer version";
  } catch (const PgError& e) {
    EXPECT_NE(std::string(e.what()).find("version 99, newer than this server knows (2)"), std::string::npos)
        << e.what();
  }
}

TEST_F(PgTaskStoreTest, TablesOfVersion1AreUpgradedAtTheStartKeepingTheirTasks) {
  {
    PgTaskStore made(db_);
    made.add_task(server_test::task_record(1, "main.py", false));
  }
  // Back to the tables of version 1.
  PgConnection(db_).exec(
      "DROP TABLE brenlo_runners; DROP TABLE brenlo_settings; ALTER TABLE brenlo_tasks DROP COLUMN handout; "
      "DELETE FROM brenlo_schema; INSERT INTO brenlo_schema (version) VALUES (1)");
  PgTaskStore upgraded(db_);
  EXPECT_EQ(PgConnection(db_).exec("SELECT max(version) FROM brenlo_schema").number(0, 0), kPgSchemaVersion);
  EXPECT_EQ(upgraded.life(task_id(1))->state, TaskState::kQueued);
  PgRunnerBoard runners(db_);
  runners.polled(RunnerOffer{"box", {}, {}}, "10.0.0.1");
  EXPECT_EQ(runners.live({}).size(), 1u);
  EXPECT_EQ(upgraded.take_task().value().id, task_id(1));
}

TEST_F(PgTaskStoreTest, RunnersSeenThroughOneServerAreListedByAnother) {
  PgTaskStore store(db_);
  PgRunnerBoard a(db_);
  PgRunnerBoard b(db_);
  PgConnection sql(db_);
  const std::string key = a.polled(RunnerOffer{"gpu-box", {"gpu"}, {"labels"}}, "10.0.0.1");
  b.polled(RunnerOffer{"", {}, {}}, "10.0.0.2");  // a runner of the original protocol
  a.flush();  // written behind the answer to the poll
  std::vector<RunnerSeen> seen = b.live({});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "gpu-box");
  EXPECT_EQ(seen[0].labels, std::vector<std::string>{"gpu"});
  EXPECT_FALSE(seen[0].busy);
  // Both servers name the nameless runner alike, by a digest of its address.
  EXPECT_EQ(seen[1].name, a.placeholder_name("10.0.0.2"));
  EXPECT_EQ(seen[1].name.rfind("runner-", 0), 0u);
  EXPECT_EQ(seen[1].name.find("10.0.0.2"), std::string::npos);

  TaskRecord labelled = server_test::task_record(1, "main.py", false);
  labelled.labels = {"gpu"};
  EXPECT_TRUE(b.someone_may_take(labelled));
  labelled.labels = {"tpu"};
  EXPECT_FALSE(b.someone_may_take(labelled));

  // Busy while the task it took runs, whichever server is asked.
  store.add_task(server_test::task_record(2, "main.py", false));
  ASSERT_EQ(store.take_task().value().id, task_id(2));
  a.handed(key, task_id(2));
  a.flush();
  seen = b.live({});
  EXPECT_TRUE(seen[0].busy);
  const auto since = seen[0].since;
  std::this_thread::sleep_for(milliseconds(20));
  a.polled(RunnerOffer{"gpu-box", {"gpu"}, {"labels"}}, "10.0.0.1");
  seen = a.live({});
  EXPECT_FALSE(seen[0].busy);  // a runner that polls holds no task
  EXPECT_EQ(seen[0].since, since);  // the same run of polls

  // Gone after the window on the database's clock; a heartbeat for its task
  // through the other server keeps it there.
  a.handed(key, task_id(2));
  a.flush();
  sql.exec("UPDATE brenlo_runners SET last_seen = last_seen - interval '2 minutes'");
  EXPECT_TRUE(b.live({}).empty());
  b.heartbeat(task_id(2));
  b.flush();
  seen = a.live({});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "gpu-box");
  // Seen again after the window: a new run of polls.
  sql.exec("UPDATE brenlo_runners SET last_seen = last_seen - interval '2 minutes'");
  a.polled(RunnerOffer{"gpu-box", {"gpu"}, {"labels"}}, "10.0.0.1");
  EXPECT_GT(a.live({}).at(0).since, since);
}

TEST_F(PgTaskStoreTest, ASharedDutyRunsOnOneServerAtATime) {
  PgTaskStore a(db_);
  PgTaskStore b(db_);
  const auto sweep = TaskStore::SharedDuty::kContentSweep;
  bool inner = true;
  int ran = 0;
  EXPECT_TRUE(a.run_alone(sweep, [&] {
    ++ran;
    inner = b.run_alone(sweep, [&] { ++ran; });  // b finds a sweeping
  }));
  EXPECT_FALSE(inner);
  EXPECT_EQ(ran, 1);
  // Let go once it is over, also when the work threw.
  EXPECT_THROW(b.run_alone(sweep, [] { throw std::runtime_error("disk gone"); }), std::runtime_error);
  EXPECT_TRUE(a.run_alone(sweep, [&] { ++ran; }));
  EXPECT_EQ(ran, 2);
}

// A taker whose claim is under way when the store stops (its filter still
// looking at a queued task) is called back once the claim has found nothing.
TEST_F(PgTaskStoreTest, ATakerBeingServedWhenTheStoreStopsIsCalledBack) {
  PgTaskStore store(db_);
  store.add_task(server_test::task_record(1));
  std::promise<void> looking, stopped;
  std::shared_future<void> go = stopped.get_future().share();
  std::promise<WakeReason> woken;
  auto waiter = std::make_shared<TaskWaiter>([&](WakeReason reason) { woken.set_value(reason); });
  waiter->may_take = [&, once = std::make_shared<std::once_flag>()](const TaskRecord&) {
    std::call_once(*once, [&] { looking.set_value(); });
    go.wait();
    return false;  // not for this taker
  };
  std::thread serving([&] { store.wait_for_task(waiter, {}); });
  looking.get_future().wait();
  store.stop_waiting();
  stopped.set_value();
  serving.join();  // the claim has found nothing
  std::future<WakeReason> reason = woken.get_future();
  ASSERT_EQ(reason.wait_for(seconds(10)), std::future_status::ready) << "never called back";
  EXPECT_EQ(reason.get(), WakeReason::kStopped);
}

TEST_F(PgTaskStoreTest, ADatabaseThatCannotBeReachedIsSaidSo) {
  try {
    PgTaskStore nowhere("host=/nonexistent-brenlo port=1 dbname=x connect_timeout=2");
    FAIL() << "opened a store without a database";
  } catch (const PgError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot connect to the database"), std::string::npos) << e.what();
  }
}

TEST_F(PgTaskStoreTest, ATakerWaitingOnOneServerIsWokenByASubmissionOnAnother) {
  auto a = slow_looking_store();
  auto b = slow_looking_store();
  auto taker = std::async(std::launch::async, [&] { return a->take_task(seconds(30), {}); });
  for (int i = 0; i < 1000 && a->waiting() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(a->waiting(), 1u);
  b->add_task(server_test::task_record(1, "main.py", false));
  ASSERT_EQ(taker.wait_for(seconds(10)), std::future_status::ready);
  std::optional<TaskRecord> task = taker.get();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->id, task_id(1));
  EXPECT_EQ(b->life(task_id(1))->state, TaskState::kRunning);
  EXPECT_EQ(b->take_task(), std::nullopt);  // taken once
}

TEST_F(PgTaskStoreTest, AReaderOnOneServerGetsTheLinesPostedOnAnotherInOrderAndResumesOnEither) {
  auto [a, b, reader] = two_servers_with_a_waiting_reader(/*taken_on_b=*/true);
  ASSERT_TRUE(b->append_output(task_id(1), "one\ntwo", 0));
  ASSERT_EQ(reader.wait_for(seconds(10)), std::future_status::ready);
  const OutputBatch first = reader.get();
  EXPECT_EQ(first.text, "one\ntwo\n");
  // A repeat posted to the other server is skipped by its sequence.
  ASSERT_TRUE(a->append_output(task_id(1), "two\nthree\n[TASK_DONE]", 1));
  const OutputBatch rest = b->read_output(task_id(1), first.next, milliseconds(0), 1 << 20);
  EXPECT_EQ(rest.text, "three\n[TASK_DONE]\n");
  EXPECT_TRUE(rest.finished);
  EXPECT_EQ(a->life(task_id(1))->state, TaskState::kDone);
}

TEST_F(PgTaskStoreTest, ARunnersPostsSentToTwoServersAtOnceStoreEachLineOnceInOrder) {
  auto a = slow_looking_store();
  auto b = slow_looking_store();
  a->add_task(server_test::task_record(1, "main.py", false));
  ASSERT_TRUE(b->take_task());
  // Each post sent to both (a retry crossing its first try): one stores it,
  // the other finds it all taken before.
  constexpr int kPosts = 150;
  auto post_all = [&](PgTaskStore& store) {
    for (int i = 0; i < kPosts; ++i) {
      const std::string text = "line " + std::to_string(2 * i) + "\nline " + std::to_string(2 * i + 1);
      EXPECT_TRUE(store.append_output(task_id(1), text, static_cast<uint64_t>(2 * i)));
    }
  };
  std::thread on_a([&] { post_all(*a); });
  std::thread on_b([&] { post_all(*b); });
  on_a.join();
  on_b.join();
  std::string expected;
  for (int line = 0; line < 2 * kPosts; ++line) expected += "line " + std::to_string(line) + "\n";
  EXPECT_EQ(a->read_output(task_id(1), 0, milliseconds(0), 1 << 20).text, expected);
  // The count goes on from there: a post after it is stored, one before it is not.
  EXPECT_TRUE(b->append_output(task_id(1), "next", static_cast<uint64_t>(2 * kPosts)));
  EXPECT_TRUE(a->append_output(task_id(1), "line 5", 5));
  EXPECT_EQ(b->read_output(task_id(1), 0, milliseconds(0), 1 << 20).text, expected + "next\n");
}

TEST_F(PgTaskStoreTest, AReaderThatWaitsAfterLinesCameSinceItsReadIsWokenAtOnce) {
  auto a = slow_looking_store();
  auto b = slow_looking_store();
  a->add_task(server_test::task_record(1, "main.py", false));
  ASSERT_TRUE(a->take_task());
  // Each time a reader on a has read to the end, then lines come (posted
  // on a itself, or on b and told by a notification), then it waits from
  // where it read: it is woken by what is there, not by the next line.
  PgTaskStore* posters[] = {a.get(), b.get()};
  uint64_t seq = 0;
  for (PgTaskStore* poster : posters) {
    const OutputBatch read = a->read_output(task_id(1), 0, 1 << 20);
    ASSERT_TRUE(read.known);
    ASSERT_TRUE(poster->append_output(task_id(1), "line " + std::to_string(seq), seq));
    ++seq;
    std::this_thread::sleep_for(milliseconds(500));  // the notification has come
    BlockingWait blocking;
    auto waiter = blocking.make_waiter();
    a->wait_for_output(task_id(1), read.next, waiter);
    EXPECT_EQ(blocking.wait(*waiter, BlockingWait::Clock::now() + seconds(10)), WakeReason::kArrived);
  }
}

TEST_F(PgTaskStoreTest, LinesPostedHereAndThroughAnotherServerReadInOrderFromAnyPlaceOnEither) {
  // A reader of a waits (its lines posted on a are then kept in a's memory).
  auto [a, b, reader] = two_servers_with_a_waiting_reader(/*taken_on_b=*/false);
  ASSERT_TRUE(a->append_output(task_id(1), "one\ntwo", 0));
  ASSERT_EQ(reader.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get().text, "one\ntwo\n");
  // Posts on a with one on b between them (a runner that moved, and back).
  ASSERT_TRUE(a->append_output(task_id(1), "three", 2));
  ASSERT_TRUE(b->append_output(task_id(1), "four\nfive", 3));
  ASSERT_TRUE(a->append_output(task_id(1), "six", 5));
  ASSERT_TRUE(a->append_output(task_id(1), "seven", 6));
  const std::string whole = "one\ntwo\nthree\nfour\nfive\nsix\nseven\n";
  // Read a few bytes at a time from every place, on either server: each
  // byte once, in order, whatever server stored it.
  for (PgTaskStore* store : {a.get(), b.get()}) {
    for (uint64_t from = 0; from < whole.size(); ++from) {
      std::string got;
      uint64_t cursor = from;
      for (int i = 0; i < 100 && cursor < whole.size(); ++i) {
        const OutputBatch batch = store->read_output(task_id(1), cursor, 3);
        ASSERT_TRUE(batch.known);
        ASSERT_EQ(batch.next, cursor + batch.text.size());
        got += batch.text;
        cursor = batch.next;
      }
      EXPECT_EQ(got, whole.substr(from)) << "from " << from;
    }
  }
  // Its end, stored on b: a's reader finds it after the last line it had.
  ASSERT_TRUE(b->append_output(task_id(1), "[TASK_DONE]", 7));
  const OutputBatch last = a->read_output(task_id(1), whole.size(), seconds(10), 1 << 20);
  EXPECT_EQ(last.text, "[TASK_DONE]\n");
  EXPECT_TRUE(last.finished);
}

TEST_F(PgTaskStoreTest, AReadAtTheEndOfLinesKeptInMemoryFindsThoseStoredThroughAnotherServerOnceTold) {
  auto [a, b, reader] = two_servers_with_a_waiting_reader(/*taken_on_b=*/false);
  ASSERT_TRUE(a->append_output(task_id(1), "one", 0));
  ASSERT_EQ(reader.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get().text, "one\n");
  // At the end of what a stored (nothing more, as far as a knows).
  const OutputBatch end = a->read_output(task_id(1), 4, 1 << 20);
  EXPECT_TRUE(end.known);
  EXPECT_EQ(end.text, "");
  EXPECT_EQ(end.next, 4u);
  // A line through b: once a is told (a notification; it looks again only
  // every minute), a read from there finds it.
  ASSERT_TRUE(b->append_output(task_id(1), "two", 1));
  std::string got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    got = a->read_output(task_id(1), 4, 1 << 20).text;
    if (got.empty()) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(got, "two\n");
}

TEST_F(PgTaskStoreTest, LinesKeptInMemoryAreForgottenWhenTheDatabaseRestartsHavingLostThem) {
  auto [a, b, reader] = two_servers_with_a_waiting_reader(/*taken_on_b=*/false);
  ASSERT_TRUE(a->append_output(task_id(1), "lost", 0));
  ASSERT_EQ(reader.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get().text, "lost\n");
  // Still read (a reader waits from there) while the database crashes,
  // losing that line (committed without waiting for its disk), and
  // restarts: every connection cut.
  PgTaskStore* store_a = a.get();  // clang before 16 lets no lambda capture a structured binding
  auto waiting =
      std::async(std::launch::async, [&] { return store_a->read_output(task_id(1), 5, seconds(30), 1 << 20); });
  EXPECT_NE(waiting.wait_for(milliseconds(200)), std::future_status::ready);
  PgConnection admin(db_);
  admin.exec("DELETE FROM brenlo_output");
  admin.exec("UPDATE brenlo_tasks SET out_bytes = 0, out_lines = 0, next_seq = 0");
  admin.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
             "AND pid <> pg_backend_pid()");
  std::this_thread::sleep_for(milliseconds(1500));  // the listener is back within a second
  // The runner posts its lines again (its count tells from where).
  ASSERT_TRUE(b->append_output(task_id(1), "again", 0));
  EXPECT_EQ(a->read_output(task_id(1), 0, 1 << 20).text, "again\n");
  EXPECT_EQ(waiting.wait_for(seconds(10)), std::future_status::ready);
}

TEST_F(PgTaskStoreTest, ALazyConnectionCommitsWithoutWaitingForTheDiskKeepingTheOptionsGiven) {
  // The test cluster waits for no disk at all: asked for here, so that the
  // lazy connection is seen to turn it off for itself alone.
  const std::string given = db_ + " options='-c synchronous_commit=on -c work_mem=5MB'";
  PgConnection durable(given);
  PgConnection lazy(given, PgCommit::kLazy);
  EXPECT_EQ(durable.exec("SHOW synchronous_commit").text(0, 0), "on");
  EXPECT_EQ(lazy.exec("SHOW synchronous_commit").text(0, 0), "off");
  EXPECT_EQ(lazy.exec("SHOW work_mem").text(0, 0), "5MB");
  // Made anew after the database cut it: the same again.
  durable.exec("SELECT pg_terminate_backend(" + std::to_string(lazy.backend_pid()) + ")");
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(lazy.exec("SHOW synchronous_commit").text(0, 0), "off");
  PgPool pool(given, 2, PgCommit::kLazy);
  EXPECT_EQ(pool.borrow()->exec("SHOW synchronous_commit").text(0, 0), "off");
}

TEST_F(PgTaskStoreTest, ACancelOnOneServerEndsTheTaskForTheOther) {
  auto a = slow_looking_store();
  auto b = slow_looking_store();
  a->add_task(server_test::task_record(1, "main.py", false));
  ASSERT_TRUE(a->take_task());
  EXPECT_EQ(b->cancel(task_id(1), "[RUNNER ERROR] Task cancelled\n[TASK_FAILED]"), TaskStore::CancelResult::kCancelled);
  EXPECT_FALSE(a->append_output(task_id(1), "late"));
  EXPECT_EQ(a->life(task_id(1))->state, TaskState::kCancelled);
  EXPECT_EQ(a->heartbeat(task_id(1)), true);
}

TEST_F(PgTaskStoreTest, ConnectionsCutByTheDatabaseAreMadeAnewWithoutAnError) {
  auto a = slow_looking_store();
  auto b = slow_looking_store();
  a->add_task(server_test::task_record(1, "main.py", false));
  ASSERT_TRUE(b->take_task());
  ASSERT_TRUE(b->append_output(task_id(1), "before"));
  // What a restart of the database does to every connection of both stores.
  PgConnection(db_).exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND pid <> pg_backend_pid()");
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(a->append_output(task_id(1), "after"));
  EXPECT_EQ(b->read_output(task_id(1), 0, milliseconds(0), 1 << 20).text, "before\nafter\n");
  EXPECT_EQ(a->life(task_id(1))->state, TaskState::kRunning);
  // The listening connection too: a taker on a is woken by a submission on b.
  auto taker = std::async(std::launch::async, [&] { return a->take_task(seconds(30), {}); });
  for (int i = 0; i < 1000 && a->waiting() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  std::this_thread::sleep_for(milliseconds(1500));  // the listener is back within a second
  b->add_task(server_test::task_record(2, "main.py", false));
  ASSERT_EQ(taker.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(taker.get().value().id, task_id(2));
}

TEST_F(PgTaskStoreTest, TokensAreKeptAsDigestsOnly) {
  PgTokenStore tokens(db_);
  EXPECT_TRUE(tokens.add("s3cret-token"));
  EXPECT_FALSE(tokens.add("s3cret-token"));
  EXPECT_TRUE(tokens.add("other"));
  EXPECT_TRUE(tokens.accepted(std::string("s3cret-token")));
  EXPECT_FALSE(tokens.accepted(std::string("wrong")));
  EXPECT_FALSE(tokens.accepted(std::nullopt));
  EXPECT_EQ(tokens.digests(), (std::vector<std::string>{token_digest("s3cret-token"), token_digest("other")}));
  PgRows clear = PgConnection(db_).exec("SELECT count(*) FROM brenlo_tokens WHERE digest LIKE '%s3cret%'");
  EXPECT_EQ(clear.number(0, 0), 0);
  EXPECT_TRUE(tokens.remove("s3cret-token"));
  EXPECT_FALSE(tokens.remove("s3cret-token"));
  EXPECT_FALSE(tokens.accepted(std::string("s3cret-token")));
}

TEST_F(PgTaskStoreTest, ATokenRemovedThroughAnotherProcessStopsWorkingWithinTheBound) {
  PgTokenStore server(db_);
  PgTokenStore command(db_);  // token-add and token-remove, another process
  ASSERT_TRUE(command.add("runner-token"));
  EXPECT_TRUE(server.accepted(std::string("runner-token")));
  EXPECT_TRUE(server.accepted(std::string("runner-token")));
  ASSERT_TRUE(command.remove("runner-token"));
  const auto removed = std::chrono::steady_clock::now();
  while (server.accepted(std::string("runner-token"))) {
    ASSERT_LT(std::chrono::steady_clock::now() - removed, PgTokenStore::kRecheckAfter + seconds(3))
        << "a removed token still works";
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_FALSE(server.accepted(std::string("runner-token")));
  // One added again works at once.
  ASSERT_TRUE(command.add("runner-token"));
  EXPECT_TRUE(server.accepted(std::string("runner-token")));
}

TEST_F(PgTaskStoreTest, WritesBehindAreStoredInOrderAndOneThatFailsIsReportedAlone) {
  PgConnection sql(db_);
  sql.exec("CREATE TABLE written (at serial PRIMARY KEY, n integer UNIQUE)");
  std::mutex reported_mutex;
  std::vector<std::string> reported;
  auto report = [&](const std::string& message) {
    std::lock_guard<std::mutex> lock(reported_mutex);
    reported.push_back(message);
  };
  std::string expected;
  {
    PgWriteBehind writes(db_, report);
    auto add = [&](int n, const std::string& what) {
      writes.write({"INSERT INTO written (n) VALUES ($1)", {std::to_string(n)}}, what);
    };
    for (int n = 0; n < 300; ++n) {
      add(n, "add a row");
      expected += std::to_string(n) + ",";
      if (n == 150) add(7, "add a row twice");  // refused, among others sent with it
    }
    writes.flush();
    PgRows rows = sql.exec("SELECT string_agg(n::text || ',', '' ORDER BY at) FROM written");
    EXPECT_EQ(rows.text(0, 0), expected);
    add(1000, "add the last row");  // sent before the writer stops
  }
  EXPECT_EQ(sql.exec("SELECT count(*) FROM written WHERE n = 1000").number(0, 0), 1);
  std::lock_guard<std::mutex> lock(reported_mutex);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].rfind("❌ Cannot add a row twice: ", 0), 0u) << reported[0];
}

// While the database does not answer, the writes waiting for it stay
// within their bound: one more is reported and dropped at once.
TEST(PgWriteBehindTest, WritesBeyondTheBoundAreReportedWhileTheDatabaseDoesNotAnswer) {
  // A socket that listens and never answers: the writer's connection waits.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string conninfo =
      "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) + " dbname=none user=none";

  std::mutex reported_mutex;
  std::vector<std::string> reported;
  auto report = [&](const std::string& message) {
    std::lock_guard<std::mutex> lock(reported_mutex);
    reported.push_back(message);
  };
  constexpr int kWrites = 10;
  constexpr size_t kBound = 3;
  {
    PgWriteBehind writes(conninfo, report, kBound);
    for (int n = 0; n < kWrites; ++n) writes.write({"SELECT 1", {}}, "note a poll");
    {
      // The writer holds at most one batch, of what was waiting (at most
      // kBound), while it waits: at least kWrites - 2 * kBound are refused
      // at once.
      std::lock_guard<std::mutex> lock(reported_mutex);
      EXPECT_GE(reported.size(), kWrites - 2 * kBound);
      for (const std::string& message : reported) {
        EXPECT_EQ(message, "❌ Cannot note a poll: too many writes are waiting for the database");
      }
    }
    ::close(listener);  // the waiting connection is reset: the rest fail
  }
  std::lock_guard<std::mutex> lock(reported_mutex);
  EXPECT_EQ(reported.size(), static_cast<size_t>(kWrites));
}

}  // namespace
}  // namespace brenlo::server
