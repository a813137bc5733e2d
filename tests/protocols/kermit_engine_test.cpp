// The Kermit engine over the in-memory line pair: against itself with each
// combination of packet length, window and check, through noise, and against
// a scripted peer for the exchanges a well-behaved peer never makes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <map>

#include "comm/error_codes.h"
#include "engine_fixture.h"
#include "protocols/kermit.h"
#include "protocols/protocol_component.h"
#include "support/random_payload.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

// Succeeds only when stat can reach the path, so the tests use it both to see that a received file
// was created and that a discarded one was deleted.
bool Exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Two Kermit engines on the line pair, and the files the sender offers.
struct Kit {
    // The sender reads from src and the receiver writes into dst; A is always the sending end and
    // B the receiving end.
    TempDir src, dst;
    EnginePair pair;
    std::map<std::string, std::string> files;
    Kit() {
        // Both ends get Kermit defaults before any setting is applied, so Configure and the tests
        // only change what they name.
        for (Side* s : {&pair.A, &pair.B}) EXPECT_EQ(InitKermit(s->Rec), 0);
        pair.B.Rec.DestDir = dst.path();
    }
    // Gives both ends identical settings. A length above kKermitMaxShortLen goes through the
    // long-packet routine and anything else through the short maximum. A window count of 0 means
    // no sliding windows, and the engines then report a window size of 1.
    void Configure(int len, int windows, TBlockCheckMethod check) {
        for (Side* s : {&pair.A, &pair.B}) {
            if (len > kKermitMaxShortLen) ASSERT_EQ(SetKermitLongPackets(s->Rec, len), 0);
            else ASSERT_EQ(SetKermitMaxLen(s->Rec, len), 0);
            ASSERT_EQ(SetKermitWindows(s->Rec, windows), 0);
            s->Rec.CheckType = check;
        }
    }
    // Keeps the expected bytes under the bare file name, because the receiver stores files in dst
    // by that name and ExpectAllArrived looks them up the same way.
    void Put(const std::string& name, const std::string& bytes) {
        WriteFile(src.file(name), bytes);
        pair.A.Files.push_back(src.file(name));
        files[name] = bytes;
    }
    // Covers every byte value (control and high-bit bytes need prefixing), sizes 0, 1 and 93 to 95
    // around 94 (the largest short length SetKermitMaxLen accepts), long runs for repeat
    // compression, and a 70000-byte file spanning many packets. Each small file is seeded with its
    // own size.
    void PutBatch() {
        std::string all;
        for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
        Put("all256", all);
        for (size_t n : {0, 1, 93, 94, 95}) Put("f" + std::to_string(n), RandomPayload(n, static_cast<uint32_t>(n)));
        Put("runs", std::string(5000, 'A') + std::string(300, '\0') + RandomPayload(3000, 3) + std::string(95, '~'));
        Put("big", RandomPayload(70000, 7));
    }
    // Compares each file by name; a failure is labelled with the file name.
    void ExpectAllArrived() {
        for (auto& [name, bytes] : files) EXPECT_TRUE(ReadFile(dst.file(name)) == bytes) << name;
    }
};

// Each row starts from a fresh Kit, so no setting or file carries over between rows. The rows mix
// short and long packets, no windows and up to 27 windows, and each of the three checks.
TEST(KermitPair, BatchArrivesIdenticalForEachSetting) {
    struct Row {
        int len, windows;
        TBlockCheckMethod check;
    };
    const Row rows[] = {{80, 0, bcmChecksum},  {94, 0, bcmChecksum2}, {1024, 0, bcmCrcK},
                        {1024, 27, bcmChecksum2}, {500, 8, bcmCrcK},   {40, 5, bcmChecksum}};
    for (const auto& r : rows) {
        SCOPED_TRACE("len " + std::to_string(r.len) + " windows " + std::to_string(r.windows) + " check " +
                     std::to_string(r.check));
        Kit t;
        t.Configure(r.len, r.windows, r.check);
        t.PutBatch();
        ASSERT_TRUE(t.pair.Run(30));
        EXPECT_EQ(t.pair.A.Error, 0);
        EXPECT_EQ(t.pair.B.Error, 0);
        t.ExpectAllArrived();
        int oks = 0;
        // Exactly one lfTransmitOk entry per file is expected in the sender's log, so a file sent
        // twice or skipped changes the count.
        for (auto& [log, name] : t.pair.A.Log) oks += log == lfTransmitOk;
        EXPECT_EQ(oks, static_cast<int>(t.files.size()));
        // Both ends settled the same things.
        EXPECT_EQ(KArea(t.pair.A.Rec).WindowSize, std::max(1, r.windows));
        EXPECT_EQ(KArea(t.pair.B.Rec).WindowSize, std::max(1, r.windows));
        // The two ends only have to agree on the check; negotiation may settle on a different one
        // from the check that was configured.
        EXPECT_EQ(t.pair.A.Rec.CheckType, t.pair.B.Rec.CheckType);
    }
}

