// Planning shards from a stream of keys and merging what the shard runs
// left behind, without a server: the listing is a fake scope source.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "backend/s3/s3_service.h"
#include "migration/failure_records.h"
#include "shard/key_ranges.h"
#include "shard/plan_error.h"
#include "shard/ranged_listing.h"
#include "shard/secret_keys.h"
#include "shard/shard_balancer.h"
#include "shard/shard_merge.h"
#include "shard/shard_plan.h"
#include "support/http_stub.h"
#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

// Entries in `extra` replace whole values and are not merged into them. The prefixes and the start
// marker are set so that the split test can check that they do not reach a shard's configuration.
// Tests that really list a bucket must override srcUrl.
nlohmann::json valid_conf(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json c = {{"srcType", "S3"}, {"srcUrl", "http://127.0.0.1:1"}, {"srcAccessKey", "ak"},
                      {"srcSecretKey", "sk"}, {"srcBucket", "src"}, {"destUrl", "http://127.0.0.1:1"},
                      {"destAccessKey", "ak"}, {"destSecretKey", "sk"}, {"destBucket", "dst"},
                      {"srcMigrationType", "Prefix"}, {"srcMigratePrefix", {"a/", "b/"}}, {"destPrefix", "p/"},
                      {"objectStorageClass", ""}, {"objectAcl", ""}, {"migrationBeforeModified", "2030-01-01"},
                      {"migrationAfterModified", ""}, {"multipartSize(megabytes)", 5}, {"processNums", 2},
                      {"threadNums", 4}, {"startMarker", "a/0"}};
  c.update(extra);
  return c;
}

// The lambda keeps its own copy of the objects, so one source can be replayed for several plans
// and may outlive the vector it came from. It emits them in vector order without sorting, so a
// test that depends on listing order must pass sorted keys.
ScopeSource fake_source(const std::vector<std::pair<std::string, int64_t>>& objects) {
  return [objects](const ObjectSink& sink) {
    for (const auto& [key, size] : objects) sink(key, size);
  };
}

// Opened in binary so that no platform newline translation changes the bytes of a key, and split
// by the same line reader from `records` that the merge tests use on retry files.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  records::for_each_line(in, [&](const std::string& l) { out.push_back(l); });
  return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with a temporary folder of
