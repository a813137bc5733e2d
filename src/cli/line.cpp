// LINE parsing and opening for pellix-cli.
#include "cli/line.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "comm/serial_layer.h"
#include "comm/pipe_layer.h"
#include "modem/virtual_modem_layer.h"
#include "platform/message_loop.h"
#include "platform/string_table.h"

namespace pellix::cli {

namespace {

// Highest COM number ComNumberOf accepts. "COM0" or "COM256" as a bare LINE is therefore unknown,
// and after serial: it is taken as a device path.
constexpr int kMaxComNumber = 255;
// Winsock codes that LineLostText tells apart. An aborted connection reads as a plain close by the
// remote side, and a reset gets its own message.
constexpr int kWsConnectionAborted = 10053;
constexpr int kWsConnectionReset = 10054;

// Digits only, one to nine of them, so the atoi/atol callers cannot overflow a 32-bit int (at most
// 999999999).
bool IsNumber(const std::string& s) {
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

// rfind starting at position 0 can only match at the very start, so this is a prefix test.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "COMn" in any case -> n (0 when it is not one).
int ComNumberOf(const std::string& s) {
    // The size check guarantees at least one character after "COM". For example "com3" and "COM03"
    // both give 3, while "COMx" and "COM" give 0.
    if (s.size() < 4 || !(std::toupper(static_cast<unsigned char>(s[0])) == 'C' &&
                          std::toupper(static_cast<unsigned char>(s[1])) == 'O' &&
                          std::toupper(static_cast<unsigned char>(s[2])) == 'M'))
        return 0;
    const std::string n = s.substr(3);
    if (!IsNumber(n)) return 0;
    int v = std::atoi(n.c_str());
    return v >= 1 && v <= kMaxComNumber ? v : 0;
}

// The serial open failures in the user's terms ("" for the others, which keep
// the component's text).
std::string SerialOpenText(int code, const LineSpec& spec) {
    // A Com line is named "COMn" and passed through ResolveSerialName, so the message shows the
    // path that name resolves to rather than the LINE text.
    const std::string path =
        ResolveSerialName(spec.Kind == LineKind::Com ? "COM" + std::to_string(spec.ComNumber) : spec.Device);
    switch (code) {
    case ecBadId: return "serial device " + path + " does not exist";
    case ecAlreadyOpen:
        // The component reports an unreadable device as ecAlreadyOpen too. access() separates the
        // two cases, and only EACCES gets the permission text.
        if (::access(path.c_str(), R_OK | W_OK) != 0 && errno == EACCES)
            return "no permission to use serial device " + path + " (is this user in its group, e.g. dialout?)";
        return "serial device " + path + " is in use by another program";
    // An empty result tells OpenLineOn to keep e.what().
    default: return "";
    }
}

// Always returns false so callers can write `return Bad(...)`. The message always quotes the whole
// LINE.
bool Bad(std::string& error, const std::string& line, const std::string& why) {
    error = "bad LINE '" + line + "': " + why;
    return false;
}

// ",BAUD[,8N1]" after a serial device.
bool ParseSerialSettings(const std::string& line, const std::string& rest, LineSpec& spec, std::string& error) {
    // No settings after the device: Baud stays 0 (the component's default), and parity and bits
    // keep LineSpec's 8N1.
    if (rest.empty()) return true;
    const size_t comma = rest.find(',');
    const std::string baud = rest.substr(0, comma);
    // The baud rate is the text before the first comma. "0" fails the <= 0 test, and "", "9600x"
    // or a ten-digit value fail IsNumber.
    if (!IsNumber(baud) || std::atol(baud.c_str()) <= 0) return Bad(error, line, "baud rate '" + baud + "' is not a number");
    spec.Baud = static_cast<uint32_t>(std::atol(baud.c_str()));
    if (comma == std::string::npos) return true;
    const std::string f = rest.substr(comma + 1);
    // Framing is exactly three characters: data bits 5-8, a parity letter, and stop bits 1 or 2.
    // For example "7E1" gives DataBits 7, pEven and StopBits 1. Bits are stored only after the
    // parity letter is accepted.
    if (f.size() != 3 || f[0] < '5' || f[0] > '8' || (f[2] != '1' && f[2] != '2'))
        return Bad(error, line, "framing '" + f + "' is not like 8N1");
    switch (std::toupper(static_cast<unsigned char>(f[1]))) {
    case 'N': spec.Parity = pNone; break;
    case 'O': spec.Parity = pOdd; break;
    case 'E': spec.Parity = pEven; break;
    case 'M': spec.Parity = pMark; break;
    case 'S': spec.Parity = pSpace; break;
    default: return Bad(error, line, "parity '" + std::string(1, f[1]) + "' is not one of N, O, E, M, S");
    }
    spec.DataBits = f[0] - '0';
    spec.StopBits = f[2] - '0';
    return true;
}

// Runs the loop until `done` or the time-out (0 = none); false on time-out.
template <typename Done>
bool RunUntil(MessageLoop& loop, int timeoutMs, Done done) {
    // The end time is computed even for 0 but only checked when timeoutMs > 0, so 0 waits forever.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // done() is tested before any waiting, so an already-true condition returns at once. Each turn
    // waits at most 50 ms, so a time-out is noticed within about one turn.
    while (!done()) {
        if (timeoutMs > 0 && std::chrono::steady_clock::now() >= end) return false;
        loop.WaitAndProcess(50);
    }
    return true;
}

// Unknown codes still say something: for example a code SocketErrorText has no text for becomes
// "socket error (N)". The number is always appended.
std::string SocketText(int code) {
    std::string t = SocketErrorText(code);
    if (t.empty()) t = "socket error";
    return t + " (" + std::to_string(code) + ")";
}

}  // namespace

const char* LineFormsHelp() {
    return "  tcp:HOST[:PORT]             connect to HOST (PORT defaults to telnet, 23)\n"
           "  listen:[ADDR:]PORT          wait for one peer on PORT\n"
           "  serial:DEVICE[,BAUD[,8N1]]  a serial device, e.g. serial:/dev/ttyUSB0,115200,8N1\n"
           "  COMn                        serial port n as mapped in the settings (section Ports)\n"
           "  stdio                       stdin/stdout are the line (for the remote side)\n"
           "  exec:COMMAND                COMMAND runs with its stdin/stdout as the line\n"
           "  modem:virtual[,listen=PORT] the built-in Hayes modem; it dials HOST[:PORT] over TCP\n"
           "                              and rings for callers on PORT\n"
           "  --raw                       plain TCP bytes on tcp:, listen: and the virtual modem's calls\n";
}

// spec is reset first so nothing from an earlier parse survives. "stdio" must match exactly, the
// prefixed forms are tried next, and a bare COMn is tried last.
bool ParseLine(const std::string& line, LineSpec& spec, std::string& error) {
    spec = LineSpec{};
    if (line == "stdio") {
        spec.Kind = LineKind::Stdio;
        return true;
    }
    if (StartsWith(line, "exec:")) {
        spec.Kind = LineKind::Exec;
        // Everything after "exec:" is kept verbatim. Only a command that is empty or all blanks is
        // refused.
        spec.Command = line.substr(5);
        if (spec.Command.find_first_not_of(" \t") == std::string::npos) return Bad(error, line, "command missing");
        return true;
    }
    if (StartsWith(line, "tcp:")) {
        spec.Kind = LineKind::Tcp;
        const std::string rest = line.substr(4);
        // rfind takes the last colon: "tcp:bbs:2323" gives Host "bbs" and Port "2323". "tcp:bbs:"
        // leaves Port empty, which is refused. With no colon the port is "telnet".
        const size_t colon = rest.rfind(':');
        spec.Host = rest.substr(0, colon);
        spec.Port = colon == std::string::npos ? "telnet" : rest.substr(colon + 1);
        if (spec.Host.empty()) return Bad(error, line, "host missing");
        if (spec.Port.empty()) return Bad(error, line, "port missing after ':'");
        return true;
    }
    if (StartsWith(line, "listen:")) {
        spec.Kind = LineKind::Listen;
        const std::string rest = line.substr(7);
        const size_t colon = rest.rfind(':');
        if (colon != std::string::npos) {
            spec.Host = rest.substr(0, colon);
            spec.Port = rest.substr(colon + 1);
        } else {
            spec.Port = rest;
        }
        if (spec.Port.empty()) return Bad(error, line, "port missing");
        return true;
    }
    if (StartsWith(line, "serial:")) {
        const std::string rest = line.substr(7);
        const size_t comma = rest.find(',');
        // The device ends at the first comma. "serial:COM2,9600" becomes Kind Com with number 2,
        // so serial: accepts COMn as well.
        const std::string dev = rest.substr(0, comma);
        if (dev.empty()) return Bad(error, line, "device missing");
        if (int n = ComNumberOf(dev)) {
            spec.Kind = LineKind::Com;
            spec.ComNumber = n;
        } else {
            spec.Kind = LineKind::Serial;
            spec.Device = dev;
        }
        return ParseSerialSettings(line, comma == std::string::npos ? "" : rest.substr(comma + 1), spec, error);
    }
    if (StartsWith(line, kVirtualModemName)) {
        VirtualModemOptions vo;
        if (!ParseVirtualModemName(line, vo)) return Bad(error, line, "expected modem:virtual[,listen=[ADDR:]PORT]");
        spec.Kind = LineKind::Modem;
        // The listen address and port are joined back into "ADDR:PORT". OpenLineOn puts this text
        // back into the device name.
        spec.ListenPort = vo.ListenAddress.empty() ? vo.ListenPort : vo.ListenAddress + ":" + vo.ListenPort;
        return true;
    }
    if (int n = ComNumberOf(line)) {
        spec.Kind = LineKind::Com;
        spec.ComNumber = n;
        return true;
    }
    error = "unknown LINE '" + line +
            "' (tcp:HOST[:PORT], listen:[ADDR:]PORT, serial:DEVICE[,BAUD[,8N1]], COMn, stdio, exec:COMMAND, "
            "modem:virtual)";
    return false;
}

std::unique_ptr<TPxWinsockPort> OpenLine(const std::string& line, const LineOptions& options, std::string& error) {
    auto port = std::make_unique<TPxWinsockPort>();
    // On failure the new port is destroyed with the unique_ptr and null is returned.
    if (!OpenLineOn(*port, line, options, error)) return nullptr;
    return port;
}

bool OpenLineOn(TPxWinsockPort& target, const std::string& line, const LineOptions& options, std::string& error) {
    LineSpec spec;
    // Parsing comes first so a bad LINE fails before the port is touched.
    if (!ParseLine(line, spec, error)) return false;
    // The socket wait below needs this thread's loop. It is checked before the port is
    // reconfigured, so a failure leaves the port as it was.
    MessageLoop* loop = MessageLoop::ForCurrentThread();
    if (!loop) {
        error = line + ": no message loop on this thread";
        return false;
    }
    TPxWinsockPort* port = &target;
    // The port is closed first when open, so the settings below apply to the next open.
    if (port->Open()) port->SetOpen(false);
    port->SetAutoOpen(false);
    port->SetInSize(options.InSize);
    port->SetOutSize(options.OutSize);

    // Remembered for the connect/accept wait that follows a successful open.
    const bool socket = spec.Kind == LineKind::Tcp || spec.Kind == LineKind::Listen;
    int socketError = 0;
    switch (spec.Kind) {
    case LineKind::Tcp:
    case LineKind::Listen:
        port->SetDeviceLayer(dlWinsock);
        port->SetWsMode(spec.Kind == LineKind::Tcp ? wsClient : wsServer);
        port->SetWsAddress(spec.Host);
        port->SetWsPort(spec.Port);
        port->SetWsTelnet(!options.Raw);
        // The handler captures this frame's socketError by reference and keeps only the first
        // code. It is cleared on every path that returns after the open attempt succeeds, so no
        // later event writes into a dead frame.
        port->OnWsError = [&socketError](TPxWinsockPort&, int code) {
            if (!socketError) socketError = code;
        };
        break;
    case LineKind::Serial:
    case LineKind::Com:
        port->SetDeviceLayer(dlWin32);
        if (spec.Kind == LineKind::Serial) port->SetDeviceName(spec.Device);
        else port->SetComNumber(static_cast<uint16_t>(spec.ComNumber));
        // Baud 0 keeps the component's rate. Parity and bits are always set, by default to 8N1.
        if (spec.Baud) port->SetBaud(spec.Baud);
        port->SetParity(spec.Parity);
        port->SetDataBits(static_cast<uint16_t>(spec.DataBits));
        port->SetStopBits(static_cast<uint16_t>(spec.StopBits));
        break;
    case LineKind::Stdio:
    case LineKind::Exec:
        port->SetDeviceLayer(dlOther);
        port->SetActivateLayerHook([] { return &PipeDeviceLayer(); });
        port->SetDeviceName(spec.Kind == LineKind::Stdio ? "stdio" : "exec:" + spec.Command);
        break;
    case LineKind::Modem: {
        // The virtual modem's device name is rebuilt from the spec. For example ListenPort "2323"
        // with --raw gives kVirtualModemName + ",listen=2323,raw".
        std::string name = kVirtualModemName;
        if (!spec.ListenPort.empty()) name += ",listen=" + spec.ListenPort;
        if (options.Raw) name += ",raw";
        port->SetDeviceLayer(dlOther);
        port->SetActivateLayerHook([] { return &VirtualModemLayer(); });
        port->SetDeviceName(name);
        break;
    }
    }

    // Opening may throw. EPxSocketException is caught first so socket failures get SocketText with
    // their code.
    try {
        port->SetOpen(true);
    } catch (const EPxSocketException& e) {
        error = line + ": " + SocketText(e.ErrorCode());
        return false;
    } catch (const EPxException& e) {
        const bool serial = spec.Kind == LineKind::Serial || spec.Kind == LineKind::Com;
        // Only serial lines get translated text, and only for the codes SerialOpenText knows. All
        // other failures keep the component's message.
        const std::string text = serial ? SerialOpenText(e.ErrorCode(), spec) : "";
        error = line + ": " + (text.empty() ? e.what() : text);
        return false;
    } catch (const std::exception& e) {
        error = line + ": " + e.what();
        return false;
    }
    // For tcp: and listen: an open port is not yet a connected one. The loop runs until connected,
    // a socket error arrives, or the port closes.
    if (socket) {
        // Defaults: tcp: gives up after 30000 ms, and listen: waits without limit (0).
        const int limit = spec.Kind == LineKind::Tcp ? options.ConnectTimeoutMs : options.ListenTimeoutMs;
        TPxWinsockPort& p = *port;
        bool up = RunUntil(*loop, limit, [&] { return p.WsConnected() || socketError != 0 || !p.Open(); });
        // Even if the wait ended in time, the connection can still have failed. A reported socket
        // error is reported first, then a time-out, then a plain close.
        if (!up || !port->WsConnected()) {
            if (socketError) error = line + ": " + SocketText(socketError);
            else if (!up) error = line + (spec.Kind == LineKind::Tcp ? ": " + SocketText(10060) : ": no peer came");
            else error = line + ": connection closed";
            port->OnWsError = nullptr;
            // The port is closed quietly so the error already composed is the one returned.
            try {
                port->SetOpen(false);
            } catch (...) {
            }
            return false;
        }
        port->OnWsError = nullptr;
    }
    return true;
}

// Sockets count as up while connected. Serial, pipe and virtual modem lines count as up by DCD.
bool LineUp(TPxWinsockPort& port) {
    if (!port.Open()) return false;
    if (port.DeviceLayer() == dlWinsock) return port.WsConnected();
    return port.DCD();
}

bool CarrierMeansPeer(TPxWinsockPort& port) {
    // dlOther covers stdio, exec: and modem:virtual lines, so all of them answer true regardless
    // of their current state.
    if (port.DeviceLayer() == dlWinsock || port.DeviceLayer() == dlOther) return true;
    return port.Open() && port.DCD();
}

void StopLineCommand(TPxWinsockPort& port) {
    // Only an open dlOther line can have a child, and only a positive pid is signalled.
    if (port.DeviceLayer() != dlOther || !port.Open()) return;
    if (const pid_t child = PipeChildPid(GetDeviceHandle(port.Handle())); child > 0) kill(child, SIGTERM);
}

std::string LineLostText(TPxWinsockPort& port, int socketError) {
    // Every line that is not a socket gets the same text. On sockets, 0 and an aborted connection
    // both read as a close by the remote side.
    if (port.DeviceLayer() != dlWinsock) return "the line was lost";
    if (socketError == kWsConnectionReset) return "connection reset by the remote side";
    if (socketError != 0 && socketError != kWsConnectionAborted)
        return "connection lost: " + SocketText(socketError);
    return "connection closed by the remote side";
}

}  // namespace pellix::cli
