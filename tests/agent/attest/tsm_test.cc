// SPDX-License-Identifier: Apache-2.0
#include "attest/tsm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "env/fs.h"
#include "support/error_matchers.h"
#include "support/fake_tsm.h"
#include "text/text.h"

namespace tavrik::attest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testsupport::DerivedReport;
using testsupport::FakeTsm;

std::array<uint8_t, 64> Data(uint8_t seed) {
  std::array<uint8_t, 64> data;
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
  return data;
}

std::string Bytes(const std::array<uint8_t, 64>& data) {
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The fake kernel, changed where a test asks: entry names from an all-zero
// random source, a step run after a non-empty outblob read, a failing or
// counting removal, entries made by the real mkdir.
class ScriptedKernel : public FakeTsm {
 public:
  bool fixed_name = false;
  std::atomic<int> names_drawn{0};
  std::function<void(const std::string& entry)> after_outblob;
  std::vector<std::string> outblob_reads;
  bool real_mkdir = false;
  std::atomic<int> entries_made{0};
  bool removal_fails = false;
  std::atomic<int> removals{0};

  base::Error RandomBytes(std::span<uint8_t> out) override {
    ++names_drawn;
    if (!fixed_name) return FakeTsm::RandomBytes(out);
    std::fill(out.begin(), out.end(), 0);
    return base::Error();
  }
  base::Result<std::string> ReadFile(const std::string& path, const base::ReadOptions& options) override {
    base::Result<std::string> content = FakeTsm::ReadFile(path, options);
    if (path.ends_with("/outblob")) {
      {
        std::lock_guard lock(mutex_);
        outblob_reads.push_back(path);
      }
      if (content.ok() && !content->empty() && after_outblob) after_outblob(base::DirName(path));
    }
    return content;
  }
  base::Error MakeDir(const std::string& path, mode_t mode) override {
    ++entries_made;
    return real_mkdir ? base::Env::MakeDir(path, mode) : FakeTsm::MakeDir(path, mode);
  }
  base::Error RemoveDir(const std::string& path) override {
    ++removals;
    if (removal_fails) return base::PathError("rmdir", path, EBUSY);
    return FakeTsm::RemoveDir(path);
  }

 private:
  std::mutex mutex_;
};

class TsmReportTest : public ::testing::Test {
 protected:
  // The entry path when the random source gives only zeros.
  std::string Entry() const { return base::JoinPath(fake.root(), "tavrik-0000000000000000"); }
  void UseFixedName() { fake.fixed_name = true; }
  // The attributes of the removed entry, by name.
  std::map<std::string, testsupport::FakeTsmAttribute> Removed(const std::string& entry) {
    auto removed = fake.removed();
    EXPECT_TRUE(removed.contains(entry)) << entry << " was not removed";
    return removed[entry];
  }

  ScriptedKernel fake;
  TsmReporter reporter = fake.NewReporter();
};

TEST_F(TsmReportTest, ReportsOverTheWrittenDataAndRemovesTheEntry) {
  std::string certs(100000, 'c');  // longer than one read
  fake.entry.auxblob = certs;
  auto data = Data(1);

  base::Result<TsmReport> report = reporter.Report("", data);

  ASSERT_THAT(report, testsupport::Succeeds());
  EXPECT_EQ(report->provider, "sev_guest");
  EXPECT_EQ(report->tee, "snp");
  EXPECT_EQ(report->out_blob, DerivedReport(Bytes(data)));
  EXPECT_EQ(report->aux_blob, certs);

  std::vector<std::string> created = fake.created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_THAT(created[0], MatchesRegex(fake.root() + "/tavrik-[0-9a-f]{16}"));
  auto attributes = Removed(created[0]);
  EXPECT_EQ(attributes["inblob"].content, Bytes(data));
  EXPECT_EQ(attributes["privlevel"].content, "");  // priv_level -1 writes nothing
  EXPECT_THAT(fake.RootListing(), IsEmpty());
}

TEST_F(TsmReportTest, ReportLongerThanAPipeBufferIsReadWhole) {
  fake.entry.report = [](std::string_view inblob) { return std::string(300000, 'r') + std::string(inblob); };
  auto data = Data(9);
  base::Result<TsmReport> report = reporter.Report("snp", data);
  ASSERT_THAT(report, testsupport::Succeeds());
  EXPECT_EQ(report->out_blob, std::string(300000, 'r') + Bytes(data));
}

TEST_F(TsmReportTest, EachCallUsesANewEntry) {
  auto first = reporter.Report("", Data(1));
  auto second = reporter.Report("", Data(2));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->out_blob, second->out_blob);
  std::vector<std::string> created = fake.created();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_NE(created[0], created[1]);
  EXPECT_THAT(fake.RootListing(), IsEmpty());
}

