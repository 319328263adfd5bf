// SPDX-License-Identifier: Apache-2.0
#include "http/url.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrik::base {
namespace {

// Table-driven checks of URL parsing, password redaction, quoting for messages and path-segment
// escaping. Each table row becomes one parameterized test: rows that parse compare the components
// of the Url, and rows that fail compare the full error text. The parser is expected to split
// without normalising, so letter case, percent escapes and dot segments come back as written.
// Redaction also shows up in the parse errors, where a password has to read xxxxx. The tests share
// no state and can run in any order.
struct ParseCase {
  const char* text;
  const char* scheme;
  const char* user;
  const char* password;
  bool has_password;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
};

// Named in test output by its input, not by its bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.text; }

class ParseUrlTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseUrlTest, SplitsComponentsAsWritten) {
  const ParseCase& c = GetParam();
  Result<Url> url = ParseUrl(c.text);
  // Success has to be asserted first, because the lines below dereference the Result.
  ASSERT_THAT(url, testsupport::Succeeds());
  EXPECT_EQ(url->scheme, c.scheme);
  EXPECT_EQ(url->user, c.user);
  EXPECT_EQ(url->password, c.password);
  EXPECT_EQ(url->has_password, c.has_password);
  EXPECT_EQ(url->host, c.host);
  EXPECT_EQ(url->port, c.port);
  EXPECT_EQ(url->path, c.path);
  EXPECT_EQ(url->query, c.query);
}

// has_password tells an empty password from none: "u:@h" gives "" and true, "u@h" gives "" and
// false. A fragment is dropped, so "?q#frag" leaves the query "q". The brackets of "[::1]" do not
// belong to host, and a URL without a path yields "" rather than "/".
INSTANTIATE_TEST_SUITE_P(
    Valid, ParseUrlTest,
    testing::Values(
        ParseCase{"http://127.0.0.1:8080/v1/x", "http", "", "", false, "127.0.0.1", "8080", "/v1/x", ""},
        ParseCase{"HTTPS://Attest.Example", "HTTPS", "", "", false, "Attest.Example", "", "", ""},
        ParseCase{"https://h?a=1&b", "https", "", "", false, "h", "", "", "a=1&b"},
        ParseCase{"http://u:p%41ss@h:1/a/../b/./c?q#frag", "http", "u", "p%41ss", true, "h", "1", "/a/../b/./c",
                  "q"},
        ParseCase{"http://u:@h/", "http", "u", "", true, "h", "", "/", ""},
        ParseCase{"http://u@h/", "http", "u", "", false, "h", "", "/", ""},
        ParseCase{"http://[::1]:9/x%2Fy", "http", "", "", false, "::1", "9", "/x%2Fy", ""},
        ParseCase{"gopher://h/x", "gopher", "", "", false, "h", "", "/x", ""},
        ParseCase{"x-y+z.1://h", "x-y+z.1", "", "", false, "h", "", "", ""}));

struct BadCase {
  const char* text;
  const char* message;
};

// Named in test output by its input, not by its bytes.
void PrintTo(const BadCase& c, std::ostream* out) { *out << testing::PrintToString(c.text); }

class ParseUrlErrorTest : public testing::TestWithParam<BadCase> {};