// Three files of one name in a batch (from three folders) and one already in
// the destination: four files in the end, each whole, none replaced.
TEST(KermitPair, SameNamesNeverReplaceAFile) {
    // The receiver already holds one x.txt, and three more arrive with that name from folders a, b
    // and c.
    Kit t;
    // Keeps the sender's name lowercase so that it matches the file already in the destination.
    t.pair.A.Rec.UpcaseFileNames = false;
    WriteFile(t.dst.file("x.txt"), "already here");
    std::vector<std::string> sent;
    for (const char* dir : {"a", "b", "c"}) {
        ::mkdir(t.src.file(dir).c_str(), 0777);
        sent.push_back(RandomPayload(3000, static_cast<uint32_t>(dir[0])));
        WriteFile(t.src.file(std::string(dir) + "/x.txt"), sent.back());
        t.pair.A.Files.push_back(t.src.file(std::string(dir) + "/x.txt"));
    }
    ASSERT_TRUE(t.pair.Run(30));
    EXPECT_EQ(t.pair.B.Error, 0);
    // The existing file must stay untouched, and the k-th arrival goes to x(k).txt in the order
    // sent, e.g. folder b ends up in x(2).txt.
    EXPECT_EQ(ReadFile(t.dst.file("x.txt")), "already here");
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(ReadFile(t.dst.file("x(" + std::to_string(k + 1) + ").txt")) == sent[static_cast<size_t>(k)]) << k;
}

// A slight noise rate with 1024-byte packets must still complete. The heavier rate with 80-byte
// packets may abort, but then it has to report an error rather than leave a silently damaged file.
TEST(KermitPair, NoisyLineNeverGivesACorruptFile) {
    struct Row {
        double rate;
        int len, windows;
        bool mustArrive;
        size_t size;
    };
    const Row rows[] = {{1e-4, 1024, 27, true, 150000},
                        {1e-4, 1024, 0, true, 150000},
                        {1e-3, 80, 0, false, 20000},
                        {1e-3, 80, 8, false, 20000}};
    // Each end gets its own seed and each row new ones, so every run is repeatable. The payload
    // takes the seed value reached after both ends have been seeded.
    uint32_t seed = 1;
    for (const auto& r : rows) {
        SCOPED_TRACE("rate " + std::to_string(r.rate) + " len " + std::to_string(r.len) + " windows " +
                     std::to_string(r.windows));
        Kit t;
        // A one-character check lets one damaged packet in 64 through.
        t.Configure(r.len, r.windows, bcmCrcK);
        for (Side* s : {&t.pair.A, &t.pair.B}) {
            s->Rec.HandshakeWait = 5;   // a lost packet costs a quarter second, not ten
            s->Rec.HandshakeRetry = 20;
        }
        // Noise is applied to the bytes leaving each end, so packets and their answers are damaged
        // in both directions.
        SetMemNoise("memA", {r.rate, true, true, true, seed++});
        SetMemNoise("memB", {r.rate, true, true, true, seed++});
        t.Put("n.bin", RandomPayload(r.size, seed));
        ASSERT_TRUE(t.pair.Run(60));
        if (r.mustArrive) {
            EXPECT_EQ(t.pair.B.Error, 0);
        }
        // Success on both ends requires identical files. Otherwise at least one end must carry a
        // nonzero error code.
        if (t.pair.B.Error == 0 && t.pair.A.Error == 0) t.ExpectAllArrived();
        else EXPECT_NE(t.pair.A.Error == 0 ? t.pair.B.Error : t.pair.A.Error, 0);
        // The noise settings live in the line's global state, so they are cleared before the next
        // row builds its Kit.
        SetMemNoise("memA", {});
        SetMemNoise("memB", {});
    }
}

