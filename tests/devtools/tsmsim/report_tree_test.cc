// SPDX-License-Identifier: Apache-2.0
// The simulated report directory as the agent relies on it: generation,
// one report per generation, privlevel, the auxiliary blob and faults.
#include "tsmsim/report_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include "devservice/hardware.h"
#include "hwreport/bytes.h"
#include "hwreport/certs.h"
#include "hwreport/snp.h"
#include "hwreport/tdx.h"
#include "support/dev_peers.h"
#include "support/temp_dir.h"
#include "text/hex.h"
#include "tsmsim/keys.h"

namespace tavrik::tsmsim {
namespace {

namespace hw = hwreport;
namespace verify = devservice::hardware;
using testsupport::Must;

// Exactly 64 bytes, the one length a report is made over. The tests below show both sides of it:
// 65 bytes are refused with -EFBIG, while a shorter value is committed but makes the outblob read
// fail with -EINVAL.
const std::string kReportData(64, 'd');

// Keys are made once for all tests: generating them is the slow part;
// loading them again from the state directory is quick.
const std::string& KeysDir() {
  // Neither static is ever deleted, so the directory's destructor does not run at exit and the
  // path stays valid for any test, whatever the order.
  static testsupport::TempDir* dir = new testsupport::TempDir();
  static const std::string* state = new std::string(*dir / "state");
  return *state;
}

// The first call creates the keys and later ones read them back, so each tree owns its copy of the
// same keys.
SimKeys CopyKeys() { return Must(LoadOrCreateKeys(KeysDir())); }

// Drives one report tree with faults and delays under the test's control. The callbacks capture
// this, so a Tree must stay where it was built: in a copy they would still use the first object's
// queue and counter.
struct Tree {
  explicit Tree(Provider provider) : tree(CopyKeys(), Options(provider)) {}
  ReportTreeOptions Options(Provider provider) {
    ReportTreeOptions options;
    options.provider = provider;
    options.guest.measurement = std::string(48, 'm');
    // The exchange empties the queue as it hands it over, so a fault is delivered once. One that
    // does not match the current operation must then be kept by the report tree.
    options.take_faults = [this] { return std::exchange(queued, {}); };
    // Counting instead of sleeping keeps the tests quick and lets them check when a delay was
    // taken.
    options.delay = [this] { ++delays; };
    return options;
  }
  // Results are 0 or a negative errno. A mismatch is recorded without ending the test, and callers
  // expecting an error ignore the returned content.
  std::string Read(std::string_view attribute, int expected = 0) {
    std::string content;
    EXPECT_EQ(tree.Read("e", attribute, content), expected) << attribute;
    return content;
  }
  // Replaces the queue instead of adding to it, so faults meant to wait together go into one call.
  void Queue(std::string_view lines) { queued = Must(ParseFaults(lines)); }

