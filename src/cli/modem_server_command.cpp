// pellix-cli modem-server: serves a line (a serial port, a pty, a pipe) as a
// Hayes modem whose "number" is HOST[:PORT]. On the line our DTR shows the
// carrier (wire it to the far side's DCD) and RTS stays on (their DSR/CTS);
// their DTR, seen on our DSR, hangs up when it drops after having been on.
#include <signal.h>

#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/line.h"
#include "comm/dispatcher.h"
#include "modem/virtual_modem_host.h"
#include "platform/message_loop.h"

namespace pellix::cli {
namespace {

constexpr int kPollMs = 20;
constexpr int kChunk = 4096;
constexpr int kRoomWaitMs = 100;
// Room for the call's bytes on their way to the line (a pty takes them fast).
constexpr uint16_t kServedOutSize = 49152;

int RunModemServer(int argc, char** argv) {
    std::string line, listen;
    bool raw = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--line" || a == "-l" || a == "--listen") && i + 1 < argc) {
            (a == "--listen" ? listen : line) = argv[++i];
        } else if (a == "--raw") {
            raw = true;
        } else if (a == "-h" || a == "--help") {
            for (const auto& c : Commands())
                if (std::string(c.name) == "modem-server") std::printf("Usage: pellix-cli %s\n", c.usage + 2);
            return kExitOk;
        } else {
            Error(a == "--line" || a == "--listen" ? "option " + a + " needs a value" : "unknown option '" + a + "'");
            return kExitUsage;
        }
    }
    if (line.empty()) {
        Error("missing --line LINE");
        return kExitUsage;
    }
    LineSpec spec;
    std::string error;
    if (!ParseLine(line, spec, error)) {
        Error(error);
        return kExitUsage;
    }
    if (spec.Kind == LineKind::Tcp || spec.Kind == LineKind::Listen || spec.Kind == LineKind::Modem) {
        Error("modem-server serves a serial, stdio or exec: line, not '" + line + "'");
        return kExitUsage;
    }
    if (!listen.empty() && listen.find_first_not_of("0123456789") != std::string::npos) {
        Error("bad --listen port '" + listen + "'");
        return kExitUsage;
    }

    MessageLoop loop;
    LineOptions lo;
    lo.OutSize = kServedOutSize;
    std::unique_ptr<TPxWinsockPort> port = OpenLine(line, lo, error);
    if (!port) {
        Error(error);
        return kExitLine;
    }
    const PortHandle h = port->Handle();
    SetDtr(h, false);   // no carrier yet
    SetRts(h, true);

    VirtualModemOptions vo;
    vo.ListenPort = listen;
    vo.Telnet = !raw;
    VirtualModemHost host(
        vo, [h](const uint8_t* b, size_t n) { PutBlock(h, b, static_cast<int>(n)); },
        [h](bool dcd, bool) { SetDtr(h, dcd); });
    host.SetDteSpeed(port->Baud());
    host.SetDteFull([h] { return OutBuffFree(h) < kChunk; });
    if (int r = host.Start(); r < 0) {
        Error("--listen " + listen + ": cannot listen (" + std::to_string(-r) + ")");
        return kExitLine;
    }

    CatchInterrupts();
    std::fprintf(stderr, "pellix-cli: serving %s as a modem%s\n", line.c_str(),
                 listen.empty() ? "" : (", callers ring on port " + std::to_string(host.ListeningPort())).c_str());

    bool dsrSeen = false, dsrWas = false;
    uint8_t buf[kChunk];
    while (!Interrupted()) {
        loop.WaitAndProcess(kPollMs);
        if (!port->Open() || (spec.Kind != LineKind::Serial && spec.Kind != LineKind::Com && !LineUp(*port))) {
            host.Stop();
            Error(line + ": the line was lost");
            return kExitLine;
        }
        for (int n; (n = GetBlock(h, buf, kChunk)) > 0;) {
            for (size_t off = 0; off < static_cast<size_t>(n) && !Interrupted();) {
                const size_t took = host.FromDte(buf + off, static_cast<size_t>(n) - off);
                off += took;
                if (!took) host.WaitRoom(kRoomWaitMs);
            }
        }
        // The far side's DTR (on our DSR): only a drop after it was on counts,
        // so a cable without that wire changes nothing.
        const bool dsr = CheckDSR(h);
        if (dsr != dsrWas) {
            if (dsr) dsrSeen = true;
            else if (dsrSeen) host.SetDtr(false);
            if (dsr) host.SetDtr(true);
            dsrWas = dsr;
        }
        host.Wake();
    }
    host.Stop();
    SetDtr(h, false);
    return kExitCancelled;
}

CommandRegistrar reg("modem-server", &RunModemServer,
                     "  modem-server --line LINE [--listen PORT] [--raw]\n"
                     "          serve LINE as a Hayes modem that dials HOST[:PORT] over TCP (ATDT host:port);\n"
                     "          callers on PORT ring; --raw: no telnet on the calls");

}  // namespace
}  // namespace pellix::cli
