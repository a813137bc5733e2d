// ASCII engine: what goes on the line for each translation, what lands in
// the file, pacing, and the end-of-file time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "comm/error_codes.h"
#include "engine_fixture.h"
#include "pump_until.h"
#include "protocols/ascii.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

// Pause lengths in milliseconds passed to RecordPause, which the pacing test installs as the
// engine's Pause hook; SetUp clears it so each test sees only its own pauses.
std::vector<uint32_t> g_pauses;
void RecordPause(uint32_t ms) { g_pauses.push_back(ms); }

// Both sides of the EnginePair are switched from the Zmodem setup made in the EnginePair
// constructor to the ASCII engine, and the files sent live in a temporary directory.
struct AsciiSide : ::testing::Test {
    TempDir dir;
    EnginePair pair;
    void SetUp() override {
        for (Side* s : {&pair.A, &pair.B}) {
            // The record's Engine was filled by InitZmodem in the EnginePair constructor; it is
            // reset before InitAscii sets up the ASCII engine on the same record.
            s->Rec.Engine.reset();
            InitAscii(s->Rec);
            // 36 ticks at 55 ms per tick is 1980 ms, about two seconds.
            s->Rec.TransmitTimeout = 36;
        }
        g_pauses.clear();
    }
    template <class F>
    bool Until(F done, int ms = 5000) {
        return PumpUntil(pair.Loop, done, ms);
    }
    // Sends `text` from A and returns what reached B's end of the line.
    std::string Sent(const std::string& text) {
        WriteFile(dir.file("t"), text);
        pair.A.Files = {dir.file("t")};
        pair.Start(pair.A, true);
        EXPECT_TRUE(Until([&] { return pair.A.Finished; }));
        // A predicate that never holds just runs the loop for 20 ms, so characters still in flight
        // after A finishes can reach B's input buffer.
        Until([] { return false; }, 20);
        // InBuffUsed is clamped at zero before it sizes the string, so a negative count gives an
        // empty result instead of a huge size_t.
        std::string s(static_cast<size_t>(std::max(InBuffUsed(pair.B.Port), 0)), '\0');
        GetBlock(pair.B.Port, s.data(), static_cast<int>(s.size()));
        return s;
    }
};

