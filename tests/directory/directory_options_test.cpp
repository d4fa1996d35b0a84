/*
 * Checks ParseDirectoryOptions, which reads the directory's command line into one
 * DirectoryOptions. It returns false with the reason in its error argument. Each value lands in
 * the part that uses it: front for serving lists, table for stored nodes, prober for probing.
 * Times are given in seconds, fractions allowed, and stored as milliseconds.
 */
#include "directory/directory_options.h"

#include <gtest/gtest.h>

namespace mk::directory {
namespace {

// One run sets every option at once, so a value that lands in the wrong field shows up as a
// mismatch.
TEST(DirectoryOptionsTest, EveryOptionSetsItsValueAndTimesTakeFractions) {
  DirectoryOptions o;
  std::string error;
  // Options are given both as a separate word and as name=value (--newest-version=2.10). Port 0 is
  // accepted here, although 65536 is refused below.
  ASSERT_TRUE(ParseDirectoryOptions({"--port",
                                     "0",
                                     "--bind",
                                     "127.0.0.1",
                                     "--db",
                                     "n.db",
                                     "--list-file",
                                     "p.dat",
                                     "--newest-version=2.10",
                                     "--list-path",
                                     "/l",
                                     "--show-path",
                                     "/s",
                                     "--announce-path",
                                     "/a",
                                     "--expiry",
                                     "2.5",
                                     "--probe-interval",
                                     "0.2",
                                     "--probe-timeout",
                                     "1",
                                     "--probe-concurrency",
                                     "3",
                                     "--max-nodes-per-address",
                                     "2",
                                     "--max-nodes",
                                     "50",
                                     "--max-unanswered-nodes",
                                     "70",
                                     "--head-timeout",
                                     "0.5",
                                     "--body-timeout",
                                     "3",
                                     "--max-connections-per-address",
                                     "4",
                                     "--max-connections",
                                     "90",
                                     "--list-size",
                                     "7",
                                     "--list-refresh",
                                     "0.25",
                                     "--full-list-path",
                                     "/all",
                                     "--tls-cert",
                                     "c.pem",
                                     "--tls-key",
                                     "k.pem"},
                                    &o, &error))
      << error;
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.bind, "127.0.0.1");
  EXPECT_EQ(o.db, "n.db");
  EXPECT_EQ(o.front.list_file, "p.dat");
  EXPECT_EQ(o.front.version, "2.10");
  EXPECT_EQ(o.front.list_path + o.front.show_path + o.front.announce_path, "/l/s/a");
  // --expiry 2.5 is seconds: 2.5 × 1000 gives 2500 ms.
  EXPECT_EQ(o.table.expiry_ms, 2500);
  // Durations hold milliseconds: 0.2 s becomes a count of 200, 1 s becomes 1000.
  EXPECT_EQ(o.prober.interval.count(), 200);
  EXPECT_EQ(o.prober.timeout.count(), 1000);
  EXPECT_EQ(o.prober.concurrency, 3);
  EXPECT_EQ(o.front.list_size, 7);
  // --list-refresh 0.25 gives 250 ms.
  EXPECT_EQ(o.front.list_refresh.count(), 250);
  EXPECT_EQ(o.front.full_list_path, "/all");
  // One --expiry value is copied into both the table and the front.
  EXPECT_EQ(o.front.expiry_ms, 2500);  // rows past it are not listed from the snapshot either
  EXPECT_EQ(o.table.max_per_address, 2);
  EXPECT_EQ(o.table.max_nodes, 50);
  EXPECT_EQ(o.table.max_unanswered, 70);
  EXPECT_EQ(o.front.head_timeout.count(), 500);
  EXPECT_EQ(o.front.body_timeout.count(), 3000);
  EXPECT_EQ(o.front.max_connections_per_address, 4);
  EXPECT_EQ(o.front.max_connections, 90);
  EXPECT_EQ(o.tls_cert + " " + o.tls_key, "c.pem k.pem");
  // version stays false when --version is not given.
  EXPECT_FALSE(o.version);
}

// Unlike the announcement test, the reason must match in full. A zero is refused for counts, the
// expiry and timeouts. A path without a leading '/' is refused as well.
TEST(DirectoryOptionsTest, BadCommandLinesAreRefusedWithTheReason) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "65536"}, "bad value '65536' for --port"},
      {{"--port", "80x"}, "bad value '80x' for --port"},
      {{"--newest-version", "2.7-beta"}, "bad value '2.7-beta' for --newest-version"},  // would not compare, nor fit a row
      {{"--newest-version="}, "bad value '' for --newest-version"},
      {{"--version=2.7"}, "--version takes no value"},
      {{"-p", "8080"}, "unknown option '-p'"},
      {{"8080"}, "unexpected argument '8080'"},
      {{"--show-path", "cgi-bin/show.cgi"}, "bad value 'cgi-bin/show.cgi' for --show-path"},
      {{"--expiry", "0"}, "bad value '0' for --expiry"},
      {{"--probe-interval", "-1"}, "bad value '-1' for --probe-interval"},
      {{"--probe-timeout", "nan"}, "bad value 'nan' for --probe-timeout"},
      {{"--max-nodes", "0"}, "bad value '0' for --max-nodes"},
      {{"--head-timeout", "0"}, "bad value '0' for --head-timeout"},
      {{"--max-connections-per-address", "0"}, "bad value '0' for --max-connections-per-address"},
      // HTTPS needs both files; one alone would serve plain HTTP to someone who asked for TLS.
      {{"--tls-cert", "c.pem"}, "--tls-cert needs --tls-key"},
      {{"--tls-key", "k.pem"}, "--tls-key needs --tls-cert"},
      {{"--tls-cert", ""}, "bad value '' for --tls-cert"},
  };
  // Each case parses into fresh options and a fresh error, so no case sees another's values.
  for (const Case& c : cases) {
    DirectoryOptions o;
    std::string error;
    // c.args[0] names the failing case in the test output.
    EXPECT_FALSE(ParseDirectoryOptions(c.args, &o, &error)) << c.args[0];
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace mk::directory
