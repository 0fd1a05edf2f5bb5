// The parts of vantu-verify that need no server: the verdict on what two
// listings say, the walk of two listings in key order, the listing stream
// between a lister thread and its reader, the files a verification leaves,
// and its command line.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "migration/failure_records.h"
#include "shard/plan_error.h"
#include "support/run_binary.h"
#include "support/wait_until.h"
#include "verify/content_proof.h"
#include "verify/key_join.h"
#include "verify/listing_stream.h"
#include "verify/split_lister.h"
#include "verify/verify_options.h"
#include "verify/verify_report.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* MD5_A = "0cc175b9c0f1b6a831c399e269772661";
constexpr const char* MD5_B = "92eb5ffee6ae2fec3ad71c777531578f";
// The "-3" and "-2" endings set these two tags apart from the plain MD5s above: the cases below
// expect such a tag to match only itself or a stored copy of the source's tag.
constexpr const char* PARTS_A = "c1d9f50f86825a1a2302ec2449c17196-3";
constexpr const char* PARTS_B = "7d0e3c6f8b2a4e1f9a0b1c2d3e4f5a6b-2";

// Without the third argument the claim says that no checksum is stored with the object, which is a
// different case from a stored one that disagrees.
ContentClaim claim(int64_t size, const std::string& etag, std::optional<std::string> checksum = std::nullopt) {
  return ContentClaim{size, etag, std::move(checksum)};
}

TEST(ContentProof, ClassifiesWhatTheListingsAndTheStoredChecksumProve) {
  struct Case {
    const char* name;
    ContentClaim source, destination;
    Verdict verdict;
  };
  // Size is decisive first: 5 against 4 bytes is DIFFERENT even under the same tag. For a copy in
  // parts, the third argument of the destination is the source tag stored with it, and that is
  // what must equal the source's tag: MD5_A there gives IDENTICAL, MD5_B gives DIFFERENT, and
  // nothing there gives NOT_PROVEN.
  const Case cases[] = {
      {"same MD5", claim(5, MD5_A), claim(5, MD5_A), Verdict::IDENTICAL},
      {"MD5 in other case", claim(5, MD5_A), claim(5, "0CC175B9C0F1B6A831C399E269772661"), Verdict::IDENTICAL},
      {"same size, other MD5", claim(5, MD5_A), claim(5, MD5_B), Verdict::DIFFERENT},
      {"other size, same tag", claim(5, MD5_A), claim(4, MD5_A), Verdict::DIFFERENT},
      {"copy in parts with the source's tag stored", claim(5, MD5_A), claim(5, PARTS_A, MD5_A), Verdict::IDENTICAL},
      {"copy in parts of a source in parts", claim(5, PARTS_B), claim(5, PARTS_A, PARTS_B), Verdict::IDENTICAL},
      {"copy in parts of another source version", claim(5, MD5_A), claim(5, PARTS_A, MD5_B), Verdict::DIFFERENT},
      {"parts on both sides, nothing stored", claim(5, PARTS_B), claim(5, PARTS_A), Verdict::NOT_PROVEN},
      {"same parts tag", claim(5, PARTS_A), claim(5, PARTS_A), Verdict::IDENTICAL},
      {"MD5 against parts, nothing stored", claim(5, MD5_A), claim(5, PARTS_A), Verdict::NOT_PROVEN},
      {"no tags at all", claim(5, ""), claim(5, ""), Verdict::NOT_PROVEN},
  };
  for (const auto& c : cases) {
    const Finding f = compare_content(c.source, c.destination);
    EXPECT_EQ(f.verdict, c.verdict) << c.name << ": " << f.reason;
    // The reason is empty exactly when the verdict is IDENTICAL, so every other finding can
    // explain itself in a report.
    EXPECT_EQ(f.reason.empty(), c.verdict == Verdict::IDENTICAL) << c.name;
  }
  EXPECT_TRUE(wants_checksum(claim(5, MD5_A), claim(5, PARTS_A))) << "a copy in parts proves itself by its stored checksum";
  EXPECT_FALSE(wants_checksum(claim(5, MD5_A), claim(5, MD5_B))) << "two MD5s settle it alone";
  EXPECT_FALSE(wants_checksum(claim(5, MD5_A), claim(6, PARTS_A))) << "sizes settle it alone";
}

ListedObject listed(const std::string& key) {
  ListedObject object;
  object.key = key;
  return object;
}

// The position sits behind a shared pointer because the lambda's call operator is const and could
// not advance a plain captured counter; copies of the callable therefore share one position. At
// the end, or with no keys at all, each further call gives nullopt again.
NextObject from(std::vector<std::string> keys) {
  auto at = std::make_shared<size_t>(0);
  return [keys = std::move(keys), at]() -> std::optional<ListedObject> {
    if (*at == keys.size()) return std::nullopt;
    return listed(keys[(*at)++]);
  };
}

