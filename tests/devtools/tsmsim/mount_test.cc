// SPDX-License-Identifier: Apache-2.0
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
#include <vector>

#include "devservice/hardware.h"
#include "env/fs.h"
#include "hwreport/bytes.h"
#include "hwreport/snp.h"
#include "hwreport/tdx.h"
#include "support/error_matchers.h"
#include "support/tsm_sim.h"
#include "text/text.h"

namespace tavrik::tsmsim {
namespace {

namespace hw = hwreport;
namespace verify = devservice::hardware;

std::string Read(const std::string& path) {
  auto content = base::ReadFile(path);
  EXPECT_THAT(content, testsupport::Succeeds()) << path;
  return content.ok() ? *content : "";
}

// errno of writing `data` to `path` in one open/write/close (0 on success).
int WriteErrno(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return errno;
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
    modes[file.path().filename().string()] = info.st_mode & 07777;
  }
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
  EXPECT_EQ(Read(entry + "/outblob"), report);
  ASSERT_EQ(WriteErrno(entry + "/privlevel", "1"), 0);
  EXPECT_EQ(base::TrimSpace(Read(entry + "/generation")), "2");
  EXPECT_EQ(hw::LoadLe32(Read(entry + "/outblob"), hw::kSNPVMPLOffset), 1u);
  EXPECT_EQ(WriteErrno(entry + "/privlevel", "4"), EINVAL);
  EXPECT_EQ(WriteErrno(entry + "/inblob", std::string(65, 'x')), EFBIG);
  EXPECT_TRUE(verify::VerifySnp(Read(entry + "/outblob"), Read(entry + "/auxblob"), sim.Roots().snp_ark).ok());

  EXPECT_EQ(::rmdir(entry.c_str()), 0);
  EXPECT_THAT(sim.Entries(), ::testing::IsEmpty());
}

// The names and permission bits of an entry's files.
std::map<std::string, unsigned> Listing(const std::string& entry) {
  std::map<std::string, unsigned> modes;
  for (const auto& file : std::filesystem::directory_iterator(entry)) {
    struct stat info {};
    EXPECT_EQ(::stat(file.path().c_str(), &info), 0);
    modes[file.path().filename().string()] = info.st_mode & 07777;
  }
  return modes;
}

TEST(MountTest, ATdxGuestGivesQuotesAndRefusesPrivlevel) {
  testsupport::TsmSim sim("tdx_guest");
  if (!sim.mounted()) GTEST_SKIP() << sim.skip_reason();
  const std::string entry = sim.root() + "/e";
  ASSERT_EQ(::mkdir(entry.c_str(), 0700), 0);
  EXPECT_EQ(Listing(entry), (std::map<std::string, unsigned>{
                                {"generation", 0444}, {"inblob", 0200}, {"outblob", 0444}, {"provider", 0444}}));
  EXPECT_EQ(Read(entry + "/provider"), "tdx_guest\n");
  EXPECT_EQ(WriteErrno(entry + "/privlevel", "0"), ENOENT);
  ASSERT_EQ(WriteErrno(entry + "/inblob", std::string(64, 'q')), 0);
  auto claims = verify::VerifyTdx(Read(entry + "/outblob"), sim.Roots().tdx_root);
  ASSERT_THAT(claims, testsupport::Succeeds());
  EXPECT_EQ(claims->report_data, std::string(64, 'q'));

  // The certification data as a version 4 quote parser reads it: type 6
  // (QE report, its signature, the QE authentication data), and in it type 5,
  // the PEM chain of the PCK certificate.
  std::string quote = Read(entry + "/outblob");
  ASSERT_GT(quote.size(), hw::kTDXCertificationOffset + 6 + hw::kQEReportSize + 64 + 2);
  EXPECT_EQ(hw::LoadLe16(quote, hw::kTDXCertificationOffset), 6u);
  EXPECT_EQ(hw::LoadLe32(quote, hw::kTDXCertificationOffset + 2), quote.size() - hw::kTDXCertificationOffset - 6);
  size_t auth = hw::kTDXCertificationOffset + 6 + hw::kQEReportSize + 64;
  size_t nested = auth + 2 + hw::LoadLe16(quote, auth);
  EXPECT_EQ(hw::LoadLe16(quote, nested), 5u);
  EXPECT_EQ(hw::LoadLe32(quote, nested + 2), quote.size() - nested - 6);
  EXPECT_TRUE(quote.substr(nested + 6).starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_FALSE(std::filesystem::exists(entry + "/auxblob"));
  EXPECT_EQ(::rmdir(entry.c_str()), 0);
}

// A simulator killed with SIGKILL leaves a dead mount; the next start on
// the same mountpoint removes it, says so, and serves again.
TEST(MountTest, AStartRemovesTheDeadMountOfAKilledSimulator) {
  testsupport::TsmSim sim("sev_guest");
  if (!sim.mounted()) GTEST_SKIP() << sim.skip_reason();
  sim.KillAndRestart();
  ASSERT_TRUE(sim.mounted()) << sim.Log();
  EXPECT_TRUE(sim.LogShows("\"msg\":\"stale mount removed\"")) << sim.Log();
  const std::string entry = sim.root() + "/e";
  ASSERT_EQ(::mkdir(entry.c_str(), 0700), 0) << std::strerror(errno);
  EXPECT_EQ(Read(entry + "/provider"), "sev_guest\n");
  EXPECT_EQ(::rmdir(entry.c_str()), 0);
}

// configfs commits a binary attribute when its file is closed: two writes
// through one open file raise the generation once, at the close.
TEST(MountTest, InblobWritesOfOneOpenFileAreCommittedAtClose) {
  for (const char* provider : {"sev_guest", "tdx_guest"}) {
    SCOPED_TRACE(provider);
    testsupport::TsmSim sim(provider);
    if (!sim.mounted()) GTEST_SKIP() << sim.skip_reason();
    const std::string entry = sim.root() + "/e";
    ASSERT_EQ(::mkdir(entry.c_str(), 0700), 0);
    const std::string report_data = std::string(32, 'a') + std::string(32, 'b');
    int fd = ::open((entry + "/inblob").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::vector<std::string> generations;
    for (size_t half = 0; half < 2; ++half) {
      EXPECT_EQ(::write(fd, report_data.data() + 32 * half, 32), 32);
      generations.emplace_back(base::TrimSpace(Read(entry + "/generation")));
    }
    EXPECT_EQ(::write(fd, "x", 1), -1);  // past 64 bytes
    EXPECT_EQ(errno, EFBIG);
    ASSERT_EQ(::close(fd), 0);
    generations.emplace_back(base::TrimSpace(Read(entry + "/generation")));
    EXPECT_THAT(generations, ::testing::ElementsAre("0", "0", "1"));
    std::string report = Read(entry + "/outblob");
    size_t offset = std::string_view(provider) == "sev_guest" ? hw::kSNPReportDataOffset : hw::kTDXReportDataOffset;
    EXPECT_EQ(report.substr(offset, 64), report_data);
    EXPECT_EQ(::rmdir(entry.c_str()), 0);
  }
}

}  // namespace
}  // namespace tavrik::tsmsim