TEST_F(TsmReportTest, ConcurrentReportsDoNotCollide) {
  constexpr int kCallers = 4;
  std::vector<base::Result<TsmReport>> results(kCallers, base::Error::New("not run"));
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { results[i] = reporter.Report("", Data(static_cast<uint8_t>(i))); });
  }
  for (std::thread& caller : callers) caller.join();
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_THAT(results[i], testsupport::Succeeds());
    EXPECT_EQ(results[i]->out_blob, DerivedReport(Bytes(Data(static_cast<uint8_t>(i)))));
  }
  EXPECT_EQ(fake.removed().size(), static_cast<size_t>(kCallers));
  EXPECT_THAT(fake.RootListing(), IsEmpty());
}

TEST_F(TsmReportTest, EntryPathIsJoinedAndCleaned) {
  reporter.root = fake.root() + "//";
  UseFixedName();
  ASSERT_TRUE(reporter.Report("", Data(1)).ok());
  EXPECT_THAT(fake.created(), ElementsAre(fake.root() + "/tavrik-0000000000000000"));
}

TEST_F(TsmReportTest, ProviderDecidesTheTEEAndMustMatchTheRequest) {
  struct Case {
    std::string provider;
    std::string requested;
    std::string tee;    // on success
    std::string error;  // otherwise
  };
  const Case cases[] = {
      {"sev_guest\n", "", "snp", ""},
      {" \ttdx_guest \n", "", "tdx", ""},
      {"sev_guest", "snp", "snp", ""},
      {"tdx_guest\n", "tdx", "tdx", ""},
      {"SEV_GUEST\n", "", "", R"(attest: unsupported tsm provider "SEV_GUEST")"},
      {"sev_guest2", "", "", R"(attest: unsupported tsm provider "sev_guest2")"},
      {"sev guest", "snp", "", R"(attest: unsupported tsm provider "sev guest")"},
      {"\n", "", "", R"(attest: unsupported tsm provider "")"},
      {"tdx_guest\x01\n", "", "", R"(attest: unsupported tsm provider "tdx_guest\x01")"},
      {"sev\"guest", "", "", R"(attest: unsupported tsm provider "sev\"guest")"},
      {"sev_guest\n", "tdx", "", R"(attest: requested tee "tdx" but tsm provider is "sev_guest")"},
      {"tdx_guest", "snp", "", R"(attest: requested tee "snp" but tsm provider is "tdx_guest")"},
      {"sev_guest", "SNP", "", R"(attest: requested tee "SNP" but tsm provider is "sev_guest")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "provider " << c.provider << " requested " << c.requested);
    fake.entry.provider = c.provider;
    reporter.priv_level = 1;
    base::Result<TsmReport> report = reporter.Report(c.requested, Data(4));
    auto attributes = Removed(fake.created().back());
    EXPECT_THAT(fake.RootListing(), IsEmpty());
    if (c.error.empty()) {
      ASSERT_THAT(report, testsupport::Succeeds());
      EXPECT_EQ(report->tee, c.tee);
      EXPECT_EQ(report->provider, base::TrimSpace(c.provider));
      continue;
    }
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().message(), c.error);
    EXPECT_TRUE(report.error().cause().ok());
    // Refused before anything is written to the entry.
    EXPECT_EQ(attributes["inblob"].content, "");
    EXPECT_EQ(attributes["privlevel"].content, "");
  }
}