// its own and can use fixed names such as "plan" or "out" without meeting another test's files.
class ShardFolder : public ::testing::Test {
 protected:
  void SetUp() override { dir = make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST(ShardBalancer, KeepsEveryShardWithinOneObjectOfTheLightest) {
  ShardBalancer b(3);
  // Handing each weight to the lightest shard so far ends at loads of 100, 112 and 180, a spread
  // of 80. The bound checked below is 100, the heaviest single weight, since one assignment can
  // put a shard ahead of the lightest by no more than its own weight.
  const std::vector<uint64_t> weights = {100, 1, 1, 1, 50, 50, 7, 30, 30, 30, 2, 90};
  for (const auto w : weights) b.assign(w);
  // `lo` starts at the largest value and `hi` at zero so that the first shard's load replaces
  // both. The total catches a weight that was dropped or counted twice, which the spread alone
  // could miss.
  uint64_t lo = UINT64_MAX, hi = 0, total = 0;
  for (int i = 0; i < 3; ++i) {
    lo = std::min(lo, b.load(i));
    hi = std::max(hi, b.load(i));
    total += b.load(i);
  }
  EXPECT_EQ(total, 392u);
  EXPECT_LE(hi - lo, 100u);
  EXPECT_EQ(ShardBalancer(2).assign(5), 0) << "ties go to the lowest index";
}

// A mixed bucket, listed in key order: mostly small objects, some of a few
// MiB, a few of 64 MiB, and (in the first case) one far larger than the
// mean shard. Streamed greedily with a large fixed weight per object, the
// big ones that come late top already level shards.
TEST_F(ShardFolder, PlanBalancesBytesWithinATenthOfTheBestPossible) {
  constexpr int64_t MiB = 1 << 20;
  std::vector<std::pair<std::string, int64_t>> mixed;
  for (int i = 0; i < 4000; ++i) {
    const int r = i % 100;
    // Of every 100 objects, 80 are small (4 KiB to 256 KiB), 18 are 1 to 8 MiB and 2 are just over
    // 64 MiB. For example, i = 85 gives 6 MiB because 85 % 8 is 5, and i = 98 gives 64 MiB plus
    // 98000 bytes. Adding i * 1000 makes every big object a different size.
    const int64_t size = r < 80 ? 4096 * (1 + i % 64) : r < 98 ? MiB * (1 + i % 8) : 64 * MiB + i * 1000;
    char key[16];
    // Zero padding makes byte order agree with numeric order, so the fake listing arrives sorted
    // as a real one would. The sortedness check on the key-list files below depends on it.
    std::snprintf(key, sizeof key, "k/%05d", i);
    mixed.push_back({key, size});
  }
  auto with_giant = mixed;
  with_giant.push_back({"z/giant", 1500 * MiB});
  // Requests outweigh bytes: tiny objects by the ten thousand, a few big ones.
  std::vector<std::pair<std::string, int64_t>> tiny;
  // Starting at 100000 keeps every number at six digits, so these keys are in byte order without
  // padding. The next loop starts at 10 for the same reason, and the prefixes o/, p/ and q/ keep
  // the three groups in order.
  for (int i = 0; i < 60000; ++i) tiny.push_back({"o/" + std::to_string(100000 + i), 1024});
  for (int i = 0; i < 40; ++i) tiny.push_back({"p/" + std::to_string(10 + i), 4 * MiB});
  // The whole set is about 251 MiB, or 15.7 MiB per shard over 16 shards. This one object is about
  // twice that mean, so even the best plan is uneven, and the test measures against a lower bound
  // instead of against 1.
  tiny.push_back({"q/huge", 32 * MiB});

  for (const auto* objects : {&with_giant, &mixed, &tiny}) {
    // The object counts differ (4001, 4000 and 60041), so each plan gets a new folder. Reusing one
    // would fail, because planning refuses a folder that already holds files.
    const fs::path out = dir / ("plan-" + std::to_string(objects->size()));
    const auto plan = plan_shards(valid_conf(), 16, out, fake_source(*objects));
    std::vector<uint64_t> bytes;
    for (const auto& s : plan.shards) bytes.push_back(s.bytes);
    const BytesBalance balance = bytes_balance(bytes, plan.biggest_object);
    EXPECT_LE(balance.max_over_mean, 1.1 * balance.lower_bound) << plan_report(plan);
    EXPECT_NE(plan_report(plan).find("bytes max/mean: "), std::string::npos);
    EXPECT_NE(plan_report(plan).find(" (lower bound "), std::string::npos);
    // Each key-list file keeps the listing's order, the heaviest included.
    for (const auto& s : plan.shards) {
      const auto keys = lines_of(s.dir / "keys.txt");
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << s.dir;
    }
    // The spool is a working file of the planner and must not stay among the shard folders once
    // the plan is complete.
    EXPECT_FALSE(fs::exists(out / ".listing.spool"));
  }
}

TEST(ScopePrefixes, CoversEachKeyOnce) {
  struct Case {
    nlohmann::json conf;
    std::vector<std::string> prefixes;
  };
  // Bucket mode ignores a leftover prefix list, and a missing type means the whole bucket. In
  // folder mode "a" gains its slash and becomes the same as "a/", the blank entry is dropped, and
  // "a/b" already lies under "a/". In prefix mode "ab" is covered by "a" and the repeated "a"
  // collapses; the result comes back sorted.
  const std::vector<Case> cases = {
      {{{"srcMigrationType", "Bucket"}, {"srcMigratePrefix", {"x"}}}, {""}},
      {nlohmann::json::object(), {""}},
      {{{"srcMigrationType", "Folder"}, {"srcMigrateFolder", {"a", "a/", "", "a/b"}}}, {"a/"}},
      {{{"srcMigrationType", "Prefix"}, {"srcMigratePrefix", {"b", "ab", "a", "a"}}}, {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_prefixes(c.conf), c.prefixes) << c.conf.dump();
  // A prefix list with nothing but a blank entry is an error. It must not quietly widen the scope
  // to the whole bucket.
  EXPECT_THROW(scope_prefixes({{"srcMigrationType", "Prefix"}, {"srcMigratePrefix", {""}}}), PlanError);
}

TEST_F(ShardFolder, PlanSplitsTheScopeIntoDisjointFilesModeShardsBalancedByBytes) {
  // 42 objects in all: one that outweighs the rest together, one whose key cannot be written as a
  // single line, and 40 small ones.
  std::vector<std::pair<std::string, int64_t>> objects = {{"a/big", 64 << 20}, {"line\nbreak", 3}};
  for (int i = 0; i < 40; ++i) objects.push_back({"b/" + std::to_string(i), 1000});
  const auto plan = plan_shards(valid_conf(), 3, dir / "plan", fake_source(objects));

  EXPECT_EQ(plan.keys, objects.size());
  ASSERT_EQ(plan.shards.size(), 3u);
  EXPECT_EQ(plan.unlistable, 1u);
  // A multiset keeps repeats, so a key written to two shards shows up as a count of 2. The size
  // check of 41 together with a count of 1 for every listable key proves that the shards are
  // disjoint and that nothing is lost.
  std::multiset<std::string> seen;
  uint64_t bytes = 0;
  for (int i = 0; i < 3; ++i) {
    const fs::path shard = dir / "plan" / shard_dir_name(i);
    for (const auto& k : lines_of(shard / "keys.txt")) seen.insert(k);
    const auto manifest = nlohmann::json::parse(read_file(shard / "shard.json"));
    EXPECT_EQ(manifest["keys"], plan.shards[i].keys);
    bytes += manifest["bytes"].get<uint64_t>();
    const auto conf = nlohmann::json::parse(read_file(shard / "migration.conf"));
    // The key list now defines the scope, so the shard's configuration switches to Files mode,
    // names the list relative to its own folder, and drops the prefixes and the start marker.
    // Filters and destination settings carry over unchanged.
    EXPECT_EQ(conf["srcMigrationType"], "Files");
    EXPECT_EQ(conf["srcMigrateFiles"], nlohmann::json::array({"keys.txt"}));
    EXPECT_FALSE(conf.contains("conflictMode")) << "the planned conflict mode stays";
    EXPECT_EQ(conf["migrationBeforeModified"], "2030-01-01");
    EXPECT_EQ(conf["destPrefix"], "p/");
    EXPECT_FALSE(conf.contains("srcMigratePrefix") || conf.contains("startMarker"));
  }
  EXPECT_EQ(bytes, plan.bytes);
  EXPECT_EQ(seen.size(), objects.size() - 1);
  for (const auto& [key, size] : objects) {
    if (key.find('\n') != std::string::npos) continue;
    EXPECT_EQ(seen.count(key), 1u) << key;
  }
  // The Kubernetes Job for this plan runs one pod per shard, each shard with
  // its own back-off budget.
  ASSERT_EQ(plan.job_file, dir / "plan" / "vantu-shards-job.yaml");
  const std::string job = read_file(plan.job_file);
  // Leading newlines and indentation are part of the match, so each setting must sit at the right
  // depth in the YAML. The back-off value is left open. Kubernetes accepts a per-index back-off
  // limit only with restartPolicy Never, so those two lines belong together.
  for (const char* line : {"\n  completions: 3\n", "\n  parallelism: 3\n", "\n  backoffLimitPerIndex: ",
                           "\n      restartPolicy: Never\n", "readOnlyRootFilesystem: true"})
    EXPECT_NE(job.find(line), std::string::npos) << line;
  EXPECT_EQ(job.find("completions: 16"), std::string::npos);

  // The 64 MiB object fills one shard; the small ones share the other two.
  EXPECT_EQ(plan.shards[0].keys, 1u);
  // 40 small objects plus the key with the line break make 41. That key counts towards a shard's
  // `keys` although it is not in any keys.txt, so a shard's count can be one higher than the lines
  // in its list.
  EXPECT_EQ(plan.shards[1].keys + plan.shards[2].keys, 41u);

  // The key a key-list file cannot carry waits in a failure file for a retry run.
  size_t records_found = 0;
  // The search covers the whole plan because the test does not fix which folder receives the file.
  // The count afterwards requires exactly one, so the key is neither lost nor queued for retry
  // twice.
  for (const auto& e : fs::recursive_directory_iterator(dir / "plan"))
    if (e.path().filename() == "S3_NUV_Migration_Failure_plan.txt") {
      std::vector<std::string> keys;
      records::read_failure_keys(e.path().string(), [&](const std::string& k) { keys.push_back(k); });
      EXPECT_EQ(keys, std::vector<std::string>{"line\nbreak"});
      ++records_found;
    }
  EXPECT_EQ(records_found, 1u);
}

// The mask keeps the set-user, set-group and sticky bits as well as the read, write and execute
// ones, so an exact comparison also fails if one of those is set.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

TEST_F(ShardFolder, ShardFoldersAndConfigurationsAreTheOwnersOnlyAndCanLeaveTheSecretKeysOut) {
  const auto source = fake_source({{"k1", 1}, {"k2", 2}});
  // Under this umask new folders and files are normally readable by everybody, so the modes
  // checked below can only come from the planner itself. The umask belongs to the whole process,
  // which is why the old value is put back right after the two plans.
  const mode_t old_umask = ::umask(0022);
  plan_shards(valid_conf(), 2, dir / "kept", source);
  plan_shards(valid_conf(), 2, dir / "left", source, SecretKeys::LEFT_OUT);
  ::umask(old_umask);
  for (const char* plan : {"kept", "left"})
    for (int i = 0; i < 2; ++i) {
      const fs::path shard = dir / plan / shard_dir_name(i);
      EXPECT_EQ(mode_of(shard), fs::perms::owner_all) << shard;
      EXPECT_EQ(mode_of(shard / "migration.conf"), fs::perms::owner_read | fs::perms::owner_write) << shard;
    }
  const fs::path shard = dir / "left" / shard_dir_name(0);
  auto conf = nlohmann::json::parse(read_file(shard / "migration.conf"));
  // With LEFT_OUT the two secret keys stay in the file as blank fields, while the access keys are
  // kept, so a later step has only the secrets to fill in.
  EXPECT_EQ(conf["srcSecretKey"], "");
  EXPECT_EQ(conf["destSecretKey"], "");
  EXPECT_EQ(conf["srcAccessKey"], "ak");

  // A pod's start: one key from the environment, one from a mounted Secret.
  std::ofstream(dir / "dest-key") << "d-secret\n";
  // The source key is given directly and the destination key through the _FILE form, so one call
  // covers both ways. The file ends in a newline, which must not become part of the key.
  std::map<std::string, std::string> vars = {{"VANTU_SRC_SECRET_KEY", "s-secret"},
                                             {"VANTU_DEST_SECRET_KEY_FILE", (dir / "dest-key").string()}};
  // The lambda reads `vars` by reference, so the changes made to the map further down are seen by
  // the next call, and the real process environment is left alone.
  const Environment env = [&](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
  // The file is opened to everybody first, so the check below shows that writing the keys narrows
  // the mode again and does not merely keep what was there.
  fs::permissions(shard / "migration.conf", fs::perms::all);
  put_secret_keys(shard, secret_keys_from(env));
  conf = nlohmann::json::parse(read_file(shard / "migration.conf"));
  EXPECT_EQ(conf["srcSecretKey"], "s-secret");
  EXPECT_EQ(conf["destSecretKey"], "d-secret");
  EXPECT_EQ(conf["srcMigrationType"], "Files");
  EXPECT_EQ(mode_of(shard / "migration.conf"), fs::perms::owner_read | fs::perms::owner_write);

  vars.erase("VANTU_SRC_SECRET_KEY");
  EXPECT_THROW(secret_keys_from(env), PlanError) << "a missing key is named, not written blank";
  // Naming a file that does not exist is an error too, the same as giving no key in either form.
  vars["VANTU_SRC_SECRET_KEY_FILE"] = (dir / "nowhere").string();
  EXPECT_THROW(secret_keys_from(env), PlanError);
}

// The percent-decoded value of `name` in the query of a request line.
std::string query_value(const std::string& request_line, const std::string& name) {
  const auto query = request_line.find('?');
  const auto at = request_line.find(name + "=", query);
  // Checking after both searches is fine: a search that starts at npos simply finds nothing, so a
  // request line without a query also ends up here and yields a blank value.
  if (query == std::string::npos || at == std::string::npos) return "";
  std::string out;
  // The value ends at the next parameter or at the space before the HTTP version, whichever comes
  // first.
  for (size_t i = at + name.size() + 1; i < request_line.size() && request_line[i] != '&' && request_line[i] != ' ';
       ++i)
    if (request_line[i] == '%' && i + 2 < request_line.size()) {
      // For "%2F" this parses the two digits after the percent sign as hexadecimal 0x2F and
      // appends "/". The index then skips those two digits, and the loop's own step moves past the
      // percent sign. The length check above guarantees that both digits exist.
      out += static_cast<char>(std::stoi(request_line.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += request_line[i];
    }
  return out;
}

// A bucket that answers ListObjects as Amazon S3 does without a delimiter:
// pages of `page_keys` keys, truncated ones without a NextMarker.
class ListingWithoutNextMarker {
 public:
  // The handler captures `this` and reads `keys_`, so the object must stay where it was built; the
  // atomic member already rules out copies and moves. The keys must be sorted, because each page
  // is found by binary search. Only the marker of a request is read: a prefix or a requested page
  // size has no effect here.
  ListingWithoutNextMarker(std::vector<std::string> keys, size_t page_keys)
      : keys_(std::move(keys)), stub_([this, page_keys](const std::string& head) {
          const std::string marker = query_value(head.substr(0, head.find("\r\n")), "marker");
          ++pages;
          std::string xml = "<?xml version=\"1.0\"?><ListBucketResult><Name>src</Name>";
          // The page starts at the first key strictly after the marker, so the marker itself is
          // not repeated and need not be an existing key.
          auto it = std::upper_bound(keys_.begin(), keys_.end(), marker);
          // A remainder that exactly fills the page is not truncated. Seven keys in pages of 2
          // give 2, 2, 2 and 1, with the flag false only on the last page.
          const bool truncated = static_cast<size_t>(keys_.end() - it) > page_keys;
          xml += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
          // The reported size is the length of the key, which lets a test check that sizes stay
          // with their keys. Keys go into the XML unescaped, so they must not contain characters
          // such as & or <.
          for (size_t n = 0; n < page_keys && it != keys_.end(); ++n, ++it)
            xml += "<Contents><Key>" + *it + "</Key><LastModified>2024-05-01T10:20:30.000Z</LastModified><Size>" +
                   std::to_string(it->size()) + "</Size></Contents>";
          return HttpStub::answer(200, "Content-Type: application/xml\r\n", xml + "</ListBucketResult>");
        }) {}

  std::string url() const { return stub_.url(); }
  std::atomic<int> pages{0};

 private:
  std::vector<std::string> keys_;
  // Declared last so that the counter and the keys exist before the handler can be called, and so
  // that the stub is destroyed before them.
  HttpStub stub_;
};

TEST_F(ShardFolder, PlanAndRunPageThroughAListingWithoutNextMarkerAlike) {
  std::vector<std::string> keys;
  for (int i = 0; i < 7; ++i) keys.push_back("k/" + std::to_string(i));
  ListingWithoutNextMarker server(keys, 2);
  const auto conf = valid_conf({{"srcUrl", server.url()}, {"srcMigrationType", "Bucket"}, {"startMarker", ""}});

  const auto plan = plan_shards(conf, 2, dir / "plan", scope_source(conf, dir));
  EXPECT_EQ(plan.keys, keys.size());
  EXPECT_EQ(plan.bytes, 7u * 3u) << "sizes come with the keys";
  std::vector<std::string> planned;
  for (int i = 0; i < 2; ++i)
    for (const auto& k : lines_of(dir / "plan" / shard_dir_name(i) / "keys.txt")) planned.push_back(k);
  // The balancer spreads neighbouring keys over both shards, so the combined lists have to be
  // sorted before they can be compared with the listing.
  std::sort(planned.begin(), planned.end());
  EXPECT_EQ(planned, keys);
  // Seven keys in pages of 2 take four requests. A marker that fails to advance, or an extra
  // request after the last page, would change the count.
  EXPECT_EQ(server.pages.load(), 4);

  // The run lists with the same rule.
  S3_Service run("ak", "sk", "src", server.url());
  run._create_client();
  std::vector<std::string> listed;
  std::optional<std::string> marker = "";
  // The cap ends the loop if the marker stops advancing, so that mistake shows up as a wrong key
  // list below and not as a test that hangs. The server returns 2 keys a page although 1000 are
  // asked for, so four rounds are enough.
  for (int page = 0; page < 10; ++page) {
    const auto answer = run.list_objects(marker, 1000, "");
    ASSERT_TRUE(answer.ok()) << answer.to_string();
    listed.insert(listed.end(), answer.value().keys.begin(), answer.value().keys.end());
    if (!answer.value().is_truncated) break;
    // The server sends no next marker, so this value has to be worked out on the client side.
    // Without it the loop would start again from the beginning.
    marker = answer.value().next_key_marker;
  }
  EXPECT_EQ(listed, keys);
}

// Keys that crowd behind a long shared start, keys that start others,
// multibyte characters (and a start byte that sorts above them all).
std::vector<std::string> awkward_keys() {
  std::vector<std::string> keys = {"a", "a/", "a/b", "z", "\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC/1",
                                   "\xE6\x97\xA5\xE6\x9C\xAC/2", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80/x"};
  for (int i = 0; i < 300; ++i) {
    char key[32];
    // The padded numbers share a long run of zeros and go up in steps of 7, ending at 2093. A
    // split point picked halfway between two names is therefore rarely a real key, which is what
    // the boundary checks in the range test are after.
    std::snprintf(key, sizeof key, "obj/%012d", i * 7);
    keys.push_back(key);
  }
  // std::string compares bytes as unsigned values, so multibyte keys sort after the ASCII ones.
  // The stub's binary search needs this same order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST_F(ShardFolder, RangesListedSideBySideGiveTheSingleListingsKeysInOrder) {
  const auto keys = awkward_keys();
  ListingWithoutNextMarker server(keys, 3);
  S3_Service source("ak", "sk", "src", server.url());
  source._create_client();
  // Lists the ranges one after another and joins the results without sorting, so a gap, an overlap
  // or a wrong order between ranges shows up in the comparison.
  auto list = [&](const std::vector<KeyRange>& ranges) {
    std::vector<std::string> out;
    for (const auto& r : ranges) list_key_range(source, r, [&](const std::string& k, auto) { out.push_back(k); });
    return out;
  };
  EXPECT_EQ(list({{"", "", std::nullopt}}), keys);

  // The second round starts after the fourth key, "obj/000000000000", so the first key expected
  // back is "obj/000000000007". It checks that splitting respects a start point and does not bring
  // back earlier keys.
  for (const size_t from : {size_t{0}, size_t{4}}) {
    const std::string after = from ? keys[from - 1] : "";
    const std::vector<std::string> expected(keys.begin() + static_cast<std::ptrdiff_t>(from), keys.end());
    const auto ranges = split_key_ranges(source, "", after, 16);
    ASSERT_GE(ranges.size(), 4u) << "too few ranges to list side by side";
    EXPECT_EQ(ranges.front().after, after);
    // The last range has no end, so keys that sort after every chosen boundary are still listed.
    EXPECT_FALSE(ranges.back().last);
    for (size_t i = 0; i + 1 < ranges.size(); ++i) {
      ASSERT_TRUE(ranges[i].last);
      // `after` is exclusive and `last` is inclusive, so a boundary key belongs to the earlier
      // range alone. If both were inclusive it would be listed twice; if neither were, it would be
      // lost.
      EXPECT_EQ(ranges[i + 1].after, *ranges[i].last) << "ranges meet at a key";
      EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), *ranges[i].last)) << *ranges[i].last;
    }
    EXPECT_EQ(list(ranges), expected);

    std::vector<std::string> side_by_side;
    // The ranges may finish in any order, but the sink has to receive keys in key order, so this
    // result is compared unsorted. The size check shows that sizes survive the detour through the
    // spool files.
    list_ranges_in_order(source, ranges, 4, dir,
                         [&](const std::string& k, std::optional<int64_t> size) {
                           side_by_side.push_back(k);
                           EXPECT_EQ(size, static_cast<int64_t>(k.size()));
                         });
    EXPECT_EQ(side_by_side, expected);
  }
  // This has to run before the plan below, which creates a folder inside `dir`.
  EXPECT_TRUE(fs::is_empty(dir)) << "the range spools are gone";

  // A plan lists the same way.
  const auto conf = valid_conf({{"srcUrl", server.url()}, {"srcMigrationType", "Bucket"}, {"startMarker", ""}});
  const auto plan = plan_shards(conf, 3, dir / "plan", scope_source(conf, dir, {4, dir / "plan"}));
  std::vector<std::string> planned;
  for (int i = 0; i < 3; ++i)
    for (const auto& k : lines_of(dir / "plan" / shard_dir_name(i) / "keys.txt")) planned.push_back(k);
  std::sort(planned.begin(), planned.end());
  EXPECT_EQ(planned, keys);
}

TEST_F(ShardFolder, PlanRefusesBadInputBeforeWritingAnything) {
  const auto source = fake_source({{"k", 1}});
  struct Case {
    nlohmann::json conf;
    int shards;
    std::string message;
  };
  // 0 and 1001 are the values just outside the permitted range of shards. The last two cases have
  // a valid count but a configuration that cannot be split: no worker processes, or a run that
  // itself retries failures.
  const std::vector<Case> cases = {
      {valid_conf(), 0, "from 1 to 1000"},
      {valid_conf(), 1001, "from 1 to 1000"},
      {valid_conf({{"processNums", 0}}), 2, "must be greater than 0"},
      {valid_conf({{"failRetryMode", "True"}, {"retryFailFiles", {"x_Migration_Failure_1.txt"}}}), 2, "retry run"},
  };
  for (const auto& c : cases) {
    try {
      plan_shards(c.conf, c.shards, dir / "out", source);
      // ADD_FAILURE records the problem and lets the loop go on, so one accepted case does not
      // hide the others. Only PlanError is caught; any other exception type fails the test.
      ADD_FAILURE() << "accepted " << c.conf.dump();
    } catch (const PlanError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  std::ofstream(dir / "occupied");
  EXPECT_THROW(plan_shards(valid_conf(), 2, dir, source), PlanError) << "a folder that holds files";
}

TEST_F(ShardFolder, AFilesModePlanRereadsItsKeyListsRelativeToTheConfiguration) {
  // The list mixes CRLF and LF endings, has a blank line and lacks a final newline, yet must count
  // as three keys. A key list carries no sizes, so all three are reported as unknown.
  std::ofstream(dir / "list.txt") << "k1\r\nk2\n\nk3";
  const auto conf = valid_conf({{"srcMigrationType", "Files"}, {"srcMigrateFiles", {"list.txt"}}});
  const auto plan = plan_shards(conf, 2, dir / "out", scope_source(conf, dir));
  EXPECT_EQ(plan.keys, 3u);
  EXPECT_EQ(plan.sizes_unknown, 3u);
  // The first list can be read and the second cannot, so planning gets under way before it fails.
  // Unlike the refusals tested above, the output folder exists by then, but it must be left empty.
  const auto missing = valid_conf({{"srcMigrationType", "Files"}, {"srcMigrateFiles", {"list.txt", "gone.txt"}}});
  EXPECT_THROW(plan_shards(missing, 2, dir / "out2", scope_source(missing, dir)), PlanError);
  EXPECT_TRUE(fs::is_empty(dir / "out2")) << "a plan that failed half-way leaves no shard to run";
}

TEST_F(ShardFolder, MergeTotalsTheLastRunOfEachShardAndGathersOneRetrySet) {
  // Blank text writes no file at all, because a missing results file is how a shard that has not
  // run is told apart from one that failed. Each manifest plans 5 keys, which gives the 20 in the
  // merged summary.
  auto shard = [&](const std::string& name, const std::string& results, const std::string& failures) {
    const fs::path d = dir / name;
    fs::create_directories(d);
    std::ofstream(d / "migration.conf") << valid_conf().dump();
    std::ofstream(d / "shard.json") << R"({"keys": 5})";
    if (!results.empty()) std::ofstream(d / "migration_results.txt") << results;
    if (!failures.empty()) std::ofstream(d / "S3_NUV_Migration_Failure_20260101_000000_000001.txt") << failures;
    return d;
  };
  const std::string times = " | migration start time: 2026-01-01 00:00:00 | migration end time: 2026-01-01 00:00:09";
  // Two runs of the same shard: the interrupted one first, then the one that completed. Only the
  // last line may count, so this shard adds 5 scanned keys and not 7. Its failure file holds one
  // proper record and one line that is not JSON.
  const auto a = shard("a",
                       "bucket: [dst] migration interrupted" + times +
                           " | scanned nums: 2 | ignored nums: 0 | failed nums: 0 | finished nums: 2 | migration size: 2.0KB\n"
                           "bucket: [dst] migration completed" + times +
                           " | scanned nums: 5 | ignored nums: 2 | failed nums: 1 | finished nums: 2 | migration size: 1.5KB\n",
                       "{\"Key\": \"k\\t1\", \"Errmsg\": \"boom\"}\nnot json\n");
  const auto b = shard("b",
                       "bucket: [dst] migration completed" + times +
                           " | scanned nums: 5 | ignored nums: 0 | failed nums: 0 | finished nums: 5 | migration size: 512.0B\n",
                       "");
  const auto c = shard("c", "bucket: dst | Destination bucket error: 403\n", "");
  const auto d = shard("d", "", "");

  const auto report = merge_shards({a, b, c, d}, dir);
  ASSERT_EQ(report.shards.size(), 4u);
  EXPECT_EQ(report.shards[0].state, ShardOutcome::State::COMPLETED);
  EXPECT_EQ(report.shards[2].state, ShardOutcome::State::FAILED);
  EXPECT_EQ(report.shards[3].state, ShardOutcome::State::NOT_RUN);
  EXPECT_EQ(report.retry_keys, 1u);
  EXPECT_EQ(report.unreadable_records, 1u);
  EXPECT_FALSE(report.all_done());
  // The record is passed on byte for byte, with the tab still escaped. The line that could not be
  // parsed is only counted, not copied into the retry file.
  EXPECT_EQ(read_file(report.retry_file), "{\"Key\": \"k\\t1\", \"Errmsg\": \"boom\"}\n");
  EXPECT_NE(report.retry_file.find("S3_NUV_Migration_Failure_merged_"), std::string::npos);
  EXPECT_FALSE(fs::exists(report.inconsistent_file)) << "nothing to gather, no file";
  const std::string text = merge_report(report);
  // Shard a gives 5 scanned and 1.5KB, shard b 5 scanned and 512.0B, so the totals are 10 and 1536
  // + 512 = 2048 bytes, or 2.0KB. Shard a counts as completed although one of its keys failed.
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "shards: 4 | completed: 2 | planned nums: 20 | scanned nums: 10 | ignored nums: 2 | failed nums: 1 | "
            "finished nums: 7 | migration size: 2.0KB");

  // A folder that does not exist is an error and is not reported as a shard that has not run, so a
  // mistyped path cannot pass for pending work.
  EXPECT_THROW(merge_shards({dir / "nowhere"}, dir), PlanError);
}

TEST_F(ShardFolder, TheRetrySetHoldsEachKeyOnceAndOnlyWhatTheLatestRunDidNotCopy) {
  auto record = [](const std::string& key, const std::string& why) {
    return nlohmann::json({{"Key", key}, {"Errmsg", why}}).dump() + "\n";
  };
  auto shard = [&](const std::string& name, const std::map<std::string, std::string>& files, const std::string& results) {
    const fs::path d = dir / name;
    fs::create_directories(d);
    std::ofstream(d / "migration.conf") << valid_conf().dump();
    for (const auto& [file, text] : files) std::ofstream(d / file) << text;
    if (!results.empty()) std::ofstream(d / "migration_results.txt") << results;
    return d;
  };
  // The start time matches the stamp 20260101_001000 in the second failure file's name. That is
  // how older failure files are told from those of the completed run: k1 appears only in the older
  // file, so it counts as copied since.
  const std::string completed_at_0010 =
      "bucket: [dst] migration completed | migration start time: 2026-01-01 00:10:00 | migration end time: "
      "2026-01-01 00:20:00 | scanned nums: 9 | ignored nums: 3 | failed nums: 2 | finished nums: 4 | migration size: "
      "1.0KB\n";
  // Run 1 was killed after failing k1 and k2 (k2 twice); the restart at
  // 00:10 copied k1 and failed k2 and k3 again.
  const auto restarted =
      shard("restarted",
            {{"S3_NUV_Migration_Failure_20260101_000000_000001.txt",
              record("k1", "run 1") + record("k2", "run 1") + record("k2", "run 1 again")},
             {"S3_NUV_Migration_Failure_20260101_001000_000002.txt", record("k3", "run 2") + record("k2", "run 2")},
             {"S3_NUV_Migration_Failure_plan.txt", record("line\nbreak", "plan")}},
            "bucket: [dst] migration interrupted | migration start time: 2026-01-01 00:00:00 | migration end time: "
            "2026-01-01 00:05:00 | scanned nums: 1 | ignored nums: 0 | failed nums: 1 | finished nums: 0 | "
            "migration size: 0.0B\n" +
                completed_at_0010);
  // Every run of this one was killed: nothing says which keys a later run copied.
  const auto killed = shard("killed",
                            {{"S3_NUV_Migration_Failure_20260101_000000_000001.txt", record("m1", "a") + record("m2", "a")},
                             {"S3_NUV_Migration_Failure_20260101_001000_000002.txt", record("m1", "b")}},
                            "");

  const auto report = merge_shards({restarted, killed}, dir);
  // The map keeps one reason per key while the vector keeps every line, so different sizes reveal
  // a repeated key. For a key in several files the latest reason must win: k2 ends with "run 2"
  // and m1 with "b".
  std::map<std::string, std::string> retry;
  std::vector<std::string> order;
  std::ifstream in(report.retry_file, std::ios::binary);
  records::for_each_line(in, [&](const std::string& l) {
    const auto r = nlohmann::json::parse(l);
    order.push_back(r["Key"]);
    retry[r["Key"]] = r["Errmsg"];
  });
  EXPECT_EQ(order.size(), retry.size()) << "a key twice in the retry set";
  EXPECT_EQ(retry, (std::map<std::string, std::string>{
                       {"k2", "run 2"}, {"k3", "run 2"}, {"line\nbreak", "plan"}, {"m1", "b"}, {"m2", "a"}}));
  EXPECT_EQ(report.retry_keys, 5u);
}

// A restart resumes down the key list: the failures its killed run left
// above that point stay in the retry set, those below it are the restart's.
TEST_F(ShardFolder, TheRetrySetKeepsTheFailuresARestartResumedPast) {
  const fs::path d = dir / "resumed";
  fs::create_directories(d);
  std::ofstream(d / "migration.conf") << valid_conf().dump();
  // The list's order matters here: the merge needs each failed key's position to decide which run
  // had the last word on it.
  std::ofstream(d / "keys.txt") << "k1\nk2\nk3\nk4\nk5\nk6\n";
  auto record = [](const std::string& key) { return nlohmann::json({{"Key", key}, {"Errmsg", "e"}}).dump() + "\n"; };
  // Run 1, killed, was durably done with k1..k3 and failed k1 and k5; the
  // restart scanned k4..k6, copied k5 and failed k6.
  std::ofstream(d / "S3_NUV_Migration_Failure_20260101_000000_000001.txt") << record("k1") + record("k5");
  std::ofstream(d / "S3_NUV_Migration_Failure_20260101_001000_000002.txt") << record("k6");
  // The list has 6 keys and the completed run scanned 3, so it resumed past the first 3. k1 is
  // among those and stays in the retry set. k5 is in the part the restart covered and has no new
  // record, so it is dropped.
  std::ofstream(d / "migration_results.txt")
      << "bucket: [dst] migration completed | migration start time: 2026-01-01 00:10:00 | migration end time: "
         "2026-01-01 00:20:00 | scanned nums: 3 | ignored nums: 0 | failed nums: 1 | finished nums: 2 | "
         "migration size: 1.0KB\n";

  const auto report = merge_shards({d}, dir);
  std::set<std::string> retry;
  std::ifstream in(report.retry_file, std::ios::binary);
  records::for_each_line(in, [&](const std::string& l) { retry.insert(nlohmann::json::parse(l)["Key"]); });
  EXPECT_EQ(retry, (std::set<std::string>{"k1", "k6"}));
  EXPECT_EQ(report.shards[0].resumed_past, 3u);
  EXPECT_NE(merge_report(report).find("| resumed past nums: 3\n"), std::string::npos) << merge_report(report);
}

TEST_F(ShardFolder, AnEmptyBucketOrAShardWithoutKeysIsDoneNotFailed) {
  auto shard = [&](const std::string& name, const std::string& manifest, const std::string& results) {
    const fs::path d = dir / name;
    fs::create_directories(d);
    std::ofstream(d / "migration.conf") << valid_conf().dump();
    std::ofstream(d / "shard.json") << manifest;
    if (!results.empty()) std::ofstream(d / "migration_results.txt") << results;
    return d;
  };
  // The run found nothing in the bucket although 4 keys were planned. That ends the shard's work
  // just as a completed run would, so it is EMPTY and not FAILED.
  const auto empty_bucket = shard("a", R"({"keys": 4})", "bucket: dst | Source bucket is empty\n");
  const auto no_keys = shard("b", R"({"keys": 1})", "");
  std::ofstream(no_keys / "keys.txt");  // its one key holds a line break: it waits in the retry set
  const auto report = merge_shards({empty_bucket, no_keys}, dir);
  EXPECT_EQ(report.shards[0].state, ShardOutcome::State::EMPTY);
  EXPECT_EQ(report.shards[1].state, ShardOutcome::State::EMPTY);
  EXPECT_TRUE(report.all_done());
  const std::string text = merge_report(report);
  // Searching backwards from position 0 can only match at the very start, so this tests how the
  // text begins. Both empty shards count as completed.
  EXPECT_EQ(text.rfind("shards: 2 | completed: 2 |", 0), 0u) << text;
  EXPECT_NE(text.find("completed (nothing to copy) | bucket: dst | Source bucket is empty"), std::string::npos) << text;

  // A shard with keys that has not run, and a run that failed, still leave work.
  const auto not_run = shard("c", R"({"keys": 3})", "");
  const auto failed = shard("d", R"({"keys": 3})", "bucket: dst | Destination bucket error: 403\n");
  // These two have the same outcome as far as copying goes, but there are still planned keys to
  // deal with, so neither may be taken for an empty shard.
  const auto left = merge_shards({not_run, failed}, dir);
  EXPECT_EQ(left.shards[0].state, ShardOutcome::State::NOT_RUN);
  EXPECT_EQ(left.shards[1].state, ShardOutcome::State::FAILED);
  EXPECT_FALSE(left.all_done());
}

TEST(SizeText, ReadsBackWhatFormatSizeWrites) {
  // 1024.0 of a unit has to be readable, because the formatter can write it in place of 1.0 of the
  // next one. 1.5GB uses binary units: 1.5 * 1024 * 1024 * 1024 = 1610612736.
  EXPECT_EQ(parse_size_text("1024.0B"), 1024.0);
  EXPECT_EQ(parse_size_text("1.5GB"), 1610612736.0);
  EXPECT_EQ(parse_size_text("0.0B"), 0.0);
  // An unknown unit or a missing number gives no value at all. Returning 0 would look the same as
  // a real "0.0B" and quietly lower a total.
  EXPECT_EQ(parse_size_text("1.5XB"), std::nullopt);
  EXPECT_EQ(parse_size_text("GB"), std::nullopt);
}

TEST(VantuShardCommand, RefusesWrongCommandLinesWithUsageAndBadInputWithAReason) {
  const fs::path dir = make_temp_dir();
  // Errors are redirected into the same pipe so that the usage text and the reasons can be checked
  // whichever stream they go to. The arguments pass through the shell unquoted, so paths must not
  // contain spaces.
  auto run = [&](const std::string& args) {
    const std::string cmd = std::string(VANTU_SHARD_BINARY) + " " + args + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    // The output is read to its end before the pipe is closed, so a long message cannot leave the
    // command blocked on a full pipe or cut off in the middle.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = ::pclose(pipe);
    return std::make_pair(WEXITSTATUS(status), out);
  };
  // Exit status 2 with the usage text is for a command line of the wrong shape. "plan" needs a
  // configuration, a shard count and an output folder; in the fourth case the option takes the 2
  // as its value, which leaves only two of them.
  for (const std::string args : {"", "plan a b", "plan --x a b c", "plan --listing-threads 2 a b", "merge", "keys",
                                 "split x"}) {
    const auto [status, out] = run(args);
    EXPECT_EQ(status, 2) << args;
    EXPECT_NE(out.find("usage: vantu-shard plan"), std::string::npos) << args;
  }
  std::ofstream(dir / "migration.conf") << valid_conf().dump();
  // From here the command line has the right shape but a value in it is bad, so the status is 1
  // and the message gives the reason.
  const auto [status, out] = run("plan " + (dir / "migration.conf").string() + " four " + (dir / "o").string());
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("the number of shards must be an integer, not 'four'"), std::string::npos) << out;
  const auto threads = run("plan --listing-threads 0 " + (dir / "migration.conf").string() + " 2 " + (dir / "o").string());
  EXPECT_EQ(threads.first, 1);
  EXPECT_NE(threads.second.find("listing threads must be from 1 to 64"), std::string::npos) << threads.second;
  const auto missing = run("plan " + (dir / "none.conf").string() + " 2 " + (dir / "o").string());
  EXPECT_EQ(missing.first, 1);
  EXPECT_NE(missing.second.find("cannot read"), std::string::npos) << missing.second;
  // The folder holds only a configuration and no results, so the merge itself works but reports
  // status 3, distinct from a bad command line or unusable input.
  EXPECT_EQ(run("merge " + dir.string()).first, 3) << "a shard that has not run leaves work";
  // This test does not use the fixture, so it has to remove its folder itself. The checks above do
  // not stop the test when they fail, so this line is still reached.
  fs::remove_all(dir);
}

}  // namespace