TEST_F(AsciiSide, TranslationsAndCtrlZOnTheLine) {
    struct Row {
        const char* name;
        TAsciiEOLTranslation cr, lf;
        bool suppressZ;
        std::string out;
    };
    // Every row sends "A\r\nB\rC\nD", Ctrl-Z, "E". For example, strip_cr drops each CR to give
    // "A\nBC\nDE", and lf_gets_cr puts a CR before each LF, so "\r\n" becomes "\r\r\n". Without
    // afAsciiSuppressCtrlZ the Ctrl-Z is not on the line but "E" still is; with the flag set,
    // nothing after "D" is sent.
    const Row rows[] = {
        {"as_is", aetNone, aetNone, false, "A\r\nB\rC\nDE"},
        {"strip_cr", aetStrip, aetNone, false, "A\nBC\nDE"},
        {"lf_gets_cr", aetNone, aetAddCRBefore, false, "A\r\r\nB\rC\r\nDE"},
        {"cr_gets_lf", aetAddLFAfter, aetNone, false, "A\r\n\nB\r\nC\nDE"},
        {"strip_both", aetStrip, aetStrip, false, "ABCDE"},
        {"ctrl_z_ends_the_file", aetNone, aetNone, true, "A\r\nB\rC\nD"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SetAsciiTranslations(pair.A.Rec, r.cr, r.lf);
        // The fixture's record is reused across rows, so the flag is either set or cleared on
        // every row.
        if (r.suppressZ) pair.A.Rec.Flags |= afAsciiSuppressCtrlZ;
        else pair.A.Rec.Flags &= static_cast<uint16_t>(~afAsciiSuppressCtrlZ);
        // Finished and NextIndex are reset so that the apx_NextFile handler offers the file again
        // and Sent's wait on Finished does not return at once.
        pair.A.Finished = false;
        pair.A.NextIndex = 0;
        EXPECT_EQ(Sent("A\r\nB\rC\nD\x1a" "E"), r.out);
        EXPECT_EQ(pair.A.Error, 0);
    }
}

TEST_F(AsciiSide, ShortPausesAreWaitedLongOnesGoThroughTheTimer) {
    AArea(pair.A.Rec).Pause = RecordPause;
    // The line delay is 0 and the character delay is 10 ms, so every one of the 60 characters is
    // paced.
    SetAsciiDelays(pair.A.Rec, 0, 10);
    EXPECT_EQ(Sent(std::string(60, 'x')).size(), 60u);
    // 24 pauses of 10 ms fit the 250 ms a call may wait; the 25th goes to the timer.
    ASSERT_GE(g_pauses.size(), 24u);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(g_pauses[i], 10u) << i;
    // Two of the character pauses were handed to the timer instead of being waited in the Pause
    // hook.
    EXPECT_EQ(AArea(pair.A.Rec).TimerPaces, 2u);

    g_pauses.clear();
    pair.A.Finished = false;
    pair.A.NextIndex = 0;
    // A 300 ms line delay comes after each CR, and "a\rb\rc" has two CRs, which gives the two
    // timer paces.
    SetAsciiDelays(pair.A.Rec, 300, 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Sent("a\rb\rc"), "a\rb\rc");
    EXPECT_EQ(AArea(pair.A.Rec).TimerPaces, 2u);
    // Only what the timer left of each pause is waited here.
    for (uint32_t ms : g_pauses) EXPECT_LT(ms, 2 * kMillisecondsPerTick);
    // The lower bound is the two 300 ms line delays, less up to two ticks (110 ms) of timer
    // granularity for each.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2 * 300 - 2 * 110));
}

struct ReceiveRow {
    const char* name;
    TAsciiEOLTranslation cr, lf;
    bool suppressZ;
    std::string in, file;
};

TEST(AsciiReceive, CharactersAsStored) {
    TempDir dir;
    // lf_stripped_whatever_cr_does: the incoming CR gets an LF added and every incoming LF is
    // dropped, so "a\r\nb\n" is stored as "a\r\nb". With Ctrl-Z kept, the file ends with that
    // Ctrl-Z and "cd" is not stored.
    const ReceiveRow rows[] = {
        {"as_is", aetNone, aetNone, false, "a\r\nb", "a\r\nb"},
        {"lf_stripped_whatever_cr_does", aetAddLFAfter, aetStrip, false, "a\r\nb\n", "a\r\nb"},
        {"cr_gets_lf", aetAddLFAfter, aetNone, false, "a\rb", "a\r\nb"},
        {"ctrl_z_kept_and_ends", aetNone, aetNone, false, "ab\x1a" "cd", "ab\x1a"},
        {"ctrl_z_suppressed", aetNone, aetNone, true, "ab\x1a" "cd", "abcd"},
        {"more_than_a_block", aetNone, aetNone, false, std::string(150, 'q'), std::string(150, 'q')},
    };
    for (const ReceiveRow& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a fresh pair, because the receive on B ends with the row.
        EnginePair p2;
        Side& B = p2.B;
        B.Rec.Engine.reset();
        InitAscii(B.Rec);
        SetAsciiTranslations(B.Rec, r.cr, r.lf);
        // An end-of-file time-out of 2 ticks (110 ms) ends the receive once input stops, so Wait
        // can return.
        SetAsciiEOFTimeout(B.Rec, 2);
        if (r.suppressZ) B.Rec.Flags |= afAsciiSuppressCtrlZ;
        B.Rec.PathName = dir.file(r.name);
        p2.Start(B, false);
        // The bytes are written straight onto A's port, and B's engine reads them from the paired
        // in-memory line.
        PutBlock(p2.A.Port, r.in.data(), static_cast<int>(r.in.size()));
        ASSERT_TRUE(p2.Wait(B, 5));
        EXPECT_EQ(B.Error, 0);
        EXPECT_EQ(ReadFile(dir.file(r.name)), r.file);
    }
}

// Quiet means no input for the whole time-out: a slow writer is not cut off.
TEST_F(AsciiSide, SlowWriterIsNotCutOffByTheEndOfFileTimeout) {
    Side& B = pair.B;
    SetAsciiEOFTimeout(B.Rec, 10);   // 550 ms
    B.Rec.PathName = dir.file("slow");
    pair.Start(B, false);
    std::string sent;
    for (int i = 0; i < 8; ++i) {   // 800 ms of trickle, never 550 ms quiet
        sent += static_cast<char>('a' + i);
        PutChar(pair.A.Port, static_cast<uint8_t>('a' + i));
        // Each gap is 100 ms, well under the 550 ms time-out, so the receive must not end while
        // the characters keep arriving.
        Until([] { return false; }, 100);
    }
    ASSERT_TRUE(pair.Wait(B, 5));
    EXPECT_EQ(B.Error, 0);
    EXPECT_EQ(ReadFile(dir.file("slow")), sent);
}

// What arrived before the end is the file's, however the receive ends: a
// cancel (as a hang-up) keeps the characters still in the engine's block, and
// a receive of nothing at all is not a received file.
TEST_F(AsciiSide, WhatArrivedIsKeptAndNothingIsNotAFile) {
    Side& B = pair.B;
    SetAsciiEOFTimeout(B.Rec, 4);
    B.Rec.PathName = dir.file("cut");
    pair.Start(B, false);
    const std::string part = "hello world!";
    PutBlock(pair.A.Port, part.data(), static_cast<int>(part.size()));
    // The cancel is sent only after the engine has counted all 12 characters as stored.
    ASSERT_TRUE(Until([&] { return AArea(B.Rec).StoredCount == static_cast<int>(part.size()); }));
    // The cancel is fed straight to the record's state function, with the port handle in the high
    // 16 bits of lParam.
    B.Rec.StateFn(nullptr, apx_Cancel, 0, static_cast<LParam>(uint32_t(B.Port) << 16));
    ASSERT_TRUE(pair.Wait(B, 5));
    EXPECT_EQ(ReadFile(dir.file("cut")), part);

    // Second case: a receive that gets no input at all.
    EnginePair quiet;
    Side& Q = quiet.B;
    Q.Rec.Engine.reset();
    InitAscii(Q.Rec);
    SetAsciiEOFTimeout(Q.Rec, 2);
    Q.Rec.PathName = dir.file("nothing");
    quiet.Start(Q, false);
    ASSERT_TRUE(quiet.Wait(Q, 5));
    // Quiet for the whole time-out with nothing received ends in ecTimeout, and the last log entry
    // is a receive failure.
    EXPECT_EQ(Q.Error, ecTimeout);
    ASSERT_FALSE(Q.Log.empty());
    EXPECT_EQ(Q.Log.back().first, lfReceiveFail);
}

TEST_F(AsciiSide, RefusedReceiveEndsOnce) {
    Side& B = pair.B;
    B.Rec.PathName = dir.file("no");
    // OnAccept returning false makes the apx_AcceptFile handler answer 0, which refuses the file.
    B.OnAccept = [](std::string&) { return false; };
    pair.Start(B, false);
    ASSERT_TRUE(pair.Wait(B, 5));
    EXPECT_EQ(B.Error, ecFileRejected);
    // Exactly two log entries and the second is lfReceiveFail, so the refusal is logged as a
    // failure only once.
    ASSERT_EQ(B.Log.size(), 2u);
    EXPECT_EQ(B.Log[1].first, lfReceiveFail);
}

TEST_F(AsciiSide, SettersBelongToTheAsciiEngine) {
    ProtocolData other;
    // A default ProtocolData has not been through InitAscii, so the ASCII setter refuses it.
    EXPECT_EQ(SetAsciiDelays(other, 1, 1), ecBadProtocolFunction);
    EXPECT_EQ(SetAsciiDelays(pair.A.Rec, 300, 10), 0);
    // 300 ms is 5.45 ticks of 55 ms and is stored as 6; 10 ms is stored as 1. A part of a tick
    // counts as a whole one.
    EXPECT_EQ(AArea(pair.A.Rec).LineDelayTicks, 6);
    EXPECT_EQ(AArea(pair.A.Rec).CharDelayTicks, 1);
}

}  // namespace
}  // namespace pellix::test