TEST(KeyJoin, PairsKeysInCodePointOrderAndRefusesAListingOutOfOrder) {
  std::vector<std::string> walk;
  // "Z" < "a" < "é" (U+00E9, bytes C3 A9) < "😀" (U+1F600) by code point.
  join_by_key(from({"Z", "a", "b", "\xc3\xa9", "\xf0\x9f\x98\x80"}), from({"a", "c", "\xc3\xa9", "\xf0\x9f\x98\x80"}),
              [&](const ListedObject* s, const ListedObject* d) {
                // The side that lacks the key arrives as a null pointer, so the key has to be
                // taken from whichever side is set.
                walk.push_back((s && d ? "both " : s ? "source " : "destination ") + (s ? s->key : d->key));
              });
  // Traced: "Z" sorts before "a" and is source only, "a" pairs, "b" comes before "c" and is source
  // only, "c" comes before the next source key and is destination only, then the last two pair.
  EXPECT_EQ(walk, (std::vector<std::string>{"source Z", "both a", "source b", "destination c", "both \xc3\xa9",
                                            "both \xf0\x9f\x98\x80"}));

  const auto ignore = [](const ListedObject*, const ListedObject*) {};
  // The order must rise strictly on either side: here "b" follows "c" in the source, and below the
  // destination repeats "b". A walk that went on would pair keys wrongly.
  EXPECT_THROW(join_by_key(from({"a", "c", "b"}), from({}), ignore), PlanError);
  EXPECT_THROW(join_by_key(from({"a"}), from({"b", "b"}), ignore), PlanError) << "a key twice";
}

// Lists "k0000000".."k<count>" and then fails when `fail` is set.
class CountingLister : public RangeLister {
 public:
  CountingLister(int count, bool fail) : count_(count), fail_(fail) {}
  void list(const KeySpan& range, const ListedSink& sink) override {
    for (int i = 0; i < count_; ++i) {
      char key[16];
      // Padding to seven digits makes text order equal number order, which the comparisons with
      // the range bounds rely on. Counting starts at 0, so a count of 5000 ends at k0004999.
      std::snprintf(key, sizeof key, "k%07d", i);
      // The start bound is exclusive and the last key inclusive: after k0000099 the first key
      // handed on is k0000100, while a last key of k0020000 is itself handed on.
      if (range.start_after && key <= *range.start_after) continue;
      if (range.last_key && key > *range.last_key) break;
      // Counted before the sink is called, so a key the sink refuses or is still holding up is
      // included.
      ++produced;
      if (!sink(listed(key))) return;
    }
    // Reached also when the range ended at its last key, so a failing lister fails for every span;
    // only a sink that returns false avoids the throw.
    if (fail_) throw PlanError("page failed");
  }
  // Atomic because the test thread reads it while the lister may still be running on another
  // thread. It adds up over all calls of list.
  std::atomic<int> produced{0};

 private:
  int count_;
  bool fail_;
};

TEST(ListingStream, HandsOnEveryKeyOfItsRangeThenTheListingsFailure) {
  auto lister = std::make_shared<CountingLister>(25000, true);
  ListingStream stream(lister, KeySpan{"k0000099", "k0020000"});
  int read = 0;
  std::string last;
  // The failure must come out of next() only once the keys listed before it have been read:
  // k0000100 to k0020000 inclusive is 20000 - 100 + 1 = 19901 keys.
  EXPECT_THROW(
      {
        while (auto object = stream.next()) {
          if (read == 0) {
            EXPECT_EQ(object->key, "k0000100");
          }
          last = object->key;
          ++read;
        }
      },
      PlanError);
  EXPECT_EQ(read, 19901);
  EXPECT_EQ(last, "k0020000");
}

TEST(ListingStream, HoldsOnlyAFewPagesAheadOfItsReaderAndStopsWhenDropped) {
  // Held by the test as well as by the stream, so the counter can still be read after the stream
  // is destroyed.
  auto lister = std::make_shared<CountingLister>(1000000, false);
  {
    ListingStream stream(lister, KeySpan{});
    ASSERT_TRUE(stream.next());
    // The lister runs ahead until the queue is full, then waits for the reader.
    wait_until([&] { return lister->produced >= 5000; }, std::chrono::seconds(2), std::chrono::milliseconds(2));
  }
  // Read after the scope has ended the stream. A lister that ignored the full queue or the drop
  // could run on towards 1000000.
  EXPECT_LE(lister->produced.load(), 7000) << "a stream must not list far ahead of what is read";
}

