// A PostgreSQL cluster of the tests' own: initdb and the server of
// Debian's packages, run as the `postgres` user when the tests run as root,
// in a temporary directory, on a unix socket there only (no TCP port),
// with fsync off; started on first use and stopped when the test program
// exits. Each test takes a fresh database of it. When it cannot be started
// (PostgreSQL not installed) the tests that need it skip, or fail with
// CI=true. Any thread may ask for a database.
#pragma once

#include <string>

namespace brenlo::server::server_test {

class PgTestCluster {
 public:
  // The cluster, started on the first call; nullptr when it cannot be
  // (why_unavailable() then says why).
  static PgTestCluster* shared();
  static std::string why_unavailable();
  // Whether a test that needs it must fail rather than skip (CI=true).
  static bool required();

  // A libpq connection string for a new, empty database.
  std::string new_database();
  // The connection string of the cluster's own "postgres" database.
  std::string admin() const;

 private:
  PgTestCluster() = default;
  bool start();
  void stop();

  std::string bin_;
  std::string dir_;
};

}  // namespace brenlo::server::server_test
