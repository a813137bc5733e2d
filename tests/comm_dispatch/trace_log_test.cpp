// Trace and dispatch-log files, to the byte.
#include <gmock/gmock.h>

#include "comm/error_codes.h"
#include "comm/trace_log.h"
#include "dispatch_fixture.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

// Header every dispatch-log dump begins with; columns are fixed width and lines end in CRLF.
const char* const kLogHead =
    "Time      Type      SubType       Data  OtherData\r\n"
    "----      ----      -------       ----  ---------\r\n";

class TraceLogTest : public SimPortTest {
protected:
    // Dumps port_'s trace, or its dispatch log when log is set, to a temp file and returns its
    // bytes; the file is removed so a later dump starts from no file.
    std::string Dump(bool hex, bool log = false) {
        std::string f = dir_.file(log ? "p.log" : "p.trc");
        EXPECT_EQ(log ? DumpDispatchLog(port_, f, hex) : DumpTrace(port_, f, hex), 0);
        std::string text = ReadFile(f);
        std::remove(f.c_str());
        return text;
    }
    void Entries(const std::vector<std::pair<char, uint8_t>>& entries) {
        for (auto [k, c] : entries) AddTraceEntry(port_, k, c);
    }
    TempDir dir_;
};

// A run of one kind shares a heading, unknown kinds show as Special-<kind>, runs are split by a
// blank line, and unprintable bytes go in brackets; a space is [20] in hex mode but stays a plain
// space in decimal mode.
TEST_F(TraceLogTest, TraceRunsInHexAndDecimal) {
    const std::vector<std::pair<char, uint8_t>> entries = {
        {'R', 'a'}, {'R', 'b'}, {'R', 1}, {'T', ' '}, {'T', 'x'}, {'E', 255}};
    ASSERT_EQ(InitTracing(port_, 100), 0);
    Entries(entries);
    EXPECT_EQ(Dump(true), "Receive: \r\nab[01]\r\n\r\nTransmit: \r\n[20]x\r\n\r\nSpecial-E: \r\n[FF]");
    ASSERT_EQ(InitTracing(port_, 100), 0);
    Entries(entries);
    EXPECT_EQ(Dump(false), "Receive: \r\nab[1]\r\n\r\nTransmit: \r\n x\r\n\r\nSpecial-E: \r\n[255]");
}

TEST_F(TraceLogTest, TraceLinesStopBefore79Columns) {
    ASSERT_EQ(InitTracing(port_, 200), 0);
    // A line takes 78 bytes, so 100 entries give 78 and then 22.
    for (int i = 0; i < 100; ++i) AddTraceEntry(port_, 'R', 'A');
    EXPECT_EQ(Dump(true), "Receive: \r\n" + std::string(78, 'A') + "\r\n" + std::string(22, 'A'));
    ASSERT_EQ(InitTracing(port_, 200), 0);
    for (int i = 0; i < 40; ++i) AddTraceEntry(port_, 'R', 0);
    std::string line;
    // A bracketed byte takes 4 columns: 19 use 76 and a 20th would pass 78, so 40 entries split
    // 19, 19 and 2.
    for (int i = 0; i < 19; ++i) line += "[00]";
    EXPECT_EQ(Dump(true), "Receive: \r\n" + line + "\r\n" + line + "\r\n[00][00]");
}

TEST_F(TraceLogTest, WrappedTraceIsWrittenOldestFirstThenFreed) {
    ASSERT_EQ(InitTracing(port_, 4), 0);
    // The ring keeps 4 entries, so of six the oldest two are overwritten and 3456 is written
    // oldest first.
    for (char c : std::string("123456")) AddTraceEntry(port_, 'R', c);
    EXPECT_EQ(Dump(true), "Receive: \r\n3456");
    // Dumped means off and freed: nothing is recorded or written afterwards.
    AddTraceEntry(port_, 'R', 'z');
    std::string f = dir_.file("again.trc");
    EXPECT_EQ(DumpTrace(port_, f, true), 0);
    EXPECT_EQ(ReadFile(f), "");
    EXPECT_EQ(InitTracing(port_, 32761), ecBadArgument);
}

