// SPDX-License-Identifier: Apache-2.0
// JSON-lines logger.
//
// One JSON object per line: "time" (RFC 3339 in the local time zone, up to
// nine fractional digits, trailing zeros dropped), "level" ("INFO", "WARN",
// "ERROR"), "msg", then the logger's fixed attributes (With), then the
// record's own attributes in the order given; a key given twice is written
// twice. Values: texts and errors as JSON strings, integers as numbers,
// booleans as true/false, durations in the compact form (1m4s, 500ms),
// instants as RFC 3339 text. Minimum level INFO. A record is built whole and
// handed over at once: one write(2) to standard error (continued only after
// an interruption or a short write), or one call to the sink. A record that
// standard error does not take within kLogWriteBound (a pipe or socket
// nobody reads) is dropped and counted (DroppedLogRecords), so that logging
// never holds up the agent; after a drop, records are not waited for until
// one is taken whole again. Text that is
// not valid UTF-8 is written with each invalid byte replaced by U+FFFD;
// nothing here throws.
//
// Thread-safety: a Logger may be used from any thread. Records of loggers
// that share an output (a logger and those derived from it with With, or
// all standard-error loggers) are written one at a time, never interleaved.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.h"
#include "time/clock.h"
#include "time/time.h"

namespace tavrik::base {

enum class LogLevel { kInfo, kWarn, kError };

// One attribute: a key and a typed value.
struct LogAttr {
  struct UtcInstant {
    Time time;
  };
  using Value = std::variant<std::string, int64_t, bool, Duration, Time, UtcInstant>;
  std::string key;
  Value value;
};

inline LogAttr Str(std::string key, std::string_view value) { return {std::move(key), std::string(value)}; }
inline LogAttr Int(std::string key, int64_t value) { return {std::move(key), value}; }
inline LogAttr Bool(std::string key, bool value) { return {std::move(key), value}; }
// Written in the compact duration form (FormatDuration).
inline LogAttr Dur(std::string key, Duration value) { return {std::move(key), value}; }
// An instant in RFC 3339, in the local time zone.
inline LogAttr Instant(std::string key, Time value) { return {std::move(key), value}; }
// An instant in RFC 3339, converted to UTC.
inline LogAttr InstantUtc(std::string key, Time value) { return {std::move(key), LogAttr::UtcInstant{value}}; }
// An error, written as its message.
inline LogAttr Err(std::string key, const Error& error) { return {std::move(key), error.message()}; }

class Logger {
 public:
  // Receives each finished line (with its line feed). Never called by two
  // threads at once for the same logger family.
  using Sink = std::function<void(std::string_view line)>;

  // What goes in front of each line.
  enum class Prefix {
    kNone,
    // The syslog priority that journald takes from the front of a line it
    // reads from a service's stream ("<3>" ERROR, "<4>" WARN, "<6>" INFO),
    // so that the stored message is the JSON line at its level.
    kSyslogPriority,
  };

  // Writes to file descriptor 2 with one write(2) per record; each line
  // carries the syslog priority when standard error is the journal's
  // stream (IsJournalStream), and nothing else in front otherwise.
  Logger();
  // Writes to `sink`; `clock` gives the record times and must outlive the
  // logger.
  explicit Logger(Sink sink, Clock& clock = SystemClock(), Prefix prefix = Prefix::kNone);

  // A logger that adds `attrs` to every record, after "msg" and after this
  // logger's own fixed attributes. It shares this logger's output and clock.
  std::shared_ptr<Logger> With(std::vector<LogAttr> attrs) const;

  void Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs = {}) const;
  void Info(std::string_view message, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, message, attrs);
  }
  void Warn(std::string_view message, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, message, attrs);
  }
  void Error(std::string_view message, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, message, attrs);
  }

 private:
  struct Output;

  std::shared_ptr<Output> output_;
  Clock* clock_;
  std::vector<LogAttr> fixed_;
};

// Whether `fd` is the stream that `journal_stream` (the JOURNAL_STREAM
// variable that systemd sets, "DEV:INO" in decimal; may be null) names: the
// device and inode numbers of fstat(fd) equal those two numbers.
bool IsJournalStream(int fd, const char* journal_stream);

// How long a record may wait for standard error to take it.
inline constexpr Duration kLogWriteBound = 250 * kMillisecond;

// How many records standard error did not take whole, since the start.
uint64_t DroppedLogRecords();

// The process-wide default logger (standard error, no fixed attributes).
std::shared_ptr<Logger> DefaultLogger();

}  // namespace tavrik::base
