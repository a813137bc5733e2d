// TPxProtocol settings rules, its events over a real transfer, and the history file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "engine_fixture.h"
#include "protocols/framework.h"
#include "protocols/protocol_component.h"
#include "protocols/zmodem.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

// TPxProtocol starts with ptNoProtocol, and the MessageLoop exists for the lifetime of each test.
struct Component : ::testing::Test {
    MessageLoop loop;
    TPxProtocol p;
};

TEST_F(Component, WithoutAnEngineNothingStarts) {
    EXPECT_EQ(p.ProtocolType(), ptNoProtocol);
    // With no protocol selected, these calls return without throwing.
    EXPECT_NO_THROW(p.BeginTransmit());
    EXPECT_NO_THROW(p.BeginReceive());
    EXPECT_NO_THROW(p.CancelTransfer());
    // Once an engine is selected, starting without a port throws EPxException with
    // ecPortNotAssigned.
    p.SetProtocolType(ptZmodem);
    try {
        p.BeginTransmit();
        FAIL() << "no port";
    } catch (const EPxException& e) {
        EXPECT_EQ(e.ErrorCode(), ecPortNotAssigned);
    }
}

TEST_F(Component, ZmodemSelectionAndSetterRules) {
    // These are set before any engine exists; the component keeps them and applies them when
    // Zmodem is selected.
    p.SetZmodem8K(true);                     // cached while no engine
    p.SetZmodemFileOption(zfoWriteClobber);
    p.SetZmodemSkipNoFile(true);
    p.SetProtocolType(ptZmodem);
    EXPECT_TRUE(p.Zmodem8K());
    // The 8K option gives a block length of 8192. FinishWait is 20 s and HandshakeWait is 60 s in
    // ticks: 20 * 1675 / 92 = 364 and 60 * 1675 / 92 = 1092.
    EXPECT_EQ(p.Record().BlockLen, 8192);
    EXPECT_EQ(p.FinishWait(), 364);
    EXPECT_EQ(p.HandshakeWait(), 1092);
    EXPECT_EQ(p.Overhead(), 20);
    EXPECT_EQ(p.BlockCheckMethod(), bcmCrc32);
    // The skip-no-file setting adds ZMSKNOLOC to the chosen file option in FileMgmt.
    EXPECT_EQ(ZArea(p.Record()).FileMgmt, ZMSKNOLOC | zfoWriteClobber);

    // zfoWriteCrc is not accepted, so the option set earlier stays and the skip flag is unchanged.
    p.SetZmodemFileOption(zfoWriteCrc);      // refused
    EXPECT_EQ(p.ZmodemFileOption(), zfoWriteClobber);
    EXPECT_TRUE(p.ZmodemSkipNoFile());

    p.SetBlockCheckMethod(bcmCrc16);
    EXPECT_EQ(p.BlockCheckMethod(), bcmCrc16);
    // bcmChecksum is not accepted for Zmodem, so the earlier CRC-16 stays.
    p.SetBlockCheckMethod(bcmChecksum);      // not a Zmodem check
    EXPECT_EQ(p.BlockCheckMethod(), bcmCrc16);

    p.SetProtocolType(ptNoProtocol);
    EXPECT_TRUE(p.Zmodem8K());               // the cached value survives
}

TEST_F(Component, KermitSettingsAreCachedWithTheirLimits) {
    // Each pair is (requested, stored): 1 is stored as 0, and anything above 27 is capped at 27.
    const std::pair<uint16_t, uint16_t> windows[] = {{0, 0}, {1, 0}, {2, 2}, {27, 27}, {40, 27}};
    for (auto [set, stored] : windows) {
        p.SetKermitMaxWindows(set);
        EXPECT_EQ(p.KermitMaxWindows(), stored) << set;
    }
    p.SetKermitMaxLen(2000);
    // The maximum length is capped at 1024. The ASCII end-of-file time-out defaults to 364 ticks,
    // which is 20 s.
    EXPECT_EQ(p.KermitMaxLen(), 1024);
    EXPECT_EQ(p.KermitCtlPrefix(), '#');
    EXPECT_EQ(p.AsciiEOFTimeout(), 364);
}

TEST_F(Component, AssignCopiesSettingsAndEvents) {
    TPxProtocol other;
    other.SetProtocolType(ptZmodem);
    other.SetZmodemRecover(true);
    other.SetHandshakeRetry(7);
    other.SetDestinationDirectory("/dl");
    other.SetKermitMaxLen(500);
    bool fired = false;
    other.OnProtocolError = [&](TPxCustomProtocol&, int) { fired = true; };
    // Assign copies the protocol type, the settings and the event handlers; the source keeps its
    // own.
    p.Assign(other);
    EXPECT_EQ(p.ProtocolType(), ptZmodem);
    EXPECT_EQ(other.ProtocolType(), ptZmodem);
    EXPECT_TRUE(p.ZmodemRecover());
    EXPECT_EQ(p.HandshakeRetry(), 7);
    EXPECT_EQ(p.DestinationDirectory(), "/dl");
    EXPECT_EQ(p.KermitMaxLen(), 500);
    ASSERT_TRUE(p.OnProtocolError);
    // Calling the copied handler reaches the lambda that captured `fired` in the other component.
    p.OnProtocolError(p, 0);
    EXPECT_TRUE(fired);
}

