// The mounted simulator through the file system, as the agent and the
// kernel's users see it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstring>
#include <map>

#include "base/fs.h"
#include "base/text.h"
#include "devservice/hardware.h"
#include "support/error_matchers.h"
#include "support/tsm_sim.h"

namespace tavrik::tsmsim {
namespace {

namespace hw = devservice::hardware;

// A failed read is recorded as a non-fatal failure and yields an empty string, so the helper can
// sit inside larger expressions and the test carries on to its next check.
std::string Read(const std::string& path) {
  auto content = base::ReadFile(path);
  EXPECT_THAT(content, testsupport::Succeeds()) << path;
  return content.ok() ? *content : "";
}

// errno of writing `data` to `path` in one open/write/close (0 on success).
int WriteErrno(const std::string& path, std::string_view data) {
  // Without O_CREAT, a missing attribute is reported as an error instead of being created. Errors
  // from open and from write come back the same way, so callers can't tell which step refused.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return errno;
  // The errno is saved before close, which could overwrite it.
  int result = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) ? 0 : errno;
  ::close(fd);
  return result;
}

TEST(MountTest, AnEntryBehavesAsTheKernelsReportEntry) {
  testsupport::TsmSim sim("sev_guest");
  if (!sim.mounted()) GTEST_SKIP() << sim.skip_reason();
  const std::string entry = sim.root() + "/e";
  ASSERT_EQ(::mkdir(entry.c_str(), 0700), 0) << std::strerror(errno);

  std::map<std::string, unsigned> modes;
  for (const auto& file : std::filesystem::directory_iterator(entry)) {
    struct stat info {};
    ASSERT_EQ(::stat(file.path().c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permission bits, so a regular file with
    // st_mode 0100444 is stored as 0444.
    modes[file.path().filename().string()] = info.st_mode & 07777;
  }
  // Comparing whole maps makes an extra or missing attribute fail the test, as well as a wrong
  // mode.
  EXPECT_EQ(modes, (std::map<std::string, unsigned>{{"auxblob", 0444}, {"generation", 0444}, {"inblob", 0200},
                                                    {"outblob", 0444}, {"privlevel", 0200},
                                                    {"privlevel_floor", 0444}, {"provider", 0444}}));
  EXPECT_EQ(Read(entry + "/provider"), "sev_guest\n");
  EXPECT_EQ(::open((entry + "/inblob").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EACCES);

  // Two writers of one entry: each write raises the generation, so the
  // first sees that the report it reads is not over its own data alone.
  const std::string report_data(64, 'r');
  ASSERT_EQ(WriteErrno(entry + "/inblob", report_data), 0);
  EXPECT_EQ(base::TrimSpace(Read(entry + "/generation")), "1");
  std::string report = Read(entry + "/outblob");
  ASSERT_EQ(report.size(), hw::kSNPReportSize);
  EXPECT_EQ(report.substr(hw::kSNPReportDataOffset, 64), report_data);
  // With no write in between, a second read must return the same bytes.
  EXPECT_EQ(Read(entry + "/outblob"), report);
  // Setting the privilege level counts as a write too: the generation goes from 1 to 2, and the
  // next report carries level 1.
  ASSERT_EQ(WriteErrno(entry + "/privlevel", "1"), 0);
  EXPECT_EQ(base::TrimSpace(Read(entry + "/generation")), "2");
  EXPECT_EQ(hw::LoadLE32(Read(entry + "/outblob"), hw::kSNPVMPLOffset), 1u);
  EXPECT_EQ(WriteErrno(entry + "/privlevel", "4"), EINVAL);
  // One byte more than the 64 accepted above.
  EXPECT_EQ(WriteErrno(entry + "/inblob", std::string(65, 'x')), EFBIG);
  auto roots = hw::ReadSimulatorRoots(sim.state_dir());
  ASSERT_TRUE(roots.ok());
  // This read follows the two refused writes, so it also shows that they leave the entry able to
  // produce a verifiable report.
  EXPECT_TRUE(hw::VerifySNP(Read(entry + "/outblob"), Read(entry + "/auxblob"), roots->snp_ark).ok());

  // The attribute files are still listed at this point; an ordinary directory would fail with
  // ENOTEMPTY.
  EXPECT_EQ(::rmdir(entry.c_str()), 0);
  EXPECT_THAT(sim.Entries(), ::testing::IsEmpty());
}

TEST(MountTest, ATdxGuestGivesQuotesAndRefusesPrivlevel) {
  testsupport::TsmSim sim("tdx_guest");
  if (!sim.mounted()) GTEST_SKIP() << sim.skip_reason();
  const std::string entry = sim.root() + "/e";
  ASSERT_EQ(::mkdir(entry.c_str(), 0700), 0);
  EXPECT_EQ(Read(entry + "/provider"), "tdx_guest\n");
  // Even level 0 is refused with this provider, whereas the sev_guest entry takes level 1.
  EXPECT_EQ(WriteErrno(entry + "/privlevel", "0"), EINVAL);
  ASSERT_EQ(WriteErrno(entry + "/inblob", std::string(64, 'q')), 0);
  auto roots = hw::ReadSimulatorRoots(sim.state_dir());
  ASSERT_TRUE(roots.ok());
  auto claims = hw::VerifyTDX(Read(entry + "/outblob"), roots->tdx_root);
  ASSERT_THAT(claims, testsupport::Succeeds());
  EXPECT_EQ(claims->report_data, std::string(64, 'q'));
  // Read also returns an empty string on failure, but its own expectation then fails the test, so
  // this passes only for a readable, empty auxblob.
  EXPECT_EQ(Read(entry + "/auxblob"), "");
  EXPECT_EQ(::rmdir(entry.c_str()), 0);
}

}  // namespace
}  // namespace tavrik::tsmsim
