// SPDX-License-Identifier: Apache-2.0
// The JSON reader: parsing, the reader's getters, number texts and string
// writing. Input: a member name, NUL, then the JSON text.
//
// Properties: what parses dumps to text that parses back to the same dump;
// a written string parses back to the same text when that text is UTF-8; a
// JSON number literal parses as a number.

#include "json/json.h"
#include "text/text.h"
#include "fuzz_input.h"

using tavrik::base::Json;
using tavrik::base::JsonReader;

namespace {

void ReadAll(const Json& value, std::string_view key) {
  auto reader = JsonReader::Read(value, "Fuzz");
  if (!reader.ok()) return;
  (void)reader->String(key);
  (void)reader->Bytes(key);
  (void)reader->Instant(key);
  (void)reader->Bool(key);
  (void)reader->Int(key);
  (void)reader->Uint(key);
  (void)reader->StringMap(key);
  (void)reader->Find(key);
  if (auto nested = reader->Object(key, "Nested"); nested.ok()) {
    (void)nested->String(key);
    (void)nested->Instant(key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrik::fuzz::FuzzInput input(data, size);
  const std::string_view key = input.Field();
  const std::string_view text = input.Rest();

  if (auto parsed = tavrik::base::ParseJson(text); parsed.ok()) {
    const std::string dumped = tavrik::base::DumpJson(*parsed);
    auto reparsed = tavrik::base::ParseJson(dumped);
    FUZZ_CHECK(reparsed.ok());
    FUZZ_CHECK(tavrik::base::DumpJson(*reparsed) == dumped);
    ReadAll(*parsed, key);
  }

  (void)tavrik::base::ReadNumberTexts(text, {"exp", "iat"});

  std::string written;
  tavrik::base::AppendJsonString(written, key);
  auto string = tavrik::base::ParseJson(written);
  FUZZ_CHECK(string.ok() && string->is_string());
  if (tavrik::base::IsValidUtf8(key)) FUZZ_CHECK(string->get<std::string>() == key);

  if (tavrik::base::IsJsonNumber(key)) {
    auto number = tavrik::base::ParseJson(key);
    FUZZ_CHECK(number.ok() && number->is_number());
  }
  return 0;
}
