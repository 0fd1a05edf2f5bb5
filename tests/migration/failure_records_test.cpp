/*
 * Exercises the files that keep the keys of objects whose migration failed, from writing a record
 * to handing its key to a retry run. Records go out as one JSON object per line in pure ASCII, are
 * appended in batches, and are read back line by line through a callback that receives each usable
 * key. The tests tie both directions together: a key made of arbitrary bytes must return
 * unchanged, and a batch that could not be written whole must leave the file as it was. Tests that
 * touch the disk work in their own temporary directory, while the time zone and file size tests
 * change process-wide state and put it back.
 */
#include "migration/failure_records.h"
#include "migration/record_key_reader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Owns a fresh directory for one test and removes it with all its content at scope end, also when
// an ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vantu_records_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Reads in binary mode so that line ends are compared as they stand. A file that cannot be opened
// gives an empty text, not an error.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RecordFileNames, SuffixIsLocalTimeWithMicroseconds) {
  // A zone eight hours east of UTC that needs no zone database, so a suffix
  // taken in UTC would show.
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv runs, because changing the variable may invalidate the pointer getenv
  // returned.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  // Builds the expected local time without using TZ: it adds the eight hours by hand and formats
  // the result as UTC. In POSIX notation the minus in CST-8 means east of UTC, hence the addition.
  const auto shifted = [](time_t t) {
    t += 8 * 3600;
    tm utc{};
    ::gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &utc);
    return std::string(buf);
  };
  // The clock the suffix reads: time() reads a coarser one that can still
  // show the previous second.
  const auto now = [] {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<time_t>(tv.tv_sec);
  };
  const std::string before = shifted(now());
  const std::string suffix = records::file_suffix_now();
  const std::string after = shifted(now());
  // An unset TZ and an empty one mean different things to tzset, so a variable that was absent is
  // removed again and not set to an empty text.
  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();

  ASSERT_TRUE(std::regex_match(suffix, std::regex(R"(\d{8}_\d{6}_\d{6})"))) << suffix;
  // Eight digits, an underscore and six digits make 15 characters; the microseconds are left off
  // because the bracketing times have none.
  const std::string seconds = suffix.substr(0, 15);
  // The fields have fixed width and run from year to second, so text order is time order. Two
  // bounds are needed because the second may turn between the calls.
  EXPECT_LE(before, seconds);
  EXPECT_LE(seconds, after);
  EXPECT_EQ(records::migration_failure_file("JRS", suffix), "JRS_NUV_Migration_Failure_" + suffix + ".txt");
}

TEST(RecordLine, PureAsciiEscapingThatReadsBack) {
  struct Case {
    std::string key;
    std::string escaped;  // the key as it stands in the line
    std::string read_back;
  };
  // A byte that is no UTF-8 is written as 0xDC00 plus its value: 0xff becomes udcff and 0xc3
  // becomes udcc3. Valid text beyond the 16-bit range takes a proper surrogate pair instead, and a
  // genuine U+FFFD stays itself, so the reader can tell the three apart.
  const std::vector<Case> cases = {
      {"logs/", R"("logs/")", "logs/"},
      {"say \"hi\"", R"("say \"hi\"")", "say \"hi\""},
      {"a\\b", R"("a\\b")", "a\\b"},
      {"a\tb\nc\rd\be\ff", R"("a\tb\nc\rd\be\ff")", "a\tb\nc\rd\be\ff"},
      {std::string("x\x01y\x1f\x7f", 5), R"("x\u0001y\u001f\u007f")", std::string("x\x01y\x1f\x7f", 5)},
      {"\u00e9a", R"("\u00e9a")", "\u00e9a"},
      {"\u4e2d\uFFFD", R"("\u4e2d\ufffd")", "\u4e2d\uFFFD"},
      {"\U0001F600!", R"("\ud83d\ude00!")", "\U0001F600!"},
      {"~ ok", R"("~ ok")", "~ ok"},
      // Bytes that are no UTF-8 (a stray byte, a cut sequence, an encoded
      // surrogate, an overlong form) stand as lone surrogate escapes and come
      // back as the same bytes, so a retry run asks for the same key.
      {"a\xff", R"("a\udcff")", "a\xff"},
      {"\xc3", R"("\udcc3")", "\xc3"},
      {"\xed\xa0\x80", R"("\udced\udca0\udc80")", "\xed\xa0\x80"},
      {"\xc0\xaf", R"("\udcc0\udcaf")", "\xc0\xaf"},
      {"\xe4\xb8\xad\xff/x", R"("\u4e2d\udcff/x")", "\xe4\xb8\xad\xff/x"},
  };
  for (const auto& c : cases) {
    const std::string line = records::record_line({c.key, "E\u00e9\"/"});
    EXPECT_EQ(line, "{\"Key\": " + c.escaped + R"(, "Errmsg": "E\u00e9\"/"})" + "\n") << c.escaped;
    // Without the cast, a signed char would make bytes from 0x80 up negative, and they would pass
    // the comparison.
    for (char ch : line) EXPECT_TRUE(static_cast<unsigned char>(ch) < 0x80) << c.escaped;
    EXPECT_EQ(records::record_key(line), c.read_back) << c.escaped;
  }
}

