// Telnet answers against a real loopback peer, and the filter with its input
// split at every byte boundary.
#include <gtest/gtest.h>

#include "comm/dispatcher.h"
#include "comm/socket_layer.h"
#include "socket_fixture.h"

namespace pellix {
namespace {

using test::Bytes;

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

struct NegotiationCase {
    const char* name;
    std::string received;
    std::string reply;
    uint8_t binary, sga, echo;   // option states afterwards (0 on, 2 refused)
};

void PrintTo(const NegotiationCase& c, std::ostream* os) { *os << c.name; }

class TelnetNegotiation : public test::SocketTest, public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(TelnetNegotiation, AnswersAndState) {
    const NegotiationCase& c = GetParam();
    Connect();
    PeerSend(c.received);
    EXPECT_EQ(PeerRead(c.reply.size()), c.reply);
    Pump(20);
    EXPECT_EQ(PeerRead(1, 50), "") << "no negotiation of our own";
    uint8_t binary = 9, sga = 9, echo = 9;
    ASSERT_TRUE(SocketTelnetStates(GetDeviceHandle(port.Handle()), binary, sga, echo));
    EXPECT_EQ(binary, c.binary);
    EXPECT_EQ(sga, c.sga);
    EXPECT_EQ(echo, c.echo);
    EXPECT_EQ(received, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, TelnetNegotiation,
    ::testing::Values(
        NegotiationCase{"WillBinary", Bytes({IAC, WILL, 0}), Bytes({IAC, DO, 0}), 0, 0, 0},
        NegotiationCase{"WillEcho", Bytes({IAC, WILL, 1}), Bytes({IAC, DO, 1}), 0, 0, 0},
        NegotiationCase{"WillSga", Bytes({IAC, WILL, 3}), Bytes({IAC, DO, 3}), 0, 0, 0},
        NegotiationCase{"WillOther", Bytes({IAC, WILL, 5}), Bytes({IAC, DONT, 5}), 0, 0, 0},
        NegotiationCase{"WontBinary", Bytes({IAC, WONT, 0}), "", 2, 0, 0},
        NegotiationCase{"WontEcho", Bytes({IAC, WONT, 1}), "", 0, 0, 2},
        NegotiationCase{"WontSga", Bytes({IAC, WONT, 3}), "", 0, 2, 0},
        NegotiationCase{"WontOther", Bytes({IAC, WONT, 31}), "", 0, 0, 0},
        NegotiationCase{"DoBinary", Bytes({IAC, DO, 0}), Bytes({IAC, WILL, 0}), 0, 0, 0},
        NegotiationCase{"DoSga", Bytes({IAC, DO, 3}), Bytes({IAC, WILL, 3}), 0, 0, 0},
        NegotiationCase{"DoEcho", Bytes({IAC, DO, 1}), Bytes({IAC, WONT, 1}), 0, 0, 0},
        NegotiationCase{"DoTerminalType", Bytes({IAC, DO, 24}), Bytes({IAC, WILL, 24}), 0, 0, 0},
        NegotiationCase{"DoTerminalSpeed", Bytes({IAC, DO, 32}), Bytes({IAC, WONT, 32}), 0, 0, 0},
        NegotiationCase{"DoOther", Bytes({IAC, DO, 200}), Bytes({IAC, WONT, 200}), 0, 0, 0},
        NegotiationCase{"DontBinaryThenDo", Bytes({IAC, DONT, 0, IAC, DO, 0}), Bytes({IAC, WONT, 0}),
                        2, 0, 0},
        NegotiationCase{"DontSgaThenDo", Bytes({IAC, DONT, 3, IAC, DO, 3}), Bytes({IAC, WONT, 3}), 0,
                        2, 0},
        NegotiationCase{"WontSgaThenDo", Bytes({IAC, WONT, 3, IAC, DO, 3}), Bytes({IAC, WONT, 3}), 0,
                        2, 0},
        NegotiationCase{"DontEcho", Bytes({IAC, DONT, 1}), "", 0, 0, 0},
        // Only a change is answered: a repeated request, and the way back.
        NegotiationCase{"WillBinaryTwice", Bytes({IAC, WILL, 0, IAC, WILL, 0}), Bytes({IAC, DO, 0}), 0, 0, 0},
        NegotiationCase{"DoTerminalTypeTwice", Bytes({IAC, DO, 24, IAC, DO, 24}), Bytes({IAC, WILL, 24}), 0, 0, 0},
        NegotiationCase{"WillThenWontEcho", Bytes({IAC, WILL, 1, IAC, WONT, 1, IAC, WONT, 1}),
                        Bytes({IAC, DO, 1, IAC, DONT, 1}), 0, 0, 2},
        NegotiationCase{"DoThenDontSga", Bytes({IAC, DO, 3, IAC, DONT, 3, IAC, DONT, 3}),
                        Bytes({IAC, WILL, 3, IAC, WONT, 3}), 0, 2, 0},
        NegotiationCase{"TerminalTypeSend", Bytes({IAC, SB, 24, 1, IAC, SE}),
                        Bytes({IAC, SB, 24, 0}) + "vt100" + Bytes({IAC, SE}), 0, 0, 0}),
    [](const ::testing::TestParamInfo<NegotiationCase>& i) { return std::string(i.param.name); });

class TelnetData : public test::SocketTest {};

TEST_F(TelnetData, Byte255TravelsDoubledOnTheWireAndSingleToUs) {
    Connect();
    PeerSend("a" + Bytes({IAC, IAC}) + "b" + Bytes({IAC, 241}) + "c");   // 241 = NOP: dropped
    ASSERT_TRUE(PumpUntil([&] { return received.size() >= 4; }));
    EXPECT_EQ(received, "a\xff" "bc");

    port.PutString("x\xffy");
    EXPECT_EQ(PeerRead(4), "x\xff\xffy");
}

TEST_F(TelnetData, RawLineLeavesEveryByteAlone) {
    Connect(false);
    const std::string commands = Bytes({IAC, DO, 1, IAC, IAC, IAC, SB, 24, 1, IAC, SE});
    PeerSend(commands);
    ASSERT_TRUE(PumpUntil([&] { return received.size() >= commands.size(); }));
    EXPECT_EQ(received, commands);
    port.PutString("\xff");
    EXPECT_EQ(PeerRead(1), "\xff");
    EXPECT_EQ(PeerRead(1, 100), "") << "nothing answered, nothing doubled";
}

// The same transcript fed in one piece and split at every boundary must give
// the same data and answers.
TEST(TelnetFilter, SequencesSplitAnywhere) {
    const std::string in = "ab" + Bytes({IAC, DO, 24, IAC, SB, 24, 1, IAC, SE}) + "c" + Bytes({IAC, IAC}) +
                           Bytes({IAC, SB, 31, 0, 80, IAC, IAC, 0, 24, IAC, SE, IAC, WONT, 3}) + "d";
    const std::string wantData = "abc\xff" "d";
    const std::string wantReplies = Bytes({IAC, WILL, 24, IAC, SB, 24, 0}) + "vt100" + Bytes({IAC, SE});
    const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
    for (size_t cut1 = 0; cut1 <= in.size(); ++cut1) {
        for (size_t cut2 = cut1; cut2 <= in.size(); ++cut2) {
            TTelnetFilter f;
            std::vector<uint8_t> data, replies;
            f.Feed(bytes, cut1, data, replies);
            f.Feed(bytes + cut1, cut2 - cut1, data, replies);
            f.Feed(bytes + cut2, in.size() - cut2, data, replies);
            ASSERT_EQ(std::string(data.begin(), data.end()), wantData) << cut1 << "," << cut2;
            ASSERT_EQ(std::string(replies.begin(), replies.end()), wantReplies) << cut1 << "," << cut2;
            ASSERT_EQ(f.SuppressGoAhead, tsRefused);
        }
    }
}

// A peer that acknowledges every answer (WILL for our DO, WONT for our DONT,
// and so on) and starts with a request for every option: the exchange dies
// out after the first answers instead of going round for ever.
TEST(TelnetFilter, PeerThatAcknowledgesEveryAnswerDoesNotLoop) {
    auto ack = [](uint8_t verb) -> uint8_t {
        switch (verb) {
        case DO: return WILL;
        case DONT: return WONT;
        case WILL: return DO;
        default: return DONT;
        }
    };
    for (uint8_t first : {uint8_t(WILL), uint8_t(WONT), uint8_t(DO), uint8_t(DONT)}) {
        TTelnetFilter f;
        std::vector<uint8_t> toUs, data, replies;
        for (int option = 0; option < 256; ++option) toUs.insert(toUs.end(), {uint8_t(IAC), first, uint8_t(option)});
        int rounds = 0;
        for (; !toUs.empty() && rounds < 10; ++rounds) {
            replies.clear();
            f.Feed(toUs.data(), toUs.size(), data, replies);
            toUs.clear();
            for (size_t i = 0; i + 2 < replies.size(); i += 3) toUs.insert(toUs.end(), {uint8_t(IAC), ack(replies[i + 1]), replies[i + 2]});
        }
        EXPECT_LE(rounds, 2) << "first verb " << int(first);
        EXPECT_TRUE(data.empty());
    }
}

// Garbage a peer may send: each case must leave the session usable, with the
// data after it delivered.
struct GarbageCase {
    const char* name;
    std::string garbage;
    std::string dataBefore;   // what the garbage itself leaves as data
    size_t replyBytes;        // what it makes us answer
};

void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }

class TelnetGarbage : public test::SocketTest, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(TelnetGarbage, DataAfterItStillArrives) {
    const GarbageCase& c = GetParam();
    Connect();
    PeerSend(c.garbage);
    PeerSend("HELLO");
    const std::string want = c.dataBefore + "HELLO";
    ASSERT_TRUE(PumpUntil([&] { return received.size() >= want.size(); }, 20000)) << received.size();
    EXPECT_EQ(received.size(), want.size());
    EXPECT_TRUE(received == want) << "data differs";
    port.PutString("ok");
    // Every answer, then our own data behind them.
    const std::string out = PeerRead(c.replyBytes + 2, 20000);
    ASSERT_EQ(out.size(), c.replyBytes + 2);
    EXPECT_EQ(out.substr(out.size() - 2), "ok");
}

std::string Repeat(const std::string& s, size_t n) {
    std::string r;
    r.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) r += s;
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    BadPeers, TelnetGarbage,
    ::testing::Values(
        // A subnegotiation that never ends is dropped after its limit; the
        // rest of the bytes are data again.
        GarbageCase{"SbWithoutSe", Bytes({IAC, SB, 99}) + std::string(TTelnetFilter::kMaxSubnegotiation, 'j') + "X",
                    "X", 0},
        // A command inside an unterminated subnegotiation ends it.
        GarbageCase{"SbCutByCommand", Bytes({IAC, SB, 99}) + "junk" + Bytes({IAC, DO, 3}), "", 3},
        GarbageCase{"SixtyFourKIac", std::string(65536, '\xff'), std::string(32768, '\xff'), 0},
        // Answered: the first DO 0 (WILL), DONT 0 (WONT), DO 24 (WILL); then
        // only each refused DO 0.
        GarbageCase{"DoDontFlood", Repeat(Bytes({IAC, DO, 0, IAC, DONT, 0, IAC, DO, 24, IAC, DONT, 3}), 20000), "",
                    9 + 19999 * 3}),
    [](const ::testing::TestParamInfo<GarbageCase>& i) { return std::string(i.param.name); });

TEST_F(TelnetData, PeerClosingInsideASequenceEndsTheLineCleanly) {
    int disconnects = 0;
    port.OnWsDisconnect = [&](TPxWinsockPort&) { ++disconnects; };
    Connect();
    PeerSend("bye" + Bytes({IAC, SB, 24}));
    shutdown(peer, SHUT_WR);
    ASSERT_TRUE(PumpUntil([&] { return disconnects > 0; }));
    EXPECT_EQ(received, "bye");
    EXPECT_FALSE(port.WsConnected());
    EXPECT_FALSE(port.DCD());
}

}  // namespace
}  // namespace pellix