TEST_P(ParseUrlErrorTest, NamesURLAndReason) {
  Result<Url> url = ParseUrl(GetParam().text);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Invalid, ParseUrlErrorTest,
    testing::Values(
        BadCase{"", R"(parse "": missing protocol scheme)"},
        BadCase{"/v1/x", R"(parse "/v1/x": missing protocol scheme)"},
        BadCase{"127.0.0.1:8080", R"(parse "127.0.0.1:8080": missing protocol scheme)"},
        BadCase{"1x://h", R"(parse "1x://h": missing protocol scheme)"},
        BadCase{"http:h", R"(parse "http:h": missing host)"},
        BadCase{"http:/h/x", R"(parse "http:/h/x": missing host)"},
        BadCase{"http:///x", R"(parse "http:///x": missing host)"},
        BadCase{"http://", R"(parse "http://": missing host)"},
        BadCase{"gopher://", R"(parse "gopher://": missing host)"},
        BadCase{"file:///etc/passwd", R"(parse "file:///etc/passwd": missing host)"},
        BadCase{"http://:80/x", R"(parse "http://:80/x": No host part in the URL)"},
        BadCase{"http://h:99999/", R"(parse "http://h:99999/": Port number was not a decimal number between 0 and 65535)"},
        BadCase{"http://a b/", R"(parse "http://a b/": Bad hostname)"},
        // The password never shows, even in a URL that does not parse.
        BadCase{"http://user:secret@h:x/", R"(parse "http://user:xxxxx@h:x/": Port number was not a decimal number between 0 and 65535)"},
        BadCase{"http://h/\r\nX: y", R"(parse "http://h/\r\nX: y": invalid control character in URL)"},
        BadCase{"http://h/\"\x01", R"(parse "http://h/\"\x01": invalid control character in URL)"}));

TEST(ParseUrl, RejectsEmbeddedNul) {
  using namespace std::string_view_literals;
  EXPECT_FALSE(ParseUrl("http://h/\0x"sv).ok());
}

struct RedactCase {
  const char* text;
  const char* redacted;
};

// Named in test output by its input, not by its bytes.
void PrintTo(const RedactCase& c, std::ostream* out) { *out << testing::PrintToString(c.text); }

class RedactUrlTest : public testing::TestWithParam<RedactCase> {};

TEST_P(RedactUrlTest, HidesOnlyThePassword) { EXPECT_EQ(RedactUrl(GetParam().text), GetParam().redacted); }

// The mask has a fixed width, even for an empty password, so it does not reveal the length. A
// colon or "@" after the first slash of the path is ordinary text, which is why "/p:q@r" stays as
// it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedactUrlTest,
    testing::Values(RedactCase{"https://u:secret@h:8443/a/../b?x=1#f", "https://u:xxxxx@h:8443/a/../b?x=1#f"},
                    RedactCase{"HTTP://U:s%40t@H", "HTTP://U:xxxxx@H"},
                    RedactCase{"http://u:@h/", "http://u:xxxxx@h/"},
                    RedactCase{"http://:pw@h/", "http://:xxxxx@h/"},
                    RedactCase{"http://u@h/p:q@r", "http://u@h/p:q@r"},
                    RedactCase{"http://h/a:b@c?d:e@f", "http://h/a:b@c?d:e@f"},
                    RedactCase{"http://h/%7e/A", "http://h/%7e/A"},
                    // Text that does not parse is left alone.
                    RedactCase{"not a url", "not a url"}, RedactCase{"http://u:p@h:x/", "http://u:p@h:x/"}));

TEST(QuoteUrlForMessage, RedactsAndQuotes) {
  EXPECT_EQ(QuoteUrlForMessage("http://u:p@h/\"a\\"), R"("http://u:xxxxx@h/\"a\\")");
  // The bytes C3 A9 are valid UTF-8 and pass through, while the lone FF is not and becomes the
  // four characters \xff.
  EXPECT_EQ(QuoteUrlForMessage("http://h/\xc3\xa9\xff"), "\"http://h/\xc3\xa9\\xff\"");
}

TEST(EscapePathSegment, KeepsUnreservedAndSubDelimiters) {
  EXPECT_EQ(EscapePathSegment("AZaz09-_.~$&+:=@"), "AZaz09-_.~$&+:=@");
  EXPECT_EQ(EscapePathSegment(""), "");
}

TEST(EscapePathSegment, EscapesEverythingElseUpperCase) {
  EXPECT_EQ(EscapePathSegment("a/b;c,d?e%f g"), "a%2Fb%3Bc%2Cd%3Fe%25f%20g");
  // Escaping the slash keeps "../x" a single segment instead of a step up the path.
  EXPECT_EQ(EscapePathSegment("../x"), "..%2Fx");
  EXPECT_EQ(EscapePathSegment("#[]!'()*\"<>\\^`{|}"), "%23%5B%5D%21%27%28%29%2A%22%3C%3E%5C%5E%60%7B%7C%7D");
  EXPECT_EQ(EscapePathSegment("\xc3\xa9"), "%C3%A9");
  // The explicit length is needed because the data starts with a NUL; measured as a C string it
  // would be empty.
  EXPECT_EQ(EscapePathSegment(std::string_view("\0\x7f\xff", 3)), "%00%7F%FF");
}

}  // namespace
}  // namespace tavrik::base