// Gives the two cancel tests the Kit and a helper that stops a transfer after data has started to
// flow.
struct KermitCancel : Kit, ::testing::Test {
    // Starts a long transfer and cancels on `who` once data flows.
    void CancelMidway(Side& who) {
        Configure(1024, 4, bcmChecksum2);
        // The 16 MiB file (16 << 20 bytes) is large enough that the transfer is still running when
        // the cancel arrives.
        Put("c.bin", RandomPayload(16 << 20, 9));
        // The receiver is started before the sender, so the first packet the sender puts out
        // already finds it running.
        pair.Start(pair.B, false);
        pair.Start(pair.A, true);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits until the receiver has 100000 bytes or 10 seconds have passed, running the shared
        // loop each round so both engines keep moving.
        while (pair.B.Rec.BytesTransferred < 100000 && std::chrono::steady_clock::now() < until)
            pair.Loop.WaitAndProcess(5);
        // Delivers the cancel message to the chosen end's state function, with that end's port in
        // the upper 16 bits of the parameter.
        who.Rec.StateFn(nullptr, apx_Cancel, 0, static_cast<LParam>(uint32_t(who.Port) << 16));
        ASSERT_TRUE(pair.Pump(20));
    }
};

TEST_F(KermitCancel, BySenderEndsBothWithTheFileDiscarded) {
    // The receiver waits on the line a short while only once the sender has gone.
    pair.B.Rec.HandshakeWait = 9;
    pair.B.Rec.HandshakeRetry = 1;
    CancelMidway(pair.A);
    // The sender reports its own cancel.
    EXPECT_EQ(pair.A.Error, ecCancelRequested);
    EXPECT_FALSE(Exists(dst.file("c.bin")));   // the "Z" with "D" discards it
}

TEST_F(KermitCancel, ByReceiverStopsTheSender) {
    // A cancel on the receiving side must also reach the sender, which then ends with the same
    // code.
    CancelMidway(pair.B);
    EXPECT_EQ(pair.B.Error, ecCancelRequested);
    EXPECT_EQ(pair.A.Error, ecCancelRequested);   // the answer carried "Z"
}

// The scripted side of the line.
struct Peer {
    // Plays one end of the line by hand, writing packets with KBuildPacket and reading answers
    // with a persistent packet reader.
    Peer(PortHandle port, MessageLoop& loop) : Port(port), Loop(loop) {}
    PortHandle Port;
    MessageLoop& Loop;
    // The reader keeps any partial packet between calls to Next, and In holds bytes already read
    // from the port but not yet consumed.
    KPacketReader R;
    KPacketStyle Style;
    std::string In;
    void Send(char type, int seq, const std::string& data = "") {
        uint8_t out[kKermitPacketRoom];
        int n = KBuildPacket(out, Style, type, seq, reinterpret_cast<const uint8_t*>(data.data()),
                             static_cast<int>(data.size()));
        ASSERT_EQ(PutBlock(Port, out, n), 0);
    }
    // KermitSendInit fills the buffer and returns its length, and that many bytes go out as the
    // data field of the packet.
    void SendInit(char type, int seq, const KermitOptions& o) {
        uint8_t d[16];
        Send(type, seq, std::string(reinterpret_cast<char*>(d), KermitSendInit(o, d)));
    }
    // The next good packet as "T<seq>:<data>", or "<none>" after 5 s.
    std::string Next() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            uint8_t buf[4096];
            int n = GetBlock(Port, buf, sizeof buf);
            if (n > 0) In.append(reinterpret_cast<char*>(buf), n);
            while (!In.empty()) {
                int used = 0;
                KRead r = R.Feed(reinterpret_cast<const uint8_t*>(In.data()), static_cast<int>(In.size()), used);
                // Consumed bytes are dropped at once, so a packet found in the middle of In leaves
                // the rest there for the next call.
                In.erase(0, used);
                if (r == KRead::Good)
                    return std::string(1, R.Type) + std::to_string(R.Seq) + ":" +
                           std::string(reinterpret_cast<char*>(R.Data.data()), R.Len);
                if (r == KRead::NeedMore) break;
            }
            // Runs the shared message loop, which is what lets the engine on the other port answer
            // while the peer waits.
            Loop.WaitAndProcess(2);
        }
        return "<none>";
    }
    // Type plus the first digit of the sequence, e.g. "Y0" from "Y0:<send-init data>". It fits
    // only because every use has a sequence below 10.
    std::string NextType() { return Next().substr(0, 2); }
};

