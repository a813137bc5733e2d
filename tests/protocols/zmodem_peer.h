// The scripted side of an engine test: plays the other end header by header
// over the line pair, so each exchange can be checked as it happens.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace pellix::test {

// The scripted side: reads and writes the raw line of one port.
struct Peer {
    ProtocolData Rec;
    ZmodemArea* A;
    MessageLoop& Loop;
    Peer(PortHandle port, MessageLoop& loop) : Loop(loop) {
        InitZmodem(Rec);
        Rec.Port = port;
        A = &ZArea(Rec);
    }
    void Send(const std::string& s) { ASSERT_EQ(PutBlock(Rec.Port, s.data(), static_cast<int>(s.size())), 0); }
    void Send(const std::vector<uint8_t>& v) { ASSERT_EQ(PutBlock(Rec.Port, v.data(), static_cast<int>(v.size())), 0); }
    void Hex(uint8_t type, uint32_t pos) {
        uint8_t h[4] = {uint8_t(pos), uint8_t(pos >> 8), uint8_t(pos >> 16), uint8_t(pos >> 24)};
        Send(ZHexHeader(type, h));
    }
    void Bin(uint8_t type, const uint8_t h[4]) { Send(ZBinHeader(*A, type, h)); }
    void Data(const std::string& s, uint8_t end) {
        Send(ZSubpacket(*A, reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()), end));
    }
    template <typename F>
    int Wait(F step, int ms = 10000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int r = step();
            if (r != 0) return r;
            if (std::chrono::steady_clock::now() > until) return 0;
            Loop.WaitAndProcess(2);   // the engine's notifications
        }
    }
    // The next header (skipping bad ones); its type, -1 on time-out, -2 on a cancel.
    int Header(int ms = 10000) {
        for (;;) {
            int r = Wait([&] { return ZReadHeader(Rec, *A); }, ms);
            if (r == zrHeader) return A->RcvType;
            if (r == zrCancel) return -2;
            if (r == 0) return -1;
        }
    }
    // The next subpacket; its data, or "<bad>".
    std::string Subpacket(int ms = 10000) {
        ZStartData(*A);
        int r = Wait([&] { return ZCollectData(Rec, *A); }, ms);
        if (r != zdDone) return "<bad>";
        return std::string(reinterpret_cast<char*>(A->Block.data()), A->DataCount);
    }
};

}  // namespace pellix::test
