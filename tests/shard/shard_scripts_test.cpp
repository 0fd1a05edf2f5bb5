// The shell steps that run a plan's shards: deploy/run-shard.sh (one shard,
// as the Kubernetes Job's pods and the GNU parallel recipe run it) and
// deploy/parallel/run-shards.sh, with a stand-in `vantu` that writes the
// results line a run would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

// The results line of a run that finished. Its first " | " ends the status part, so a test can put
// another status in front and keep the remaining fields unchanged.
const std::string COMPLETED =
    "bucket: [dst] migration completed | migration start time: 2026-01-01 00:00:00 | migration end time: "
    "2026-01-01 00:00:01 | scanned nums: 1 | ignored nums: 0 | failed nums: 0 | finished nums: 1 | migration size: "
    "1.0B";

class ShardScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "state");
    // Only `vantu` is faked; the scripts find the real vantu-shard binary through this link.
    fs::create_symlink(VANTU_SHARD_BINARY, dir / "bin" / "vantu-shard");
    // `vantu start` stand-in: counts itself among the runs going on, waits
    // (boundedly) for a second one when FAKE_PAIRS is set, and appends
    // FAKE_RESULT as its results line.
    std::ofstream(dir / "bin" / "vantu") << R"SH(#!/bin/sh
state=$FAKE_STATE
touch "$state/running.$$" "$state/called"
if [ -n "${FAKE_PAIRS:-}" ]; then
  i=0
  while [ "$(ls "$state" | grep -c '^running\.')" -lt 2 ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
fi
ls "$state" | grep -c '^running\.' >>"$state/seen"
rm -f "$state/running.$$"
printf '%s\n' "$FAKE_RESULT" >>migration_results.txt
)SH";
    // A file made through ofstream has no execute permission. The temporary stream is already
    // closed here, so the script is complete before anything runs it.
    fs::permissions(dir / "bin" / "vantu", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Shards go under plan, so that a test can hand over one of them or the whole directory.
  fs::path shard(const std::string& name, const std::string& keys) {
    const fs::path d = dir / "plan" / name;
    fs::create_directories(d);
    std::ofstream(d / "keys.txt") << keys;
    std::ofstream(d / "migration.conf") << R"({"srcSecretKey": "", "destSecretKey": "", "srcType": "S3"})";
    return d;
  }

  // Runs `command` with the stand-ins first on PATH; its exit status.
  int run(const std::string& env, const std::string& command) {
    // `env` goes into the shell line as it is, so callers must quote values themselves; COMPLETED
    // holds spaces and pipes. $PATH stays outside the single quotes for the shell to expand.
    const std::string line = "env PATH='" + (dir / "bin").string() + "':\"$PATH\" FAKE_STATE='" +
                             (dir / "state").string() + "' " + env + " " + command + " >'" +
                             (dir / "out").string() + "' 2>&1";
    const int status = std::system(line.c_str());
    // std::system returns a wait status, not the exit code. A command that did not exit normally
    // gives -1, which matches neither 0 nor 1 in the case table.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir;
  const std::string run_shard = std::string(VANTU_SOURCE_DIR) + "/deploy/run-shard.sh";
};

TEST_F(ShardScripts, AShardIsDoneWhenItsRunCompletedOrHadNothingToCopy) {
  struct Case {
    std::string keys, result;
    int status;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"", COMPLETED, 0, false},
      {"k\n", COMPLETED, 0, true},
      {"k\n", "bucket: dst | Source bucket is empty", 0, true},
      {"k\n", "bucket: dst | Destination bucket error: 403", 1, true},
      {"k\n", "bucket: [dst] migration interrupted" + COMPLETED.substr(COMPLETED.find(" | ")), 1, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path s = shard("s" + std::to_string(n++), c.keys);
    // The mark outlasts a run and would make the next case look as if it had run. Removing a file
    // that isn't there is no error.
    fs::remove(dir / "state" / "called");
    EXPECT_EQ(run("FAKE_RESULT='" + c.result + "'", run_shard + " " + s.string()), c.status)
        << c.result << "\n" << read_file(dir / "out");
    EXPECT_EQ(fs::exists(dir / "state" / "called"), c.runs) << c.result;
  }
}

TEST_F(ShardScripts, APodPutsTheSecretKeysFromItsSecretIntoItsShardBeforeTheRun) {
  const fs::path s = shard("s", "k\n");
  // The destination key comes from a file ending in a newline, which must not reach
  // migration.conf; the source key comes straight from the environment.
  std::ofstream(dir / "dest-key") << "d-secret\n";
  EXPECT_EQ(run("FAKE_RESULT='" + COMPLETED + "' VANTU_SRC_SECRET_KEY=s-secret VANTU_DEST_SECRET_KEY_FILE='" +
                    (dir / "dest-key").string() + "'",
                run_shard + " " + s.string()),
            0)
      << read_file(dir / "out");
  const auto conf = nlohmann::json::parse(read_file(s / "migration.conf"));
  EXPECT_EQ(conf["srcSecretKey"], "s-secret");
  EXPECT_EQ(conf["destSecretKey"], "d-secret");
  // Without the destination's key the shard does not run.
  const fs::path t = shard("t", "k\n");
  // The successful run above left this mark.
  fs::remove(dir / "state" / "called");
  EXPECT_NE(run("FAKE_RESULT='" + COMPLETED + "' VANTU_SRC_SECRET_KEY=s-secret", run_shard + " " + t.string()), 0);
  EXPECT_FALSE(fs::exists(dir / "state" / "called"));
}

TEST_F(ShardScripts, TheParallelRecipeRunsAsManyShardsAtOnceAsItsLoginListSays) {
  for (int i = 0; i < 4; ++i) shard("shard-000" + std::to_string(i), "k\n");
  ASSERT_EQ(run("FAKE_PAIRS=1 FAKE_RESULT='" + COMPLETED + "' VANTU_RUN_SHARD='" + run_shard + "'",
                std::string(VANTU_SOURCE_DIR) + "/deploy/parallel/run-shards.sh '" + (dir / "plan").string() + "' 2/:"),
            0)
      << read_file(dir / "out");
  std::ifstream seen(dir / "state" / "seen");
  int most = 0, runs = 0;
  // Each run adds one number to seen: how many were going on, itself included. Strictly serial
  // runs would give a maximum of 1, and too many at once could give 3 or 4.
  for (int n; seen >> n; ++runs) most = std::max(most, n);
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(most, 2) << "two shards at once on the one host";
}

}  // namespace