TEST_F(TsmReportTest, PrivilegeLevelIsWrittenOnlyForSNPWhenNotNegative) {
  struct Case {
    const char* provider;
    int level;
    const char* written;
  };
  const Case cases[] = {
      {"sev_guest", -1, ""}, {"sev_guest", 0, "0"}, {"sev_guest", 2, "2"},
      {"sev_guest", 3, "3"}, {"tdx_guest", 0, ""}, {"tdx_guest", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.provider << " privlevel " << c.level);
    fake.entry.provider = c.provider;
    reporter.priv_level = c.level;
    base::Result<TsmReport> report = reporter.Report("", Data(3));
    ASSERT_THAT(report, testsupport::Succeeds());
    EXPECT_EQ(Removed(fake.created().back())["privlevel"].content, c.written);
  }
}

TEST_F(TsmReportTest, PrivilegeLevelAboveTheKernelsMaximumIsRefusedByTheKernel) {
  // The reporter passes the level on as it is; the kernel takes 0 to 3.
  UseFixedName();
  reporter.priv_level = 123;
  base::Result<TsmReport> report = reporter.Report("", Data(3));
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message(), "attest: write privlevel: write " + Entry() + "/privlevel: invalid argument");
  EXPECT_THAT(fake.RootListing(), IsEmpty());
}

TEST_F(TsmReportTest, MissingAttributeIsCreatedWithoutPermissions) {
  fake.entry.missing = {"privlevel"};
  reporter.priv_level = 2;
  ASSERT_TRUE(reporter.Report("", Data(1)).ok());
  auto attributes = Removed(fake.created().back());
  ASSERT_TRUE(attributes.contains("privlevel"));
  EXPECT_EQ(attributes["privlevel"].mode, 0u);
}

TEST_F(TsmReportTest, GenerationsAreComparedTrimmed) {
  fake.entry.generation = "5";
  fake.after_outblob = [](const std::string& entry) { WriteText(base::JoinPath(entry, "generation"), "5\n"); };
  base::Result<TsmReport> report = reporter.Report("", Data(1));
  ASSERT_THAT(report, testsupport::Succeeds());
}

TEST_F(TsmReportTest, OutblobIsReadOnceFromTheEntry) {
  UseFixedName();
  ASSERT_TRUE(reporter.Report("", Data(1)).ok());
  EXPECT_THAT(fake.outblob_reads, ElementsAre(base::JoinPath(Entry(), "outblob")));
}

TEST_F(TsmReportTest, MissingOrUnreadableAuxblobIsNotAnError) {
  auto directory = [](const std::string& entry) { fs::create_directory(base::JoinPath(entry, "auxblob")); };
  for (bool as_directory : {false, true}) {
    SCOPED_TRACE(as_directory ? "auxblob is a directory" : "auxblob missing");
    fake.entry.auxblob.reset();
    fake.entry.customize = as_directory ? std::function<void(const std::string&)>(directory) : nullptr;
    base::Result<TsmReport> report = reporter.Report("", Data(1));
    ASSERT_THAT(report, testsupport::Succeeds());
    EXPECT_EQ(report->aux_blob, "");
    EXPECT_FALSE(report->out_blob.empty());
  }
  EXPECT_THAT(fake.RootListing(), IsEmpty());
}

// Each failing step: its exact message, whether the cause is the system
// error underneath, and the entry removed afterwards.
struct FailureCase {
  const char* name;
  std::function<void(testsupport::FakeTsmEntry&, ScriptedKernel&)> setup;
  std::string message;  // "{E}" stands for the entry path
  int errno_code;       // of the wrapped system error; 0: no cause
};

std::string Expand(std::string message, const std::string& entry) {
  for (size_t at; (at = message.find("{E}")) != std::string::npos;) message.replace(at, 3, entry);
  return message;
}

auto Replace(const char* attribute, const char* how) {
  return [attribute, how](testsupport::FakeTsmEntry& entry, ScriptedKernel&) {
    entry.customize = [attribute, how](const std::string& path) {
      std::string target = base::JoinPath(path, attribute);
      fs::remove(target);
      if (std::string_view(how) == "directory") fs::create_directory(target);
      if (std::string_view(how) == "full") fs::create_symlink("/dev/full", target);
    };
  };
}

// A fault of the report tree, in its text form.
auto KernelFault(const char* text) {
  return [text](testsupport::FakeTsmEntry&, ScriptedKernel& k) {
    for (tsmsim::Fault& fault : testsupport::Must(tsmsim::ParseFaults(text))) k.Queue(std::move(fault));
  };
}