TEST_F(TraceLogTest, GetCharAndPutBlockAreTraced) {
    ASSERT_EQ(InitTracing(port_, 100), 0);
    ASSERT_EQ(PutString(port_, "hi"), 0);
    // Incoming bytes are traced when GetChar takes them, not on arrival, so only the two read
    // before StopTracing appear, after the Transmit run recorded first.
    Feed("yo!");
    EXPECT_EQ(GetChar(port_), 'y');
    EXPECT_EQ(GetChar(port_), 'o');
    StopTracing(port_);
    EXPECT_EQ(GetChar(port_), '!');   // paused: not recorded
    EXPECT_EQ(Dump(false), "Transmit: \r\nhi\r\n\r\nReceive: \r\nyo");
}

TEST_F(TraceLogTest, AppendAddsToAnExistingFile) {
    std::string f = dir_.file("a.trc");
    WriteFile(f, "old");
    ASSERT_EQ(InitTracing(port_, 10), 0);
    AddTraceEntry(port_, 'T', 'n');
    ASSERT_EQ(AppendTrace(port_, f, true), 0);
    EXPECT_EQ(ReadFile(f), "oldTransmit: \r\nn");
}

TEST_F(TraceLogTest, WriteErrorIsReportedAndTheBufferStillFreed) {
    ASSERT_EQ(InitTracing(port_, 10), 0);
    AddTraceEntry(port_, 'T', 'n');
    // The missing directory makes the dump fail; the buffer is freed anyway, so the next dump
    // writes an empty file.
    EXPECT_LT(DumpTrace(port_, dir_.file("no/such/dir.trc"), true), 0);
    EXPECT_EQ(DumpTrace(port_, dir_.file("x.trc"), true), 0);
    EXPECT_EQ(ReadFile(dir_.file("x.trc")), "");
}

// A default name (not the user's) is never written through a symbolic link,
// in either mode and for either recorder; a name the user gave is.
TEST_F(TraceLogTest, DefaultNameIsNotWrittenThroughASymlink) {
    WriteFile(dir_.file("victim"), "keep");
    ASSERT_EQ(symlink(dir_.file("victim").c_str(), dir_.file("link").c_str()), 0);
    for (bool append : {false, true}) {
        // Re-armed on each pass because every failed dump frees the buffer.
        ASSERT_EQ(InitTracing(port_, 10), 0);
        AddTraceEntry(port_, 'T', 'n');
        const std::string f = dir_.file("link");
        // The trailing false marks f as a default name, so the link is refused with a negative
        // result.
        EXPECT_LT(append ? AppendTrace(port_, f, true, false) : DumpTrace(port_, f, true, false), 0);
        ASSERT_EQ(InitDispatchLog(port_, 1000), 0);
        ASSERT_EQ(AddDispatchEntry(port_, dltDispatch, dlsNone, 0, nullptr, 0), 0);
        EXPECT_LT(append ? AppendDispatchLog(port_, f, true, false) : DumpDispatchLog(port_, f, true, false), 0);
        EXPECT_EQ(ReadFile(dir_.file("victim")), "keep");
    }
    ASSERT_EQ(InitTracing(port_, 10), 0);
    AddTraceEntry(port_, 'T', 'n');
    // Without that argument the name counts as the user's, and the link is followed to victim.
    EXPECT_EQ(AppendTrace(port_, dir_.file("link"), true), 0);
    EXPECT_EQ(ReadFile(dir_.file("victim")), "keepTransmit: \r\nn");
}

// Reopens port_ under a manual clock so that logged times are the clock's elapsed time since the
// open.
class DispatchLogTest : public TraceLogTest {
protected:
    void SetUp() override {
        TraceLogTest::SetUp();
        ClosePort(port_);   // reopen under the manual clock: times count from the open
        // Installed before Open so the open time is read from clock_.
        scoped_ = std::make_unique<ScopedClock>(clock_);
        port_ = Open("SIM1");
        ASSERT_GT(port_, 0);
        SetPortOptions(port_, 0);
        RegisterTriggerHandler(port_, [this](MessageTarget*, MsgId m, WParam w, LParam l) { rec_.Handle(port_, m, w, l); },
                               &rec_, true);
    }
    void TearDown() override {
        TraceLogTest::TearDown();
        // Uninstalled only after the base teardown, so that teardown still runs under the manual
        // clock.
        scoped_.reset();
    }
    ManualClock clock_{70000};
    std::unique_ptr<ScopedClock> scoped_;
};

