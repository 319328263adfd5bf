// SPDX-License-Identifier: Apache-2.0
#include "log/log.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <mutex>
#include <type_traits>

#include "env/fs.h"
#include "json/json.h"

namespace tavrik::base {

// Where a family of loggers writes; the mutex keeps records whole.
struct Logger::Output {
  std::mutex mutex;
  Sink sink;
  Prefix prefix = Prefix::kNone;
};

namespace {

std::string_view SyslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo: return "<6>";
    case LogLevel::kWarn: return "<4>";
    case LogLevel::kError: return "<3>";
  }
  return "<6>";
}

// The whole of `text` as a decimal number of 64 bits.
bool ParseWholeDecimal(std::string_view text, uint64_t& value) {
  // For an unsigned type from_chars takes no sign or leading space, stops at the first character
  // that is not a digit and reports overflow, so "", "-1", "12a" and 18446744073709551616 are
  // refused.
  const char* end = text.data() + text.size();
  auto [stop, code] = std::from_chars(text.data(), end, value);
  return !text.empty() && code == std::errc() && stop == end;
}

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

void AppendValue(std::string& line, const LogAttr::Value& value) {
  std::visit(
      [&line](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(line, v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          line += std::to_string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          line += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          AppendJsonString(line, FormatDuration(v));
        } else if constexpr (std::is_same_v<T, Time>) {
          AppendJsonString(line, FormatRfc3339Local(v));
        } else {
          // A type added to LogAttr::Value stops the build here until it has a branch of its own.
          static_assert(std::is_same_v<T, LogAttr::UtcInstant>);
          AppendJsonString(line, FormatRfc3339Utc(v.time));
        }
      },
      value);
}

void AppendAttr(std::string& line, const LogAttr& attr) {
  line += ',';
  AppendJsonString(line, attr.key);
  line += ':';
  AppendValue(line, attr.value);
}

// Atomic because DroppedLogRecords reads it without the output's lock; relaxed order is enough for
// a count that guards no other data.
std::atomic<uint64_t> dropped_records{0};

// Hands `line` to standard error within kLogWriteBound. Called under the
// output's lock, which also guards the two flags.
void WriteStandardError(std::string_view line) {
  // A stalled reader is not waited for again until it takes a record; a
  // record cut short is ended before the next one, so lines stay whole.
  static bool stalled = false;
  static bool torn = false;
  // The torn line is ended without waiting. If the line feed is not taken, the new record is not
  // tried: `written` is 0 and the record counts as dropped.
  if (torn && WriteWithin(STDERR_FILENO, "\n", Duration::zero()) == 1) torn = false;
  const size_t written = torn ? 0 : WriteWithin(STDERR_FILENO, line, stalled ? Duration::zero() : kLogWriteBound);
  stalled = written < line.size();
  if (!stalled) return;
  // If 80 of 200 bytes went out, both flags are now set: the next call first sends a line feed,
  // then offers its record without waiting. A record taken whole brings the normal wait back.
  torn = torn || written > 0;
  dropped_records.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

uint64_t DroppedLogRecords() { return dropped_records.load(std::memory_order_relaxed); }

Logger::Logger() : clock_(&SystemClock()) {
  // Every standard-error logger shares one output, so that records from
  // different loggers never interleave within the process.
  static const std::shared_ptr<Output> standard_error = [] {
    auto output = std::make_shared<Output>();
    output->sink = WriteStandardError;
    // Checked once, when the first such logger is made; later changes to the variable or to
    // descriptor 2 do not alter the prefix.
    if (IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"))) output->prefix = Prefix::kSyslogPriority;
    return output;
  }();
  output_ = standard_error;
}

// This makes an Output with its own mutex, so two loggers built separately on the same sink are
// not serialised against each other; loggers derived with With are.
Logger::Logger(Sink sink, Clock& clock, Prefix prefix) : output_(std::make_shared<Output>()), clock_(&clock) {
  output_->sink = std::move(sink);
  output_->prefix = prefix;
}

std::shared_ptr<Logger> Logger::With(std::vector<LogAttr> attrs) const {
  // The copy shares the output and the clock but has its own fixed_, so this logger's records stay
  // as they were.
  auto derived = std::make_shared<Logger>(*this);
  derived->fixed_.insert(derived->fixed_.end(), std::make_move_iterator(attrs.begin()),
                         std::make_move_iterator(attrs.end()));
  return derived;
}

void Logger::Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs) const {
  std::string line;
  line.reserve(128 + message.size());
  // The prefix is read without the lock, which holds because it is set while the logger is
  // constructed and not changed afterwards.
  if (output_->prefix == Prefix::kSyslogPriority) line += SyslogPriority(level);
  line += "{\"time\":";
  AppendJsonString(line, FormatRfc3339Local(clock_->Now()));
  line += ",\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":";
  AppendJsonString(line, message);
  for (const LogAttr& attr : fixed_) AppendAttr(line, attr);
  for (const LogAttr& attr : attrs) AppendAttr(line, attr);
  line += "}\n";

  // The lock covers just the sink call, so threads format in parallel and lines may come out
  // slightly out of time order. The mutex is not recursive: a sink must not log to its own family.
  std::lock_guard lock(output_->mutex);
  if (output_->sink) output_->sink(line);
}

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  std::string_view text = journal_stream;
  const size_t colon = text.find(':');
  uint64_t device = 0;
  uint64_t inode = 0;
  // The npos test must come first: npos + 1 wraps to 0, and the second substr would then take the
  // whole text.
  if (colon == std::string_view::npos || !ParseWholeDecimal(text.substr(0, colon), device) ||
      !ParseWholeDecimal(text.substr(colon + 1), inode)) {
    return false;
  }
  struct stat info{};
  if (::fstat(fd, &info) != 0) return false;
  // An inode number identifies a file only within its device, so both must match: "8:123" means
  // inode 123 on device 8.
  return static_cast<uint64_t>(info.st_dev) == device && static_cast<uint64_t>(info.st_ino) == inode;
}

std::shared_ptr<Logger> DefaultLogger() {
  static const std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  return logger;
}

}  // namespace tavrik::base