class TsmFailureTest : public TsmReportTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TsmFailureTest, FailsWithTheStepsErrorAndRemovesTheEntry) {
  const FailureCase& c = GetParam();
  UseFixedName();
  reporter.priv_level = 0;
  bool on_outblob_called = false;
  fake.after_outblob = [&on_outblob_called](const std::string&) { on_outblob_called = true; };
  c.setup(fake.entry, fake);

  base::Result<TsmReport> report = reporter.Report("", Data(1));

  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message(), Expand(c.message, Entry()));
  const auto* cause = report.error().As<base::SystemError>();
  if (c.errno_code != 0) {
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code(), c.errno_code);
  } else {
    EXPECT_TRUE(report.error().cause().ok());
  }
  if (std::string_view(c.name) == "empty_outblob") {
    EXPECT_FALSE(on_outblob_called);
  }
  EXPECT_EQ(fake.created().size(), 1u);
  Removed(Entry());
  EXPECT_THAT(fake.RootListing(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TsmFailureTest,
    ::testing::Values(
        FailureCase{"provider_missing",
                    [](testsupport::FakeTsmEntry& e, ScriptedKernel&) { e.provider.reset(); },
                    "attest: read tsm provider: open {E}/provider: no such file or directory", ENOENT},
        FailureCase{"privlevel_not_openable", Replace("privlevel", "directory"),
                    "attest: write privlevel: open {E}/privlevel: is a directory", EISDIR},
        FailureCase{"privlevel_write_fails", Replace("privlevel", "full"),
                    "attest: write privlevel: write {E}/privlevel: no space left on device", ENOSPC},
        FailureCase{"inblob_not_openable", Replace("inblob", "directory"),
                    "attest: write inblob: open {E}/inblob: is a directory", EISDIR},
        FailureCase{"inblob_write_fails", Replace("inblob", "full"),
                    "attest: write inblob: write {E}/inblob: no space left on device", ENOSPC},
        FailureCase{"first_generation_missing",
                    [](testsupport::FakeTsmEntry& e, ScriptedKernel&) { e.missing.insert("generation"); },
                    "attest: read generation: open {E}/generation: no such file or directory", ENOENT},
        FailureCase{"second_generation_missing",
                    [](testsupport::FakeTsmEntry&, ScriptedKernel& k) {
                      k.after_outblob = [&k](const std::string& entry) { k.Hide(entry, "generation"); };
                    },
                    "attest: read generation: open {E}/generation: no such file or directory", ENOENT},
        FailureCase{"outblob_missing",
                    [](testsupport::FakeTsmEntry& e, ScriptedKernel&) { e.missing.insert("outblob"); },
                    "attest: read outblob: open {E}/outblob: no such file or directory", ENOENT},
        FailureCase{"outblob_unreadable", Replace("outblob", "directory"),
                    "attest: read outblob: read {E}/outblob: is a directory", EISDIR},
        FailureCase{"empty_outblob",
                    [](testsupport::FakeTsmEntry& e, ScriptedKernel&) {
                      e.report = [](std::string_view) { return std::string(); };
                    },
                    "attest: empty outblob", 0},
        FailureCase{"generation_changed",
                    [](testsupport::FakeTsmEntry& e, ScriptedKernel& k) {
                      e.generation = "5\n";
                      k.after_outblob = [](const std::string& entry) {
                        WriteText(base::JoinPath(entry, "generation"), "6\n");
                      };
                    },
                    "attest: tsm report entry modified concurrently (generation 5 -> 6)", 0},
        // The kernel's own failures and counter: privlevel and inblob are
        // one commit each, so the race follows generation 2.
        FailureCase{"kernel_outblob_fails", KernelFault("eio"),
                    "attest: read outblob: read {E}/outblob: input/output error", EIO},
        FailureCase{"kernel_inblob_busy", KernelFault("ebusy inblob"),
                    "attest: write inblob: write {E}/inblob: device or resource busy", EBUSY},
        FailureCase{"kernel_generation_race", KernelFault("generation-race"),
                    "attest: tsm report entry modified concurrently (generation 2 -> 3)", 0}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(TsmReportTest, OutblobLargerThanTheLimitIsRefused) {
  UseFixedName();
  fake.entry.report = [](std::string_view) { return std::string(kMaxTSMAttribute + 1, 'r'); };
  base::Result<TsmReport> report = reporter.Report("", Data(1));
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message(), "attest: read outblob: read " + Entry() + "/outblob: larger than 1048576 bytes");
  EXPECT_THAT(fake.RootListing(), IsEmpty());
}

TEST_F(TsmReportTest, InterruptedAttributeReadsAndWritesAreRetried) {
  for (const char* text : {"eintr outblob", "eintr inblob", "eintr generation", "eintr provider"}) {
    for (tsmsim::Fault& fault : testsupport::Must(tsmsim::ParseFaults(text))) fake.Queue(std::move(fault));
  }
  auto data = Data(2);
  base::Result<TsmReport> report = reporter.Report("", data);
  ASSERT_THAT(report, testsupport::Succeeds());
  EXPECT_EQ(report->out_blob, DerivedReport(Bytes(data)));
}

TEST_F(TsmReportTest, KernelThatCannotMakeTheEntryFailsTheReport) {
  UseFixedName();
  fake.Queue(tsmsim::Fault{.error = ENOMEM, .target = "mkdir"});
  base::Result<TsmReport> report = reporter.Report("", Data(1));
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message(), "attest: create tsm report entry: mkdir " + Entry() + ": cannot allocate memory");
  EXPECT_EQ(fake.removals, 0);
  EXPECT_THAT(fake.RootListing(), IsEmpty());
}

TEST_F(TsmReportTest, EntryThatCannotBeCreatedIsNotRemoved) {
  fake.real_mkdir = true;  // the system's: one mkdir
  UseFixedName();
  ASSERT_TRUE(fs::create_directory(Entry()));

  base::Result<TsmReport> report = reporter.Report("", Data(1));

  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message(), "attest: create tsm report entry: mkdir " + Entry() + ": file exists");
  ASSERT_NE(report.error().As<base::SystemError>(), nullptr);
  EXPECT_EQ(report.error().As<base::SystemError>()->code(), EEXIST);
  EXPECT_EQ(fake.removals, 0);
  EXPECT_TRUE(fs::is_directory(Entry()));
}