// Accepts every key, so the listing ends only at its span's end or by an exception, which passes
// through to the caller.
std::vector<std::string> keys_listed(RangeLister& lister, const KeySpan& span) {
  std::vector<std::string> keys;
  lister.list(span, [&](const ListedObject& object) {
    keys.push_back(object.key);
    return true;
  });
  return keys;
}

TEST(SplitLister, PiecesListedSideBySideGiveTheWholeListingInOrder) {
  const fs::path dir = make_temp_dir();
  auto whole = std::make_shared<CountingLister>(5000, false);
  // Bounds before, inside and after the spans, one at the span's own start.
  const std::vector<std::string> bounds = {"a",        "k0000099", "k0000100", "k0001000", "k0001001",
                                           "k0002500", "k0004998", "k0004999", "z"};
  SplitLister split(whole, bounds, 3, dir, ".test-range-");
  for (const KeySpan& span : {KeySpan{}, KeySpan{"k0000099", std::nullopt}, KeySpan{"k0000100", "k0004998"},
                              KeySpan{std::nullopt, "k0000099"}, KeySpan{"k0002500", "k0002501"}}) {
    SCOPED_TRACE(span.start_after.value_or("-") + " .. " + span.last_key.value_or("-"));
    const auto pieces = SplitLister::pieces(span, bounds);
    EXPECT_EQ(pieces.front().start_after, span.start_after);
    EXPECT_EQ(pieces.back().last_key, span.last_key);
    // Since a start is exclusive and a last key inclusive, equal neighbouring bounds mean no key
    // is lost between two pieces or listed twice.
    for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i].last_key, pieces[i + 1].start_after);
    // The undivided lister serves as the reference, order included. The narrowest span, after
    // k0002500 up to k0002501, holds a single key.
    EXPECT_EQ(keys_listed(split, span), keys_listed(*whole, span));
  }

  // A reader that stops early stops the pieces; a failed piece fails the
  // listing after the keys before it.
  int read = 0;
  // The sink returns false on its 1500th call, so a count of exactly 1500 shows that it is not
  // called again after refusing.
  split.list({}, [&](const ListedObject&) { return ++read < 1500; });
  EXPECT_EQ(read, 1500);
  SplitLister failing(std::make_shared<CountingLister>(5000, true), bounds, 3, dir, ".test-range-");
  EXPECT_THROW(keys_listed(failing, {}), PlanError);
  // Both split listers are still alive here, so the spools must go when a listing ends, stops
  // early or throws, not when the lister is destroyed.
  EXPECT_TRUE(fs::is_empty(dir)) << "the piece spools are gone";
  fs::remove_all(dir);
}

class VerifyFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir = make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(VerifyFiles, ReportNamesEveryKeyNotIdenticalTheRetrySetWhatIsLeftAndTheKeyListWhatToCopyAgain) {
  VerifyReport report(dir, "S3");
  report.record({"same", Verdict::IDENTICAL, "", 10, 10});
  // The two numbers are the source and the destination size; -1 stands for a side without a known
  // size, here the missing destination object.
  report.record({"gone\ttab", Verdict::MISSING, "not at the destination", 7, -1});
  report.record({"changed", Verdict::DIFFERENT, "size differs", 5, 4});
  report.record({"parts", Verdict::NOT_PROVEN, "prove nothing", 3, 3});
  report.record({"stray", Verdict::EXTRA, "only at the destination", -1, 9});
  report.record({"refused", Verdict::UNCHECKED, "cannot read the destination object: 403", 2, -1});
  report.record({"line\nbreak", Verdict::MISSING, "not at the destination", 1, -1});
  report.close();
  EXPECT_FALSE(report.all_arrived());
  EXPECT_TRUE(report.work_left());
  // The refused key alone makes this false, while the missing and different keys are what leave
  // work to do.
  EXPECT_FALSE(report.all_checked());

  const auto summary = report.summary();
  EXPECT_EQ(summary["classes"]["identical"]["bytes"], 10);
  EXPECT_EQ(summary["classes"]["missing"]["keys"], 2);
  EXPECT_EQ(summary["classes"]["extra"]["bytes"], 9) << "extra keys weigh their destination size";
  EXPECT_EQ(nlohmann::json::parse(read_file(report.summary_file())), summary);

  // One JSON object a line, in the order recorded. The identical key gets no line, so seven
  // records give six, and the key with a line break stays on one line because JSON escapes it.
  std::vector<std::string> classes;
  std::ifstream lines(summary["report"].get<std::string>());
  for (std::string line; std::getline(lines, line);) classes.push_back(nlohmann::json::parse(line)["class"]);
  EXPECT_EQ(classes,
            (std::vector<std::string>{"missing", "different", "not_proven", "extra", "unchecked", "missing"}));
  EXPECT_EQ(summary["classes"]["unchecked"]["keys"], 1);