// The scripted peer takes A's port, and B is the engine under test, running as a receiver.
struct KermitScripted : Kit, ::testing::Test {
    // Base classes are built before members, so pair already exists when peer is bound to its port
    // and loop.
    Peer peer{pair.A.Port, pair.Loop};
    // Plays a sender up to an acknowledged "F" for "p.bin" with `windows` slots.
    void OpenFile(int windows) {
        ASSERT_EQ(SetKermitWindows(pair.B.Rec, windows), 0);
        pair.Start(pair.B, false);
        KermitOptions o;
        o.Capabilities = windows ? kKermitCapWindows : 0;
        o.Windows = static_cast<uint8_t>(windows);
        peer.SendInit('S', 0, o);
        ASSERT_EQ(peer.NextType(), "Y0");
        peer.Send('F', 1, "p.bin");
        ASSERT_EQ(peer.Next(), "Y1:");
    }
};

// With four slots, data packet 4 arriving after 2 leaves a hole at 3. The receiver NAKs 3 and ACKs
// 4, and a "Z" while 3 is still missing ends the transfer with an "E" packet and ecTableFull.
TEST_F(KermitScripted, GapAtEndOfFileIsAFatalWindowError) {
    OpenFile(4);
    peer.Send('D', 2, "one");
    EXPECT_EQ(peer.Next(), "Y2:");
    peer.Send('D', 4, "three");   // 3 never comes
    EXPECT_EQ(peer.Next(), "N3:");
    EXPECT_EQ(peer.Next(), "Y4:");
    peer.Send('Z', 5);
    EXPECT_EQ(peer.NextType(), "E5");
    ASSERT_TRUE(pair.Wait(pair.B, 10));
    EXPECT_EQ(pair.B.Error, ecTableFull);
}

// Packet 3 arrives first and is NAKed for 2 and then ACKed. Once 2 arrives the file is written in
// sequence order, so "AA" comes before "BB" whatever the arrival order.
TEST_F(KermitScripted, OutOfOrderPacketsAreWrittenInOrder) {
    OpenFile(4);
    peer.Send('D', 3, "BB");
    EXPECT_EQ(peer.Next(), "N2:");
    EXPECT_EQ(peer.Next(), "Y3:");
    peer.Send('D', 2, "AA");
    EXPECT_EQ(peer.Next(), "Y2:");
    // A resent packet whose answer was lost is answered again.
    peer.Send('D', 2, "AA");
    EXPECT_EQ(peer.Next(), "Y2:");
    peer.Send('Z', 4);
    EXPECT_EQ(peer.Next(), "Y4:");
    // The "B" packet closes the batch, after which the receiver finishes with no error.
    peer.Send('B', 5);
    EXPECT_EQ(peer.Next(), "Y5:");
    ASSERT_TRUE(pair.Wait(pair.B, 10));
    EXPECT_EQ(pair.B.Error, 0);
    EXPECT_EQ(ReadFile(dst.file("p.bin")), "AABB");
}