namespace pellix {
namespace {

// A peer that floods us with requests but never reads the answers: we stop
// reading from it instead of queueing answers without end. (A refused
// request is answered every time; one we agreed to only once.)
TEST_F(TelnetData, PeerThatNeverReadsItsAnswersIsThrottled) {
    Connect();
    const std::string chunk = [] {
        std::string s;
        for (int i = 0; i < 4096; ++i) s += Bytes({IAC, DO, 1});
        return s;
    }();
    size_t sent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - lastProgress < std::chrono::milliseconds(300) && sent < (256u << 20)) {
        const size_t off = sent % chunk.size();
        ssize_t n = send(peer, chunk.data() + off, chunk.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            lastProgress = std::chrono::steady_clock::now();
        }
        loop.WaitAndProcess(1);
    }
    ASSERT_LT(sent, 256u << 20) << "the flood was never held back";
    EXPECT_LE(port.OutBuffUsed(), port.OutSize() + 4096 + 16384);
    EXPECT_EQ(received, "");
    // Once the peer reads, everything is answered and the line is usable.
    EXPECT_EQ(PeerRead(sent / 3 * 3, 30000).size(), sent / 3 * 3);
    port.PutString("ok");
    EXPECT_EQ(PeerRead(2), "ok");
}

}  // namespace
}  // namespace pellix