TEST(RecordLine, KeyReaderTakesAnyJsonObject) {
  struct Case {
    std::string line;
    std::optional<std::string> key;
  };
  // A line that is an object but has no text under Key yields nullopt, which is not an error. When
  // Key occurs twice the last one counts, and raw bytes that are no UTF-8 pass through unchanged.
  const std::vector<Case> cases = {
      {R"({"Errmsg": "x", "Key": "a b"})", "a b"},
      {R"(  {"Key":"k","Key":"last"}  )", "last"},
      {R"({"Key": 7, "Errmsg": {"n": [1, -2.5e3, true, null]}})", std::nullopt},
      {R"({"Errmsg": "no key"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"Key": "\ud83d\ude00\/\u0041"})", "\U0001F600/A"},
      {R"({"Key": "\ud800x"})", "\uFFFDx"},  // a lone high surrogate is no byte of a key
      {"{\"Key\": \"raw \xff bytes\"}", "raw \xff bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(records::record_key(c.line), c.key) << c.line;
  // These must throw. The last one is well-formed but nests 5000 arrays, so depth alone has to end
  // in an exception too.
  const std::vector<std::string> bad = {
      "", "[1]", "\"Key\"", R"({"Key": "a")", R"({"Key": "a"} x)", R"({"Key" "a"})", R"({"Key": "\q"})",
      "{\"Key\": \"a\nb\"}", R"({"Key": "\u12"})", R"({"a":)" + std::string(5000, '[') + std::string(5000, ']') + "}"};
  for (const auto& line : bad) EXPECT_THROW(records::record_key(line), std::runtime_error) << line.substr(0, 40);
}

TEST(RecordFile, AppendsBatchesInOrder) {
  TempDir dir;
  const std::string path = dir.file("S3_NUV_Migration_Failure_x.txt");
  records::append_records(path, {});
  EXPECT_FALSE(fs::exists(path)) << "nothing to record, no file";
  records::append_records(path, {{"logs/", "Source list objs error"}, {"b", "2"}});
  records::append_records(path, {{"c\n", "3"}});
  EXPECT_EQ(read_all(path),
            "{\"Key\": \"logs/\", \"Errmsg\": \"Source list objs error\"}\n"
            "{\"Key\": \"b\", \"Errmsg\": \"2\"}\n"
            "{\"Key\": \"c\\n\", \"Errmsg\": \"3\"}\n");
  // Appending creates a missing file but not a missing directory.
  EXPECT_THROW(records::append_records(dir.file("missing/f.txt"), {{"a", "b"}}), std::system_error);
}

// Lets this process's files grow to `bytes` at most, as a disk with that
// much room left would: a write past it is cut short and the next one fails.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Going past the limit raises SIGXFSZ, whose default action ends the process. It is ignored
    // before the limit is set, so that write reports an error instead.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    // Only the soft limit is lowered. The hard one stays, which lets the destructor raise the soft
    // limit again without privileges.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // Put back last, once the limit no longer applies, so that no write can meet the default
    // action under the small limit.
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
};

TEST(RecordFile, AFullDiskLeavesTheBatchOutWhole) {
  TempDir dir;
  const std::string path = dir.file("S3_NUV_Migration_Failure_x.txt");
  records::append_records(path, {{"k1", "x"}});
  const std::string before = read_all(path);
  const ErrorEntries batch = {{"k2", "x"}, {"k3", std::string(5000, 'e')}};
  {
    // The k2 record takes 29 bytes and fits into the 40; the k3 record is cut after 11. The append
    // must therefore also take back k2, which was already complete. The limit covers the whole
    // process, so the scope holds nothing but this one append.
    FileSizeLimit room(before.size() + 40);
    EXPECT_THROW(records::append_records(path, batch), std::system_error);
  }
  EXPECT_EQ(read_all(path), before);
  records::append_records(path, batch);  // room again: the next batch starts on a line of its own
  // Each key appears once: a k2 left over from the failed attempt would show up twice here.
  std::vector<std::string> keys;
  EXPECT_TRUE(records::read_failure_keys(path, [&](const std::string& k) { keys.push_back(k); }));
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2", "k3"}));
}

TEST(RetryFiles, AcceptedOrRefused) {
  using Accepted = std::vector<std::string>;
  // The outcome is either the accepted names in their given order or one refusal text. Variants
  // compare equal only if they hold the same alternative, so a refusal cannot pass for a list.
  struct Case {
    const char* what;
    json conf;
    std::variant<Accepted, std::string> expected;
  };
  const std::string empty = "retryFailFiles can not be empty.";
  const std::vector<Case> cases = {
      {"absent", json::object(), empty},
      {"empty list", {{"retryFailFiles", json::array()}}, empty},
      {"only empty texts", {{"retryFailFiles", {"", ""}}}, empty},
      {"not a list", {{"retryFailFiles", 7}}, empty},
      {"duplicates, empties and non-texts dropped",
       {{"retryFailFiles", {"a_Migration_Failure_1.txt", "", 3, "a_Migration_Failure_1.txt", "b/Migration_Failure"}}},
       Accepted{"a_Migration_Failure_1.txt", "b/Migration_Failure"}},
      {"migration failure wins over scan failure",
       {{"retryFailFiles", {"Scan_Failure_Migration_Failure.txt"}}},
       Accepted{"Scan_Failure_Migration_Failure.txt"}},
      {"scan failure file",
       {{"retryFailFiles", {"S3_NUV_Migration_Failure_1.txt", "S3_NUV_Scan_Failure_1.txt"}}},
       std::string("Cannot use retry mode to resolve list errors as Scan Failure file S3_NUV_Scan_Failure_1.txt")},
      {"inconsistency file",
       {{"retryFailFiles", {"Possible_Inconsistent_Objects_1.txt"}}},
       std::string("The failed file is not supported: Possible_Inconsistent_Objects_1.txt")},
      {"first refusal ends it",
       {{"retryFailFiles", {"keys.txt", "S3_NUV_Scan_Failure_1.txt"}}},
       std::string("The failed file is not supported: keys.txt")},
      {"case matters", {{"retryFailFiles", {"migration_failure.txt"}}},
       std::string("The failed file is not supported: migration_failure.txt")},
  };
  for (const auto& c : cases) EXPECT_EQ(records::accept_retry_files(c.conf), c.expected) << c.what;
}

TEST(LineReading, EveryLineEnd) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string text;
    Lines lines;
  };
  // CR LF is one line end, while a lone CR and a lone LF each are one too. In "a\r\r\nb" the first
  // CR ends "a" and the CR LF ends an empty line. A line end at the very end of the text opens no
  // further line. The 70000-character line is longer than 64 KiB, so a reader working in blocks of
  // that size meets it across a block edge.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\n\r", {"a", ""}},
      {"\n", {""}},
      {"\n\n x \n", {"", "", " x "}},
      {std::string("k\0ey\n", 5), {std::string("k\0ey", 4)}},
      {std::string(70000, 'q') + "\r\n" + "z", {std::string(70000, 'q'), "z"}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    Lines got;
    records::for_each_line(in, [&](const std::string& line) { got.push_back(line); });
    EXPECT_EQ(got, c.lines) << testing::PrintToString(c.text.substr(0, 20));
  }
}