// Without windows, the file is created as soon as the first data packet arrives, so it exists
// before the "Z".
TEST_F(KermitScripted, DiscardMarkDeletesThePartialFile) {
    OpenFile(0);
    peer.Send('D', 2, "partial");
    EXPECT_EQ(peer.Next(), "Y2:");
    ASSERT_TRUE(Exists(dst.file("p.bin")));
    peer.Send('Z', 3, "D");
    EXPECT_EQ(peer.Next(), "Y3:");
    EXPECT_FALSE(Exists(dst.file("p.bin")));
    // A "Z" carrying more than the mark stops the batch.
    peer.Send('F', 4, "q.bin");
    EXPECT_EQ(peer.Next(), "Y4:");
    peer.Send('Z', 5, "DX");
    ASSERT_TRUE(pair.Wait(pair.B, 10));
    EXPECT_EQ(pair.B.Error, ecCancelRequested);
}

TEST_F(KermitScripted, PeerErrorPacketEndsTheSenderWithItsText) {
    Put("e.bin", "data");
    // The scripted peer takes B's port this time, so A runs as a real sender against it.
    Peer rx{pair.B.Port, pair.Loop};
    pair.Start(pair.A, true);
    ASSERT_EQ(rx.NextType(), "S0");
    // An "E" answer to the send-init carries the peer's message text.
    rx.Send('E', 0, "Disk full");
    ASSERT_TRUE(pair.Wait(pair.A, 10));
    EXPECT_EQ(pair.A.Error, ecProtocolError);
    // The error is reported exactly once, and the peer's text is kept in RemoteError.
    EXPECT_EQ(pair.A.Errors, std::vector<int>{ecProtocolError});
    EXPECT_EQ(KArea(pair.A.Rec).RemoteError, "Disk full");
}

TEST_F(KermitScripted, HostileNameStaysInTheDestination) {
    pair.Start(pair.B, false);
    peer.SendInit('S', 0, KermitOptions{});
    ASSERT_EQ(peer.NextType(), "Y0");
    // The name carries parent-directory steps; the receiver keeps only its last part, "evil",
    // inside dst.
    peer.Send('F', 1, "../../etc/evil");
    ASSERT_EQ(peer.Next(), "Y1:");
    peer.Send('D', 2, "x");
    // The answers are read only to keep the exchange in step; their content is not checked here.
    peer.Next();
    peer.Send('Z', 3);
    peer.Next();
    EXPECT_TRUE(Exists(dst.file("evil")));
}

// The component keeps Kermit settings while another engine is selected and
// maps them onto the engine's routines when Kermit is.
TEST(KermitComponent, SettingsReachTheEngine) {
    MessageLoop loop;
    TPxProtocol c;
    // With another engine still selected, 2000 is held as 1024 and a window count of 1 reads back
    // as 0.
    c.SetKermitMaxLen(2000);
    c.SetKermitMaxWindows(1);
    EXPECT_EQ(c.KermitMaxLen(), 1024);
    EXPECT_EQ(c.KermitMaxWindows(), 0);
    // Selecting Kermit applies the held values: long packets of 1024 with only the long
    // capability, and a one-slot window.
    c.SetProtocolType(ptKermit);
    KermitArea& a = KArea(c.Record());
    EXPECT_EQ(a.Local.LongLen, 1024);
    EXPECT_EQ(a.Local.Capabilities, kKermitCapLong);
    EXPECT_EQ(a.Window.Size(), 1);
    EXPECT_EQ(c.BlockCheckMethod(), bcmCrcK);   // offered unless told otherwise
    // CRC-32 is not taken and the CRC stays in force, while the two-character check is taken.
    c.SetBlockCheckMethod(bcmCrc32);
    EXPECT_EQ(c.BlockCheckMethod(), bcmCrcK);
    c.SetBlockCheckMethod(bcmChecksum2);
    EXPECT_EQ(c.BlockCheckMethod(), bcmChecksum2);
    // Once Kermit is selected, a short length clears the long length, and 40 windows are held at
    // 27.
    c.SetKermitMaxLen(90);
    c.SetKermitMaxWindows(40);
    EXPECT_EQ(a.Local.LongLen, 0);
    EXPECT_EQ(a.Local.MaxLen, 90);
    EXPECT_EQ(a.Window.Size(), 27);
}

}  // namespace
}  // namespace pellix::test