TEST_F(TsmReportTest, FailedRemovalIsIgnoredAndLeavesTheEntry) {
  UseFixedName();
  fake.removal_fails = true;
  base::Result<TsmReport> report = reporter.Report("", Data(1));
  ASSERT_THAT(report, testsupport::Succeeds());
  EXPECT_TRUE(fs::is_directory(Entry()));
}

TEST_F(TsmReportTest, MissingOrNonDirectoryRootIsUnavailable) {
  std::string file = base::JoinPath(fake.base(), "file");
  WriteText(file, "not a directory");

  for (const std::string& root : {base::JoinPath(fake.base(), "missing"), file}) {
    SCOPED_TRACE(root);
    reporter.root = root;
    base::Result<TsmReport> report = reporter.Report("", Data(1));
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().rep(), ErrTsmUnavailable().rep());  // unwrapped
    EXPECT_EQ(report.error().message(),
              "attest: configfs-tsm not available (is this a confidential VM with configfs mounted?)");
  }
  EXPECT_EQ(fake.entries_made, 0);
  EXPECT_EQ(fake.names_drawn, 0);
  EXPECT_FALSE(fs::exists(base::JoinPath(fake.base(), "missing")));
}

TEST(TsmReporter, AvailableOnlyForAnExistingDirectory) {
  FakeTsm fake;
  auto path = [&fake](const char* name) { return base::JoinPath(fake.base(), name); };
  WriteText(path("file"), "x");
  fs::create_directory_symlink(fake.root(), path("link-to-dir"));
  fs::create_symlink(path("file"), path("link-to-file"));
  fs::create_symlink(path("missing"), path("dangling"));
  struct Case {
    std::string root;
    bool available;
  };
  for (const Case& c : {Case{fake.root(), true}, Case{path("link-to-dir"), true}, Case{path("missing"), false},
                        Case{path("file"), false}, Case{path("link-to-file"), false},
                        Case{path("dangling"), false}}) {
    EXPECT_EQ(NewTsmReporter(c.root, base::Env::Default()).Available(), c.available) << c.root;
  }
  EXPECT_FALSE(fs::exists(path("missing")));
}

