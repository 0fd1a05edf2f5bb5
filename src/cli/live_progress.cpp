/*
 * Samples the migration's counters about once a second on a thread of its own and redraws one
 * terminal row from them. Each redraw goes through line(), which adds a sample, drops old ones and
 * builds prioritised fields, and then draw(), which fits them to the terminal. finish() uses the
 * samples and `drawn_` without the lock, which works because it has joined the thread first.
 */
#include "cli/live_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cmath>

#include "cli/fitted_line.h"
#include "common/utils.h"
#include "common/write_fully.h"
#include "migration/counter.h"
#include "migration/run_traffic.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rates are averaged over this long: the counters' own one-second window
// jumps with every large object.
constexpr auto RATE_SPAN = std::chrono::seconds(10);
constexpr auto REDRAW_EVERY = std::chrono::seconds(1);
constexpr auto TROUBLE_SPAN = std::chrono::seconds(60);

constexpr std::array<const char*, 3> FAILURE_FILE_MARKS = {"_NUV_Scan_Failure_", "_NUV_Migration_Failure_",
                                                            "Possible_Inconsistent_Objects_"};

// Rounds to whole seconds first, so 59.6 gives "1m00s"; 125 gives "2m05s" and 3725 gives "1h02m".
// Negative input counts as 0.
std::string duration_text(double seconds) {
  const auto total = static_cast<int64_t>(std::llround(std::max(0.0, seconds)));
  const int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  char buf[48];
  if (h > 0)
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(h), static_cast<long long>(m));
  else
    std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(m), static_cast<long long>(s));
  return buf;
}

size_t terminal_width() {
  winsize size{};
  // One column stays free so that a full row does not reach the edge and wrap. A width of 1 would
  // leave 0, the value for unknown, so it is not used.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1;
  return 0;  // unknown: nothing is cut
}

}  // namespace

LiveProgress::LiveProgress(Migration& migration, OneShotEvent& start_event)
    : migration_(migration),
      start_event_(start_event),
      on_terminal_(::isatty(STDERR_FILENO) == 1),
      started_(std::filesystem::file_time_type::clock::now()) {
  if (on_terminal_) thread_ = std::thread([this] { run(); });
}

LiveProgress::~LiveProgress() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LiveProgress::run() {
  // `stopping_` is not looked at before the event is set, so on a terminal the join in finish() or
  // the destructor waits for that event too.
  start_event_.wait();
  std::unique_lock lock(mutex_);
  while (!stopping_ && !migration_.has_ended()) {
    if (const auto text = line()) draw(*text, false);
    // Releases the mutex while waiting, which lets finish() or the destructor set `stopping_`;
    // their notify then ends the wait early.
    wake_.wait_for(lock, REDRAW_EVERY, [this] { return stopping_; });
  }
}