  // The queue and the counter are declared before the tree so that they are built before it and
  // destroyed after it, as its callbacks use both.
  std::vector<Fault> queued;
  int delays = 0;
  ReportTree tree;
};

TEST(ReportTreeTest, AnEntryHasTheKernelsAttributes) {
  std::vector<std::pair<std::string, mode_t>> attributes;
  // This list does not depend on a provider; an entry may have fewer files, as a TDX one has no
  // privlevel or auxblob.
  for (const AttributeInfo& attribute : Attributes()) attributes.emplace_back(attribute.name, attribute.mode);
  EXPECT_THAT(attributes, ::testing::UnorderedElementsAre(
                              std::pair<std::string, mode_t>{"provider", 0444}, std::pair{"inblob", 0200},
                              std::pair{"outblob", 0444}, std::pair{"auxblob", 0444}, std::pair{"generation", 0444},
                              std::pair{"privlevel", 0200}, std::pair{"privlevel_floor", 0444}));

  Tree sim(Provider::kSEVGuest);
  EXPECT_EQ(sim.tree.MakeEntry("e"), 0);
  EXPECT_EQ(sim.tree.MakeEntry("e"), -EEXIST);
  EXPECT_EQ(sim.Read("provider"), "sev_guest\n");
  EXPECT_EQ(sim.Read("generation"), "0\n");
  EXPECT_EQ(sim.Read("privlevel_floor"), "0\n");
  EXPECT_EQ(sim.tree.RemoveEntry("e"), 0);
  EXPECT_THAT(sim.tree.Entries(), ::testing::IsEmpty());
  sim.Read("provider", -ENOENT);
}

TEST(ReportTreeTest, InblobIsCommittedOnceWhenItsFileIsClosed) {
  Tree sim(Provider::kTDXGuest);
  ASSERT_EQ(sim.tree.MakeEntry("e"), 0);
  uint64_t file = 0;
  ASSERT_EQ(sim.tree.Open("e", "inblob", false, true, file), 0);
  ASSERT_EQ(sim.tree.WriteAt(file, 0, kReportData.substr(0, 32)), 0);
  ASSERT_EQ(sim.tree.WriteAt(file, 32, kReportData.substr(32)), 0);
  EXPECT_EQ(sim.Read("generation"), "0\n");
  // 60 + 5 = 65, one byte too many. The refused write does not spoil the commit at the close.
  EXPECT_EQ(sim.tree.WriteAt(file, 60, "12345"), -EFBIG);  // past 64 bytes; the 64 written stay
  sim.tree.Close(file);
  EXPECT_EQ(sim.Read("generation"), "1\n");
  EXPECT_EQ(sim.Read("outblob").substr(hw::kTDXReportDataOffset, 64), kReportData);

  // A short total is committed as it is; no report is made over it.
  ASSERT_EQ(sim.tree.Open("e", "inblob", false, true, file), 0);
  // The new open starts from nothing: were the 5 bytes laid over the earlier 64, the outblob read
  // below would succeed.
  ASSERT_EQ(sim.tree.WriteAt(file, 0, "short"), 0);
  sim.tree.Close(file);
  EXPECT_EQ(sim.Read("generation"), "2\n");
  sim.Read("outblob", -EINVAL);
}

TEST(ReportTreeTest, EveryWriteRaisesTheGenerationAndTheReportIsMadeOncePerGeneration) {
  Tree sim(Provider::kSEVGuest);
  ASSERT_EQ(sim.tree.MakeEntry("e"), 0);
  sim.Read("outblob", -EINVAL);  // no report data yet
  ASSERT_EQ(sim.tree.Write("e", "inblob", kReportData), 0);
  EXPECT_EQ(sim.Read("generation"), "1\n");

  std::string first = sim.Read("outblob");
  EXPECT_EQ(first.size(), hw::kSNPReportSize);
  EXPECT_EQ(sim.Read("outblob"), first);  // the same report, not a new one
  // The certificates belong to the report already made for this generation, so this read leaves
  // the count at 1.
  sim.Read("auxblob");
  EXPECT_EQ(sim.tree.reports_made(), 1u);

  // A second writer with the same data still raises the generation, and
  // the next read makes a new report (ECDSA signatures differ).
  ASSERT_EQ(sim.tree.Write("e", "inblob", kReportData), 0);
  EXPECT_EQ(sim.Read("generation"), "2\n");
  EXPECT_NE(sim.Read("outblob"), first);
  EXPECT_EQ(sim.tree.reports_made(), 2u);

  EXPECT_EQ(sim.tree.Write("e", "inblob", std::string(65, 'x')), -EFBIG);
  ASSERT_EQ(sim.tree.Write("e", "inblob", "short"), 0);
  sim.Read("outblob", -EINVAL);
}

TEST(ReportTreeTest, PrivlevelTakesZeroToThreeOnSevGuestOnly) {
  Tree snp(Provider::kSEVGuest);
  ASSERT_EQ(snp.tree.MakeEntry("e"), 0);
  for (std::string_view bad : {"4", "-1", "x", ""}) EXPECT_EQ(snp.tree.Write("e", "privlevel", bad), -EINVAL) << bad;
  // Refused values leave the generation alone; below, the accepted privlevel and inblob writes
  // raise it by one each, to 2.
  EXPECT_EQ(snp.Read("generation"), "0\n");
  ASSERT_EQ(snp.tree.Write("e", "privlevel", "2\n"), 0);
  ASSERT_EQ(snp.tree.Write("e", "inblob", kReportData), 0);
  EXPECT_EQ(snp.Read("generation"), "2\n");
  EXPECT_EQ(hw::LoadLe32(snp.Read("outblob"), hw::kSNPVMPLOffset), 2u);

  Tree tdx(Provider::kTDXGuest);
  ASSERT_EQ(tdx.tree.MakeEntry("e"), 0);
  EXPECT_EQ(tdx.tree.Write("e", "privlevel", "0"), -ENOENT);  // a TDX entry has no privlevel
}

TEST(ReportTreeTest, ReportsVerifyAgainstTheStoredRoots) {
  // A directory of its own, not the shared one, so the first load has to create the keys that the
  // second must find.
  testsupport::TempDir dir;
  SimKeys keys = Must(LoadOrCreateKeys(dir / "state"));
  verify::HardwareRoots roots{hw::CertificatePem(keys.ark_der), hw::CertificatePem(keys.tdx_root_der)};
  GuestIdentity guest{std::string(48, 'm'), true};

  std::string report = Must(MakeSnpReport(keys, guest, kReportData, 0));
  verify::HardwareClaims snp = Must(verify::VerifySnp(report, MakeSnpCertTable(keys), roots.snp_ark));
  EXPECT_EQ(snp.measurement, base::HexEncode(guest.measurement));
  EXPECT_TRUE(snp.debug);
  EXPECT_EQ(snp.report_data, kReportData);

  std::string quote = Must(MakeTdxQuote(keys, guest, kReportData));
  EXPECT_EQ(quote.substr(hw::kTDXMRTDOffset, 48), guest.measurement);
  EXPECT_EQ(quote.substr(hw::kTDXReportDataOffset, 64), kReportData);
  verify::HardwareClaims tdx = Must(verify::VerifyTdx(quote, roots.tdx_root));
  EXPECT_TRUE(tdx.debug);
  EXPECT_EQ(tdx.report_data, kReportData);

  // A second start loads the same keys instead of making new ones.
  SimKeys again = Must(LoadOrCreateKeys(dir / "state"));
  EXPECT_EQ(again.vcek_der, keys.vcek_der);
  EXPECT_EQ(again.pck_chain_pem, keys.pck_chain_pem);
}

TEST(ReportTreeTest, TheAuxblobIsTheCertificateTableOnSevGuestAndEmptyOnTdxGuest) {
  Tree snp(Provider::kSEVGuest);
  ASSERT_EQ(snp.tree.MakeEntry("e"), 0);
  ASSERT_EQ(snp.tree.Write("e", "inblob", kReportData), 0);
  std::string table = snp.Read("auxblob");
  ASSERT_GE(table.size(), 4 * hw::kCertTableEntrySize);
  std::vector<hw::GUID> guids;
  // Walks the three certificate entries: a 16-byte GUID, then the offset and length as 32-bit
  // numbers, whose sum must stay inside the table. The fourth entry is all zeros and ends the
  // table.
  for (size_t at = 0; at < 3 * hw::kCertTableEntrySize; at += hw::kCertTableEntrySize) {
    hw::GUID guid;
    std::copy_n(table.begin() + static_cast<ptrdiff_t>(at), 16, guid.begin());
    guids.push_back(guid);
    EXPECT_LE(hw::LoadLe32(table, at + 16) + hw::LoadLe32(table, at + 20), table.size());
  }
  EXPECT_THAT(guids, ::testing::UnorderedElementsAre(hw::kARKGUID, hw::kASKGUID, hw::kVCEKGUID));
  EXPECT_EQ(table.substr(3 * hw::kCertTableEntrySize, hw::kCertTableEntrySize),
            std::string(hw::kCertTableEntrySize, '\0'));

  Tree tdx(Provider::kTDXGuest);
  ASSERT_EQ(tdx.tree.MakeEntry("e"), 0);
  ASSERT_EQ(tdx.tree.Write("e", "inblob", kReportData), 0);
  tdx.Read("auxblob", -ENOENT);
  EXPECT_EQ(hw::LoadLe16(tdx.Read("outblob"), 0), 4u);
}

TEST(ReportTreeTest, EachFaultHitsTheNextMatchingOperationOnce) {
  Tree sim(Provider::kSEVGuest);
  sim.Queue("fail-mkdir\n");
  EXPECT_EQ(sim.tree.MakeEntry("e"), -ENOMEM);
  // The failed attempt left nothing behind, or this would give -EEXIST.
  ASSERT_EQ(sim.tree.MakeEntry("e"), 0);

  sim.Queue("ebusy\n");
  EXPECT_EQ(sim.tree.Write("e", "inblob", kReportData), -EBUSY);
  EXPECT_EQ(sim.Read("generation"), "0\n");
  ASSERT_EQ(sim.tree.Write("e", "inblob", kReportData), 0);

  // The generation read passes over eintr, though it was queued first, and takes the fault naming
  // its attribute; eintr waits for the outblob read.
  sim.Queue("eintr\neio generation\n");
  sim.Read("generation", -EIO);
  sim.Read("outblob", -EINTR);
  EXPECT_EQ(sim.Read("outblob").size(), hw::kSNPReportSize);

  // One operation takes one fault: the first read succeeds with no content and the delay stays for
  // the second.
  sim.Queue("empty-outblob\ndelay\n");
  EXPECT_EQ(sim.Read("outblob"), "");
  EXPECT_EQ(sim.delays, 0);
  sim.Read("outblob");
  EXPECT_EQ(sim.delays, 1);

  sim.Queue("generation-race");
  sim.Read("outblob");
  // Only one inblob write has succeeded, giving 1; the race fault raised it to 2 during the
  // outblob read.
  EXPECT_EQ(sim.Read("generation"), "2\n");
}

TEST(ReportTreeTest, BadFaultLinesAreRefused) {
  // In turn: an unknown fault, an unknown target, a target that delay does not take, and the wrong
  // case.
  for (std::string_view line : {"explode", "ebusy nowhere", "delay inblob", "EBUSY"}) {
    EXPECT_FALSE(ParseFaults(line).ok()) << line;
  }
  // The comment, the blank line and the outer spaces are dropped, leaving one fault.
  EXPECT_THAT(Must(ParseFaults("# comment\n\n eio auxblob \n")),
              ::testing::ElementsAre(::testing::Field(&Fault::target, "auxblob")));
}

}  // namespace
}  // namespace tavrik::tsmsim