TEST_F(Component, FileNameJoinsTheDestination) {
    struct Case {
        const char* dir;
        const char* name;
        const char* stored;
    } cases[] = {
        {"/dl", "README.TXT", "/dl/README.TXT"},
        {"/dl/", "README.TXT", "/dl/README.TXT"},
        {"", "README.TXT", "README.TXT"},
        {"/dl", "/other/README.TXT", "/other/README.TXT"},
    };
    // A relative name is joined to the destination with one slash, whether or not the directory
    // ends in one. An empty directory leaves the name alone, and an absolute name is kept as
    // given.
    for (auto& c : cases) {
        p.SetDestinationDirectory(c.dir);
        p.SetFileName(c.name);
        EXPECT_EQ(p.FileName(), c.stored);
    }
    // A 300-character mask is cut to 255 characters.
    p.SetFileMask(std::string(300, 'x'));
    EXPECT_EQ(p.FileMask().size(), 255u);
}

// A history writer whose date is left out so the lines can be compared.
std::string WithoutDate(std::string s) {
    // For each key, erases the text from just after the key up to the next " : ", removing the
    // varying date part of "started" and "finished OK" lines.
    for (auto key : {std::string("started on  "), std::string("finished OK ")}) {
        for (size_t k = s.find(key); k != std::string::npos; k = s.find(key, k + key.size())) {
            size_t e = s.find(" : ", k);
            s.erase(k + key.size(), e - k - key.size());
        }
    }
    return s;
}

TEST_F(Component, HistoryLines) {
    TempDir d;
    TPxProtocolLog log;
    log.SetHistoryName(d.file("REZA.HIS"));
    p.SetProtocolLog(&log);
    EXPECT_EQ(log.Protocol(), &p);
    p.SetProtocolType(ptZmodem);
    ProtocolData& r = p.Record();
    r.PathName = "/dl/a.bin";
    r.SrcFileLen = 5000;
    r.ElapsedTicks = 5;             // under a second: CPS is the size
    log.UpdateLog(lfReceiveStart);
    log.UpdateLog(lfReceiveOk);
    // 125 s shows as 2:05, and 250000 bytes over 125 s gives CPS 2000.
    r.ElapsedTicks = Secs2Ticks(125);
    r.SrcFileLen = 250000;
    log.UpdateLog(lfTransmitOk);
    // psCantWriteFile makes the skip line end with the status text "File skipped ".
    r.ProtocolStatus = psCantWriteFile;
    log.UpdateLog(lfReceiveSkip);
    EXPECT_EQ(WithoutDate(ReadFile(d.file("REZA.HIS"))),
              "Zmodem receive started on   : /dl/a.bin\r\n"
              "Zmodem receive finished OK  : /dl/a.bin\r\n"
              "   Elapsed time:   0:00   CPS: 5000   Size: 5000\r\n\r\n"
              "Zmodem transmit finished OK  : /dl/a.bin\r\n"
              "   Elapsed time:   2:05   CPS: 2000   Size: 250000\r\n\r\n"
              "Zmodem receive skipped /dl/a.bin File skipped \r\n\r\n");
}

TEST_F(Component, FailedReceiveDeletesOnlyWhatCannotResume) {
    TempDir d;
    TPxProtocolLog log;
    log.SetHistoryName(d.file("h"));
    p.SetProtocolLog(&log);
    p.SetProtocolType(ptZmodem);
    p.Record().PathName = d.file("part");
    WriteFile(d.file("part"), "partial");
    log.UpdateLog(lfReceiveFail);   // dfNonRecoverable: Zmodem can resume it
    EXPECT_EQ(ReadFile(d.file("part")), "partial");
    // With dfAlways, a failed receive deletes the partial file even though Zmodem could resume it.
    log.SetDeleteFailed(dfAlways);
    log.UpdateLog(lfReceiveFail);
    // access returning non-zero means the partial file no longer exists.
    EXPECT_NE(::access(d.file("part").c_str(), F_OK), 0);
}

TEST(ComponentEvents, ProtocolEventsOnTheOwningThread) {
    TempDir src, dst;
    EnginePair pair;
    WriteFile(src.file("x"), std::string(5000, 'x'));
    pair.A.Files.push_back(src.file("x"));
    pair.Start(pair.A, true);
    // The receiving side as a component over port B.
    TPxProtocol proto;
    // Port B is driven by a TPxProtocol, so its events go through the component's handlers instead
    // of the Side's message target, while A transmits as a normal EnginePair side.
    proto.SetProtocolType(ptZmodem);
    proto.SetUpcaseFileNames(false);
    proto.SetDestinationDirectory(dst.path());
    proto.Record().Port = pair.B.Port;
    std::vector<uint16_t> logs;
    std::vector<std::string> offered;
    bool finished = false;
    int error = 1;
    // The offered name arrives as a path in the destination directory; replacing it redirects
    // where the file is written.
    proto.OnProtocolAccept = [&](TPxCustomProtocol&, bool& accept, std::string& name) {
        offered.push_back(name);
        name = dst.file("renamed");
        accept = true;
    };
    proto.OnProtocolLog = [&](TPxCustomProtocol&, uint16_t l) { logs.push_back(l); };
    proto.OnProtocolFinish = [&](TPxCustomProtocol&, int e) {
        finished = true;
        error = e;
    };
    const EngineEntry& e = EngineFor(ptZmodem);
    // The receive is started through ProtocolStart with the Zmodem receive entry, using the
    // component's own record.
    ProtocolStart(proto.Record(), ptZmodem, e.ReceiveFn, e.ReceivePrep);
    // The loop is pumped for at most 500 rounds of 20 ms, about 10 s, until both ends report
    // finished.
    for (int i = 0; i < 500 && !(finished && pair.A.Finished); ++i) pair.Loop.WaitAndProcess(20);
    ASSERT_TRUE(finished);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(offered, std::vector<std::string>{dst.file("x")});
    EXPECT_EQ(ReadFile(dst.file("renamed")), std::string(5000, 'x'));
    // Only the start and the successful end of the receive are logged.
    EXPECT_EQ(logs, (std::vector<uint16_t>{lfReceiveStart, lfReceiveOk}));
}

}  // namespace
}  // namespace pellix::test