// Time is 8 decimal digits since the open (12, then 12 + 1222 = 1234), followed by type, subtype,
// the value as 4 hex digits and the extra bytes in trace notation; a modem-status record adds a
// line naming its lines, indented 40 columns.
TEST_F(DispatchLogTest, RecordsInTheirColumns) {
    ASSERT_EQ(InitDispatchLog(port_, 1000), 0);
    clock_.Advance(12);
    AddDispatchEntry(port_, dltDispatch, dlsReadCom, 3, "ab\x01", 3);
    clock_.Advance(1222);
    AddDispatchEntry(port_, dltTrigger, dlsAvail, 0x1F, nullptr, 0);
    AddDispatchEntry(port_, dltDispatch, dlsModemStatus, 0xB1, nullptr, 0);
    AddDispatchEntry(port_, dltError, dlsNone, 0, nullptr, 0);
    const std::string x50(50, 'x');
    // The line prefix takes 40 columns, so 37 of the 50 extra bytes fill it to 77; the other 13 go
    // on a continuation line indented 40 spaces.
    AddDispatchEntry(port_, dltThread, dlsWake, 0xABCD, x50.data(), 50);
    const std::string pad(40, ' ');
    EXPECT_EQ(Dump(true, true), std::string(kLogHead) +
                                    "00000012  dispatch  readcom       0003  ab[01]\r\n"
                                    "00001234  trigger   avail         001F  \r\n"
                                    "00001234  dispatch  modem status  00B1  \r\n" +
                                    pad + "DCTS CTS DSR DCD \r\n" +
                                    "00001234  error                   0000  \r\n"
                                    "00001234  thread    wake          ABCD  " +
                                    std::string(37, 'x') + "\r\n" + pad + std::string(13, 'x') + "\r\n");
}

TEST_F(DispatchLogTest, OldestRecordsMakeRoomAndOversizedOnesAreDropped) {
    // Each record costs 12 bytes plus its extra bytes: 12 + 20 = 32, the next 12 would make 44 and
    // push the first out, and 12 + 29 = 41 cannot fit even alone.
    ASSERT_EQ(InitDispatchLog(port_, 40), 0);
    const std::string extra(29, 'e');
    AddDispatchEntry(port_, dltDispatch, dlsWriteCom, 1, extra.data(), 20);   // 32 bytes
    AddDispatchEntry(port_, dltDispatch, dlsWriteCom, 2, nullptr, 0);         // pushes the first out
    AddDispatchEntry(port_, dltDispatch, dlsWriteCom, 3, extra.data(), 29);   // 41 > 40: dropped
    EXPECT_EQ(Dump(true, true), std::string(kLogHead) + "00000000  dispatch  writecom      0002  \r\n");
}

TEST_F(DispatchLogTest, DispatcherLogsReadsWritesAndDeliveries) {
    ASSERT_EQ(InitDispatchLog(port_, 1000), 0);
    SetTriggerLength(port_, 1);
    AddDataTrigger(port_, "OK", false);
    Feed("xyOK");
    ASSERT_TRUE(rec_.WaitCount(2));
    ASSERT_EQ(PutString(port_, "hi"), 0);
    // One readcom record carries all four bytes read, each delivery logs a trigger record, avail
    // before data, and PutString logs a writecom record.
    EXPECT_EQ(Dump(true, true), std::string(kLogHead) +
                                    "00000000  dispatch  readcom       0004  xyOK\r\n"
                                    "00000000  trigger   avail         0002  \r\n"
                                    "00000000  trigger   data          0002  \r\n"
                                    "00000000  dispatch  writecom      0002  hi\r\n");
    // Empty or absent: nothing written.
    std::string f = dir_.file("empty.log");
    // The dump above freed the log, so this writes nothing.
    EXPECT_EQ(DumpDispatchLog(port_, f, true), 0);
    EXPECT_EQ(ReadFile(f), "");
}

}  // namespace
}  // namespace pellix::test