std::optional<std::vector<LineField>> LiveProgress::line() {
  VantuCounter* counter = migration_.vantu_counter.get();
  if (!counter) return std::nullopt;
  const auto tally = counter->get_migration_info();
  const auto [download_rate, upload_rate] = counter->GetRate();
  const Sample now{Clock::now(), migration_.scanned_objs_nums.load(),
                   tally.finished_nums + tally.failed_nums + tally.ignored_nums, download_rate, upload_rate};
  // The front sample is dropped only while the next one is itself ten seconds old, so the span
  // does not shrink below that once reached: at 11 s, with one sample a second, the sample from 0
  // s goes and the one from 1 s becomes the base.
  samples_.push_back(now);
  while (samples_.size() > 2 && now.at - samples_[1].at >= RATE_SPAN) samples_.pop_front();

  const Sample& base = samples_.front();
  const double span = std::chrono::duration<double>(now.at - base.at).count();
  double download = 0, upload = 0;
  for (const auto& s : samples_) {
    download += s.download_rate;
    upload += s.upload_rate;
  }
  download /= static_cast<double>(samples_.size());
  upload /= static_cast<double>(samples_.size());

  RunTraffic& traffic = counter->traffic();
  const Trouble trouble{now.at, read_shared(traffic.retries), read_shared(traffic.throttled)};
  trouble_.push_back(trouble);
  while (trouble_.size() > 2 && trouble.at - trouble_[1].at >= TROUBLE_SPAN) trouble_.pop_front();

  // Most telling first; a narrow terminal drops whole fields, the least
  // telling first. Retries and throttled answers, once there are any, rank
  // with the counts.
  const int64_t retries = trouble.retries - trouble_.front().retries;
  // Like the retries, counted since the oldest kept sample; on the first call that is the one just
  // added, so both are 0.
  const int64_t throttled = trouble.throttled - trouble_.front().throttled;
  std::vector<LineField> fields;
  if (migration_.listing_done) {
    // Integer division rounds down: 199 of 200 shows 99%, not 100%.
    if (now.listed > 0) fields.push_back({std::to_string(100 * now.done / now.listed) + "%", 0});
    // Objects per second since the base sample: 50 done in 10 s is 5/s, so 100 left give "ETA
    // 0m20s". With no span or no progress the rate is 0 and no ETA is shown.
    const double object_rate = span > 0 ? (now.done - base.done) / span : 0;
    if (object_rate > 0 && now.done < now.listed)
      fields.push_back({"ETA " + duration_text(static_cast<double>(now.listed - now.done) / object_rate), 1});
  } else {
    std::string listing = "listing: " + std::to_string(now.listed) + " keys";
    if (span > 0) listing += " (" + std::to_string(std::llround((now.listed - base.listed) / span)) + "/s)";
    fields.push_back({listing, 0});
  }
  fields.push_back({"finished " + std::to_string(tally.finished_nums) + ", failed " + std::to_string(tally.failed_nums), 2});
  fields.push_back({"read " + format_num(download) + ", written " + format_num(upload), 3});
  fields.push_back({"last minute: " + std::to_string(retries) + " retries, " + std::to_string(throttled) + " throttled",
                    retries > 0 || throttled > 0 ? 2 : 6});
  fields.push_back({format_size(static_cast<double>(tally.finished_size)) + " copied", 4});
  fields.push_back({"ignored " + std::to_string(tally.ignored_nums), 5});
  if (migration_.listing_done) fields.push_back({"listing done: " + std::to_string(now.listed) + " objects", 7});
  return fields;
}

void LiveProgress::draw(const std::vector<LineField>& fields, bool last) {
  // The carriage return goes back to the start of the row, and the escape clears what a longer
  // earlier line left behind.
  std::string out = "\r" + fitted_line(fields, terminal_width()) + "\033[K";
  if (last) out += "\n";
  write_fully(STDERR_FILENO, out);
  drawn_ = true;
}

void LiveProgress::finish(const std::string& results_line) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (!on_terminal_) return;
  if (const auto text = line()) {
    draw(*text, true);
  } else if (drawn_) {
    write_fully(STDERR_FILENO, "\r\033[K");
  }
  // No line end is added here: `results_line` must bring its own, or the first failure record
  // joins it.
  write_fully(STDERR_FILENO, results_line);
  print_failure_files();
}

void LiveProgress::print_failure_files() const {
  std::error_code ec;
  const auto folder = std::filesystem::current_path(ec);
  if (ec) return;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    bool marked = false;
    for (const char* mark : FAILURE_FILE_MARKS) marked = marked || name.find(mark) != std::string::npos;
    std::error_code stat_ec;
    // The time check keeps records of earlier runs in the same folder out. If the time cannot be
    // read, last_write_time gives the smallest time, so that file is skipped as well.
    if (!marked || !entry.is_regular_file(stat_ec) || entry.last_write_time(stat_ec) < started_) continue;
    write_fully(STDERR_FILENO, "failure records: " + entry.path().string() + "\n");
  }
}