  // The retry set is what a retry run accepts and reads back.
  const nlohmann::json retry_conf{{"retryFailFiles", {summary["retry_set"]}}};
  // Holds either the accepted files or an error text. The message on the next check fetches the
  // text only when that check fails, as fetching it otherwise would throw.
  const auto accepted = records::accept_retry_files(retry_conf);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(accepted)) << std::get<std::string>(accepted);
  std::vector<std::string> keys;
  ASSERT_TRUE(records::read_failure_keys(summary["retry_set"], [&](const std::string& k) { keys.push_back(k); }));
  // Missing, different and unchecked keys are retried; not proven and extra ones are not. The key
  // with a line break must come back whole.
  EXPECT_EQ(keys, (std::vector<std::string>{"gone\ttab", "changed", "refused", "line\nbreak"}));

  // The key list holds one key a line: what a copy can repair, and no key
  // that a line break would cut in two.
  ASSERT_TRUE(summary["key_list"].is_string());
  EXPECT_EQ(read_file(summary["key_list"].get<std::string>()), "gone\ttab\nchanged\n");
  // Counts only the key dropped for its line break; the unchecked key is absent from the list too
  // but is not counted here.
  EXPECT_EQ(summary["left_out_of_key_list"], 1);
  const std::string text = report.console_summary();
  EXPECT_NE(text.find("unchecked: 1 keys"), std::string::npos) << text;
  EXPECT_NE(text.find("objects are missing or different at the destination"), std::string::npos) << text;
}

TEST_F(VerifyFiles, UncheckedKeysAloneNeverReadAsArrived) {
  VerifyReport report(dir, "S3");
  report.record({"same", Verdict::IDENTICAL, "", 1, 1});
  report.record({"refused", Verdict::UNCHECKED, "cannot read the source object: 403", -1, -1});
  report.close();
  // An unchecked key is neither work for a copy nor proof of arrival, so both answers are false at
  // once.
  EXPECT_FALSE(report.work_left());
  EXPECT_FALSE(report.all_arrived());
  EXPECT_FALSE(report.summary()["all_arrived"].get<bool>());
  EXPECT_TRUE(report.summary()["key_list"].is_null()) << "nothing to copy again";
  const std::string text = report.console_summary();
  EXPECT_EQ(text.find("every object in scope is at the destination"), std::string::npos) << text;
  EXPECT_NE(text.find("1 keys could not be checked"), std::string::npos) << text;
}

TEST_F(VerifyFiles, ACleanVerificationWritesNoRetrySet) {
  VerifyReport report(dir, "S3");
  report.record({"same", Verdict::IDENTICAL, "", 1, 1});
  report.record({"parts", Verdict::NOT_PROVEN, "prove nothing", 3, 3});
  report.close();
  // A key that is present but not proven does not stand against arrival, unlike an unchecked one.
  EXPECT_TRUE(report.all_arrived());
  EXPECT_TRUE(report.summary()["retry_set"].is_null());
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find("Migration_Failure"), std::string::npos) << e.path();
}

TEST_F(VerifyFiles, CommandLineTakesAFolderForItsConfigurationAndAnOptionalDeepFraction) {
  const auto parsed = parse_verify_options({"--deep", "0.25", "--properties", dir.string()});
  // The argument is an existing folder, so the file name is appended; "conf.json" further down is
  // kept as given.
  EXPECT_EQ(parsed.conf_path, dir / "migration.conf");
  EXPECT_EQ(parsed.sample_fraction, 0.25);
  // A fraction asks for a sample and leaves the full deep check off. Where the word after --deep
  // is no number, as with "conf.json", it is taken as the configuration and the full check is on.
  EXPECT_FALSE(parsed.deep);
  EXPECT_TRUE(parsed.properties);
  const auto plain_deep = parse_verify_options({"--deep", "conf.json"});
  EXPECT_TRUE(plain_deep.deep);
  EXPECT_EQ(plain_deep.conf_path, "conf.json");
  EXPECT_EQ(plain_deep.listing_threads, DEFAULT_LISTING_THREADS);
  EXPECT_EQ(parse_verify_options({"--listing-threads", "3", "c"}).listing_threads, 3);
  // Refused are no configuration or two, a fraction of 0 or above 1, an unknown option, an option
  // without its value, and thread counts of 0, 65 or with trailing characters.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {}, {"a", "b"}, {"--deep", "1.5", "c"}, {"--deep", "0", "c"}, {"--fast", "c"}, {"c", "--output"},
           {"--listing-threads", "0", "c"}, {"--listing-threads", "65", "c"}, {"--listing-threads", "2x", "c"},
           {"c", "--listing-threads"}})
    EXPECT_THROW(parse_verify_options(bad), PlanError) << ::testing::PrintToString(bad);
}

}  // namespace
