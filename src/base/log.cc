/*
 * Writes each log record as one line of JSON. Log builds the whole line first, with the Append
 * helpers, and takes the output's mutex just to hand it to the sink, so formatting runs outside
 * the lock. A logger made by With shares its parent's output, and so the same mutex and sink, but
 * carries its own longer list of fixed attributes.
 */
#include "base/log.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>
#include <type_traits>

#include "base/fs.h"
#include "base/json.h"

namespace tavrik::base {

// Where a family of loggers writes; the mutex keeps records whole.
struct Logger::Output {
  std::mutex mutex;
  Sink sink;
};

namespace {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

// The type is chosen at compile time. Integers and booleans go out bare, the other types as JSON
// strings. The assertion in the last branch stops the build if Value gains a type that has no
// branch here.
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
          AppendJsonString(line, FormatRFC3339Local(v));
        } else {
          static_assert(std::is_same_v<T, LogAttr::UTCInstant>);
          AppendJsonString(line, FormatRFC3339UTC(v.time));
        }
      },
      value);
}

// The leading comma relies on Log having written the msg member already.
void AppendAttr(std::string& line, const LogAttr& attr) {
  line += ',';
  AppendJsonString(line, attr.key);
  line += ':';
  AppendValue(line, attr.value);
}

}  // namespace

Logger::Logger() : clock_(&SystemClock()) {
  // Every standard-error logger shares one output, so that records from
  // different loggers never interleave within the process.
  static const std::shared_ptr<Output> standard_error = [] {
    auto output = std::make_shared<Output>();
    output->sink = [](std::string_view line) { WriteAll(STDERR_FILENO, line); };
    return output;
  }();
  output_ = standard_error;
}

// Keeps only the address of `clock`, so the clock must outlive this logger and those derived from
// it.
Logger::Logger(Sink sink, Clock& clock) : output_(std::make_shared<Output>()), clock_(&clock) {
  output_->sink = std::move(sink);
}

std::shared_ptr<Logger> Logger::With(std::vector<LogAttr> attrs) const {
  auto derived = std::make_shared<Logger>(*this);
  derived->fixed_.insert(derived->fixed_.end(), std::make_move_iterator(attrs.begin()),
                         std::make_move_iterator(attrs.end()));
  return derived;
}

void Logger::Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs) const {
  std::string line;
  line.reserve(128 + message.size());
  line += "{\"time\":";
  AppendJsonString(line, FormatRFC3339Local(clock_->Now()));
  line += ",\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":";
  AppendJsonString(line, message);
  for (const LogAttr& attr : fixed_) AppendAttr(line, attr);
  for (const LogAttr& attr : attrs) AppendAttr(line, attr);
  line += "}\n";

  std::lock_guard lock(output_->mutex);
  // An empty sink drops the record. The sink runs under the lock, so it must not log through this
  // same output: std::mutex is not recursive.
  if (output_->sink) output_->sink(line);
}

std::shared_ptr<Logger> DefaultLogger() {
  static const std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  return logger;
}

}  // namespace tavrik::base
