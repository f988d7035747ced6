/*
 * Runs a throwaway PostgreSQL cluster for the test program. The first call of shared() finds the
 * binaries, makes a directory, runs initdb and starts the server, and the outcome is kept for
 * later callers, be it the cluster or the reason for its absence. Each new_database() then creates
 * a database through the admin connection. An exit handler stops the server and removes the
 * directory.
 */
#include "server/tests/pg_cluster.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "server/tasks/postgres/pg_connection.h"

namespace brenlo::server::server_test {

namespace fs = std::filesystem;

namespace {

// Guards the three variables below. It is held during the whole start, so other threads asking
// meanwhile wait for the result.
std::mutex g_mutex;
PgTestCluster* g_cluster = nullptr;
// Set before the attempt, so a failed start is not tried again by each test.
bool g_tried = false;
std::string g_why;

// Where initdb and postgres are: BRENLO_PG_BIN, else Debian's newest.
std::string find_bin() {
  // A variable that is set but empty counts as not given.
  if (const char* given = std::getenv("BRENLO_PG_BIN"); given && *given) return given;
  std::string best;
  std::error_code ec;
  // The error code overloads keep a missing directory from throwing: the loop does not run and the
  // result stays empty, which start() reports as not installed.
  for (fs::directory_iterator it("/usr/lib/postgresql", ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::exists(it->path() / "bin" / "initdb") && it->path().string() > best) best = it->path().string();
  }
  return best.empty() ? best : best + "/bin";
}

}  // namespace

PgTestCluster* PgTestCluster::shared() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_tried) {
    g_tried = true;
    auto* cluster = new PgTestCluster();
    if (cluster->start()) {
      g_cluster = cluster;
      // atexit takes a plain function without captures, so the handler reaches the cluster through
      // the global, which is set just before.
      std::atexit([] { g_cluster->stop(); });
    } else {
      delete cluster;
    }
  }
  return g_cluster;
}

std::string PgTestCluster::why_unavailable() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_why;
}

bool PgTestCluster::required() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

bool PgTestCluster::start() {
  bin_ = find_bin();
  if (bin_.empty()) {
    g_why = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb; scripts/setup.sh installs it)";
    return false;
  }
  // mkdtemp writes the name it chose into this array, so it cannot be a string literal.
  char pattern[] = "/tmp/brenlo-pg-XXXXXX";
  if (!mkdtemp(pattern)) {
    g_why = "cannot make a temporary directory";
    return false;
  }
  dir_ = pattern;
  // As root the cluster belongs to the unprivileged `postgres` user.
  std::string as;
  if (geteuid() == 0) {
    const passwd* account = getpwnam("postgres");
    // mkdtemp makes the directory accessible to its owner alone, so without the change of owner
    // the `postgres` user could not enter it.
    if (!account || chown(dir_.c_str(), account->pw_uid, account->pw_gid) != 0) {
      g_why = "no `postgres` user to run the test cluster as";
      return false;
    }
    as = "runuser -u postgres -- ";
  }
  const std::string init = as + bin_ + "/initdb -D " + dir_ + "/data -A trust -U postgres -E UTF8 --no-sync >" +
                           dir_ + "/initdb.log 2>&1";
  if (std::system(init.c_str()) != 0) {
    g_why = "initdb failed (see " + dir_ + "/initdb.log)";
    return false;
  }
  // Waits up to 60 seconds for the server to accept connections. With no TCP address the port only
  // names the socket file in this directory, so another server on 5432 does not clash.
  const std::string run = as + bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ +
                          "/server.log -w -t 60 -o \"-c listen_addresses='' -k " + dir_ +
                          " -p 5432 -c fsync=off -c synchronous_commit=off -c max_connections=300\" start >/dev/null 2>&1";
  if (std::system(run.c_str()) != 0) {
    g_why = "the test cluster did not start (see " + dir_ + "/server.log)";
    return false;
  }
  return true;
}

void PgTestCluster::stop() {
  const std::string as = geteuid() == 0 ? "runuser -u postgres -- " : "";
  // Immediate mode skips the orderly shutdown, as the data is deleted next.
  const std::string cmd = as + bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return;  // left for a look
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// libpq takes a host that begins with a slash as the directory of a unix socket.
std::string PgTestCluster::admin() const { return "host=" + dir_ + " port=5432 user=postgres dbname=postgres"; }

std::string PgTestCluster::new_database() {
  static std::atomic<int> next{0};
  // The process number and an atomic counter keep names apart between threads. Being made of
  // lowercase letters, digits and underscores, the name needs no quoting in the statement.
  const std::string name = "brenlo_" + std::to_string(getpid()) + "_" + std::to_string(next++);
  PgConnection conn(admin());
  conn.exec("CREATE DATABASE " + name);
  return "host=" + dir_ + " port=5432 user=postgres dbname=" + name;
}

}  // namespace brenlo::server::server_test
