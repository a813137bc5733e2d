/*
 * Opens two in-memory ports, sets up a Zmodem record for each side, and answers each record's
 * notifications through a MessageTarget on the pair's loop. Bind turns next-file requests into
 * entries from the Side's Files list, passes acceptance to OnAccept, and stores log, error and
 * finish messages in the Side's fields. Start chooses the engine's transmit or receive entry for
 * the record's protocol type. Pump and Wait run the loop in 20 ms slices until both sides, or one
 * side, have finished or the time limit passes.
 */
#include "engine_fixture.h"

#include <chrono>

#include "platform/clock.h"

namespace pellix::test {

namespace {

void Bind(Side& s, MessageLoop& loop) {
    // The handler captures the Side by reference, so the Side must outlive its Target; both belong
    // to the same EnginePair.
    s.Target = std::make_unique<MessageTarget>(loop, [&s](const Message& m) -> LResult {
        auto& rec = s.Rec;
        switch (m.Msg) {
        case apx_NextFile: {
            if (s.NextIndex >= s.Files.size()) return 0;
            *reinterpret_cast<std::string*>(m.lParam) = s.Files[s.NextIndex++];
            return 1;
        }
        case apx_AcceptFile: {
            auto& name = *reinterpret_cast<std::string*>(m.lParam);
            // Without an OnAccept handler, every file is accepted.
            return !s.OnAccept || s.OnAccept(name) ? 1 : 0;
        }
        case apx_Log: s.Log.emplace_back(static_cast<uint16_t>(m.wParam), rec.PathName); return 0;
        case apx_Error: s.Errors.push_back(static_cast<int16_t>(m.wParam)); return 0;
        case apx_Finish:
            s.Finished = true;
            s.Error = static_cast<int16_t>(m.wParam);
            return 0;
        default: return 0;
        }
    });
    s.Rec.Notify = s.Target->Ref();
}

}  // namespace

EnginePair::EnginePair(uint16_t outSize) {
    InstallMemLine();
    A.Port = static_cast<PortHandle>(OpenPort("memA", dkThreaded, 115200, 0, 8, 1, 8192, outSize));
    B.Port = static_cast<PortHandle>(OpenPort("memB", dkThreaded, 115200, 0, 8, 1, 8192, outSize));
    for (Side* s : {&A, &B}) {
        Bind(*s, Loop);
        s->Rec.Port = s->Port;
        s->Rec.UpcaseFileNames = false;
        InitZmodem(s->Rec);
        // FinishWait is cut to 36 ticks, about two seconds.
        s->Rec.FinishWait = 36;
    }
}

EnginePair::~EnginePair() {
    for (Side* s : {&A, &B}) {
        // Only ports that opened with a positive handle are closed.
        if (s->Port > 0) ClosePort(s->Port);
    }
}

void EnginePair::Start(Side& s, bool transmit) {
    const EngineEntry& e = EngineFor(s.Rec.ProtocolType);
    if (transmit) ProtocolStart(s.Rec, s.Rec.ProtocolType, e.TransmitFn, e.TransmitPrep);
    else ProtocolStart(s.Rec, s.Rec.ProtocolType, e.ReceiveFn, e.ReceivePrep);
}

bool EnginePair::Pump(int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!(A.Finished && B.Finished)) {
        if (std::chrono::steady_clock::now() > until) return false;
        Loop.WaitAndProcess(20);
    }
    return true;
}

bool EnginePair::Wait(Side& s, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!s.Finished) {
        if (std::chrono::steady_clock::now() > until) return false;
        Loop.WaitAndProcess(20);
    }
    return true;
}

bool EnginePair::Run(int seconds) {
    // B's receive is started before A's transmit.
    Start(B, false);
    Start(A, true);
    return Pump(seconds);
}

}  // namespace pellix::test
