// SPDX-License-Identifier: Apache-2.0
#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace tavrik::buildinfo {
namespace {

// Forty hex digits. The short form that the tests below expect is its first twelve, 0123456789ab.
constexpr char kRevision[] = "0123456789abcdef0123456789abcdef01234567";

TEST(BuildInfo, EmptyVersionAndNoMetadataIsDev) {
  // std::nullopt means there is no metadata at all, so nothing can fill the empty version, commit
  // and date. The version then falls back to "dev", and with no commit to show String() prints it
  // without parentheses.
  Info info = New("attest-agent", "", "", "", std::nullopt);
  EXPECT_EQ(info.version, "dev");
  EXPECT_EQ(info.String(), "dev");
  EXPECT_EQ(info.name, "attest-agent");
  // The expected value is a fixed string, so this test passes only on a build that reports
  // linux/amd64.
  EXPECT_EQ(info.platform, "linux/amd64");
  EXPECT_TRUE(info.tags.empty());
}

TEST(BuildInfo, StampedCommitShowsShortForm) {
  Info info = New("attest-agent", "v0.1.0", kRevision, "2026-01-02T03:04:05Z", std::nullopt);
  EXPECT_EQ(info.String(), "v0.1.0 (0123456789ab)");
  EXPECT_EQ(info.date, "2026-01-02T03:04:05Z");
}

TEST(BuildInfo, MetadataFillsWhatStampsLeaveEmpty) {
  // vcs.modified appears twice, and the later "true" decides, which is where the "-dirty" suffix
  // below comes from. The unknown key must not disturb the other fields.
  BuildMetadata metadata = {{"vcs.revision", kRevision},
                            {"vcs.time", "2026-01-02T03:04:05Z"},
                            {"vcs.modified", "false"},
                            {"vcs.modified", "true"},
                            {"other", "ignored"}};
  Info info = New("attest-agent", "v0.1.0", "", "", metadata);
  EXPECT_EQ(info.commit, std::string(kRevision) + "-dirty");
  // The suffix lies past the twelfth character, so the short form cuts it off and String() does
  // not show that the tree was modified.
  EXPECT_EQ(ShortCommit(info.commit), "0123456789ab");
  EXPECT_EQ(info.date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(info.String(), "v0.1.0 (0123456789ab)");
}

TEST(BuildInfo, StampsWinOverMetadata) {
  // Each value differs from its stamp, so a mix-up would show: metadata that won would give the
  // commit "ffff-dirty" and a date in 2000.
  BuildMetadata metadata = {{"vcs.revision", "ffff"}, {"vcs.time", "2000-01-01T00:00:00Z"}, {"vcs.modified", "true"}};
  Info info = New("attest-agent", "v0.1.0", kRevision, "2026-01-02T03:04:05Z", metadata);
  EXPECT_EQ(info.commit, kRevision);  // a stamped revision never gets "-dirty"
  EXPECT_EQ(info.date, "2026-01-02T03:04:05Z");
}

TEST(BuildInfo, ModifiedLaterOccurrenceWins) {
  // The same duplicate key as above in the opposite order: "false" comes last, so the revision
  // stays without a suffix.
  BuildMetadata metadata = {{"vcs.revision", kRevision}, {"vcs.modified", "true"}, {"vcs.modified", "false"}};
  EXPECT_EQ(New("a", "v", "", "", metadata).commit, kRevision);
}

TEST(BuildInfo, TagsAreTrimmedSplitAndSorted) {
  // The outer blanks are trimmed, the empty item between the two commas is dropped and the rest is
  // sorted, so " b,a,,c " becomes a, b, c.
  BuildMetadata metadata = {{"-tags", " b,a,,c "}};
  Info info = New("attest-agent", "v0.1.0", "", "", metadata);
  EXPECT_EQ(info.tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(info.String(), "v0.1.0");
}

TEST(BuildInfo, ShortCommitRules) {
  struct Case {
    const char* commit;
    const char* want;
  } cases[] = {
      {"0123456789ab", "0123456789ab"},           // exactly 12: whole
      {"0123456789abc", "0123456789ab"},          // 13 without dash: cut
      {"0123-56789abcdef", "0123-56789abcdef"},   // dash in the first 12: whole
      {"0123456789ab-dirty", "0123456789ab"},     // dash after the first 12: cut
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortCommit(c.commit), c.want) << c.commit;
}

}  // namespace
}  // namespace tavrik::buildinfo