TEST(TsmReporter, NewReporterDefaults) {
  TsmReporter reporter = NewTsmReporter("", base::Env::Default());
  EXPECT_EQ(reporter.root, "/sys/kernel/config/tsm/report");
  EXPECT_EQ(reporter.priv_level, -1);
  EXPECT_EQ(reporter.environment, &base::Env::Default());
  EXPECT_EQ(NewTsmReporter("/elsewhere", base::Env::Default()).root, "/elsewhere");
}

TEST(TsmReporter, DefaultOperationsOnAPlainDirectory) {
  // Without the kernel, a new entry has no attributes: the report fails at
  // the provider, and the default removal still deletes the entry.
  FakeTsm fake;
  base::Result<TsmReport> report = NewTsmReporter(fake.root(), base::Env::Default()).Report("", Data(1));
  ASSERT_FALSE(report.ok());
  EXPECT_THAT(report.error().message(),
              MatchesRegex("attest: read tsm provider: open " + fake.root() +
                           "/tavrik-[0-9a-f]{16}/provider: no such file or directory"));
  EXPECT_THAT(fake.RootListing(), IsEmpty());
}

TEST(TsmReporter, TEEForProviderIsExact) {
  EXPECT_EQ(TeeForProvider("sev_guest"), "snp");
  EXPECT_EQ(TeeForProvider("tdx_guest"), "tdx");
  for (const char* other : {"", "SEV_GUEST", "sev_guest2", "sev", " sev_guest", "tdx_guest\n", "snp"}) {
    EXPECT_EQ(TeeForProvider(other), "") << other;
  }
}

TEST(TsmReporter, ReadTrim) {
  FakeTsm fake;
  std::string path = base::JoinPath(fake.base(), "value");
  WriteText(path, " \t\n 5 6\r\n\v\f ");
  base::Result<std::string> value = ReadTrim(path, base::Env::Default());
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "5 6");

  base::Result<std::string> missing = ReadTrim(path + "-missing", base::Env::Default());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + path + "-missing: no such file or directory");
  EXPECT_NE(missing.error().As<base::SystemError>(), nullptr);
}

TEST(TsmReporter, EntryNamesAreRandomHex) {
  std::string first = NewEntryName(base::Env::Default());
  std::string second = NewEntryName(base::Env::Default());
  EXPECT_THAT(first, MatchesRegex("tavrik-[0-9a-f]{16}"));
  EXPECT_THAT(second, MatchesRegex("tavrik-[0-9a-f]{16}"));
  EXPECT_NE(first, second);
}

TEST(TsmReporter, MakeEntryDirCreatesOnePrivateDirectory) {
  FakeTsm fake;
  std::string entry = base::JoinPath(fake.root(), "entry");
  ASSERT_TRUE(MakeEntryDir(base::Env::Default(), entry).ok());
  struct stat info;
  ASSERT_EQ(::stat(entry.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  EXPECT_EQ(MakeEntryDir(base::Env::Default(), entry).message(), "mkdir " + entry + ": file exists");
  std::string nested = base::JoinPath(fake.root(), "no/parents");
  base::Error error = MakeEntryDir(base::Env::Default(), nested);
  EXPECT_EQ(error.message(), "mkdir " + nested + ": no such file or directory");
  ASSERT_NE(error.As<base::SystemError>(), nullptr);
  EXPECT_EQ(error.As<base::SystemError>()->code(), ENOENT);
}

TEST(TsmReporter, RemoveEntryDeletesAFileOrAnEmptyDirectory) {
  FakeTsm fake;
  auto path = [&fake](const char* name) { return base::JoinPath(fake.base(), name); };
  WriteText(path("file"), "x");
  fs::create_directory(path("empty"));
  fs::create_directories(path("full/child"));

  EXPECT_TRUE(RemoveEntry(base::Env::Default(), path("file")).ok());
  EXPECT_TRUE(RemoveEntry(base::Env::Default(), path("empty")).ok());
  EXPECT_FALSE(fs::exists(path("file")));
  EXPECT_FALSE(fs::exists(path("empty")));
  EXPECT_EQ(RemoveEntry(base::Env::Default(), path("full")).message(), "remove " + path("full") + ": directory not empty");
  EXPECT_TRUE(fs::exists(path("full/child")));
  EXPECT_FALSE(RemoveEntry(base::Env::Default(), path("missing")).ok());
}

}  // namespace
}  // namespace tavrik::attest