TEST(RecordReading, KeysOfEveryUsableRecord) {
  TempDir dir;
  const std::string path = dir.file("S3_NUV_Migration_Failure_1.txt");
  // The line end inside the third key is stored as escapes, so it does not split the record. The
  // record with the empty key is passed over when reading.
  records::append_records(path, {{"a \u00e9", "x"}, {"", "empty key"}, {"b\"\r\n", "y"}});
  // The temporary stream closes at the end of the statement, which flushes the text before the
  // file is read. The lines end in CR LF, CR, LF and nothing; the last one is a complete object
  // and still counts.
  std::ofstream(path, std::ios::app | std::ios::binary)
      << "{\"Errmsg\": \"no key\"}\r\n"
      << "  {\"Key\": null}\t\r"
      << "{\"Key\": 12, \"Errmsg\": \"not a text\"}\n"
      << "{\"Errmsg\": \"z\", \"Key\": \"c\"}";
  std::vector<std::string> keys;
  EXPECT_TRUE(records::read_failure_keys(path, [&](const std::string& k) { keys.push_back(k); }));
  EXPECT_EQ(keys, (std::vector<std::string>{"a \u00e9", "b\"\r\n", "c"}));
}

TEST(RecordReading, StopsAtTheFirstLineThatIsNoObject) {
  TempDir dir;
  const std::string path = dir.file("S3_NUV_Migration_Failure_1.txt");
  // An empty or blank line is refused as well when a line end follows it.
  for (const std::string bad : {"", "   ", "[\"k\"]", "\"k\"", "{\"Key\": \"k\"", "Key: k"}) {
    fs::remove(path);
    records::append_records(path, {{"k1", "x"}, {"k2", "x"}, {"k3", "x"}});
    std::ofstream(path, std::ios::app | std::ios::binary) << bad << "\n{\"Key\": \"after\"}\n";
    std::vector<std::string> keys;
    EXPECT_THROW(records::read_failure_keys(path, [&](const std::string& k) { keys.push_back(k); }),
                 std::runtime_error)
        << bad;
    // The callback has already received the keys before the bad line when the exception arrives,
    // so a caller must expect partial delivery. The record after it is not delivered.
    EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2", "k3"})) << bad;
  }
}

