// SPDX-License-Identifier: Apache-2.0
// A logger whose records a test can read back: every line goes to memory
// instead of standard error, and is offered parsed as a JSON object.
//
// Thread-safety: the logger may be used from any thread; read the records
// once the code under test has returned.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "log/log.h"
#include "time/clock.h"

namespace tavrik::testsupport {

class LogCapture {
 public:
  explicit LogCapture(base::Clock& clock = base::SystemClock())
      : logger_(std::make_shared<base::Logger>(
            [this](std::string_view line) {
              std::lock_guard lock(mutex_);
              lines_.emplace_back(line);
            },
            clock)) {}
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::shared_ptr<base::Logger>& logger() const { return logger_; }

  // The lines written so far, each with its line feed.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The records written so far (a line that does not parse gives null).
  std::vector<base::Json> Records() const {
    std::vector<base::Json> records;
    for (const std::string& line : Lines()) {
      auto parsed = base::ParseJson(line);
      records.push_back(parsed.ok() ? *parsed : base::Json());
    }
    return records;
  }
  // The "msg" of each record, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const base::Json& record : Records()) messages.push_back(record.value("msg", ""));
    return messages;
  }
  // The records whose "msg" is `message`, in order.
  std::vector<base::Json> RecordsOf(std::string_view message) const {
    std::vector<base::Json> found;
    for (const base::Json& record : Records()) {
      if (record.value("msg", "") == message) found.push_back(record);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::shared_ptr<base::Logger> logger_;
};

}  // namespace tavrik::testsupport