// A run cut short while appending leaves at most its last line unfinished,
// without a line end: the records before it are read and the rest of the
// retry run goes on. The same text with a line end is no record at all.
TEST(RecordReading, AnUnfinishedLastRecordIsSkipped) {
  TempDir dir;
  const std::string path = dir.file("S3_NUV_Migration_Failure_1.txt");
  struct Case {
    std::string tail;
    bool read;
  };
  // The line end decides: two spaces at the end of the file are an unfinished record, but the same
  // with a line end would throw. A lone CR counts as a line end here too.
  const std::vector<Case> cases = {
      {R"({"Key": "k4", "Errmsg")", true},
      {R"({"Key": "k4)", true},
      {"{", true},
      {"  ", true},
      {"{\"Key\": \"k4\", \"Errmsg\"\n", false},
      {"{\"Key\": \"k4\r\n", false},
      {"{\"Key\": \"k4\r", false},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    records::append_records(path, {{"k1", "x"}, {"k2", "x"}, {"k3", "x"}});
    std::ofstream(path, std::ios::app | std::ios::binary) << c.tail;
    std::vector<std::string> keys;
    const auto read = [&] { return records::read_failure_keys(path, [&](const std::string& k) { keys.push_back(k); }); };
    if (c.read)
      EXPECT_TRUE(read()) << c.tail;
    else
      EXPECT_THROW(read(), std::runtime_error) << c.tail;
    // The key k4 is not delivered even where its text was complete and only the message was cut
    // off.
    EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2", "k3"})) << c.tail;
  }
}

TEST(RecordReading, MissingFileIsReported) {
  TempDir dir;
  bool called = false;
  // A missing file is told by the return value and a malformed line by an exception, so a caller
  // can tell the two apart.
  EXPECT_FALSE(records::read_failure_keys(dir.file("gone.txt"), [&](const std::string&) { called = true; }));
  EXPECT_FALSE(called);
}

}  // namespace
