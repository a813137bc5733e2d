// LINE: the connection every pellix-cli subcommand talks over, and how it is
// opened as a port component.
//
//   tcp:HOST[:PORT]           client; telnet answers on; PORT defaults to "telnet"
//   listen:[ADDR:]PORT        server; waits for one peer
//   serial:DEVICE[,BAUD[,8N1]] a serial device path (or COMn)
//   COMn                      serial port n as mapped in the settings ("Ports")
//   stdio                     stdin/stdout are the line (remote side use)
//   exec:COMMAND              COMMAND (run by /bin/sh) with its stdin/stdout as the line
//   modem:virtual[,listen=[ADDR:]PORT]  the built-in virtual modem (dials HOST[:PORT];
//                             callers on the listening port ring)
//
// --raw turns telnet processing off on tcp: and listen: lines and on the
// virtual modem's calls.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "comm/winsock_port.h"

namespace pellix::cli {

enum class LineKind { Tcp, Listen, Serial, Com, Stdio, Exec, Modem };

struct LineSpec {
    LineKind Kind = LineKind::Stdio;
    std::string Host;      // tcp: peer; listen: local address ("" = any)
    std::string Port;      // tcp/listen: service name or number
    std::string Device;    // serial: device path ("COMn" becomes Kind Com)
    int ComNumber = 0;     // Com: n
    uint32_t Baud = 0;     // serial/Com: 0 = keep the component's default
    TParity Parity = pNone;
    int DataBits = 8;
    int StopBits = 1;
    std::string Command;   // exec: the shell command
    std::string ListenPort;   // modem: callers' port ("" = none)
};

// Parses LINE. On failure returns false and sets `error` to one line (no
// program name, no trailing newline), e.g. "bad LINE 'tcp:': host missing".
// Commands that report a bad LINE as a usage error (exit 2) call this before
// OpenLine.
bool ParseLine(const std::string& line, LineSpec& spec, std::string& error);

struct LineOptions {
    bool Raw = false;                 // --raw: no telnet processing on tcp:/listen:
    int ConnectTimeoutMs = 30000;     // tcp: how long a connect may take
    int ListenTimeoutMs = 0;          // listen: how long to wait for a peer (0 = no limit)
    uint16_t InSize = 16384;
    uint16_t OutSize = 16384;
};

// Parses and opens LINE. The calling thread must own a MessageLoop that lives
// at least as long as the port, and must keep running it (the port's events
// and, for tcp:/listen:, its I/O are driven from that loop). Returns the open
// port once the line is up (tcp: connected, listen: one peer accepted, exec:
// child started), or null with `error` set to one clear line such as
// "tcp:nohost: Host not found" or "serial:/dev/ttyS9: serial device /dev/ttyS9
// does not exist".
std::unique_ptr<TPxWinsockPort> OpenLine(const std::string& line, const LineOptions& options, std::string& error);

// True while the other side is there: a connected socket, or DCD on for a
// serial or pipe line (a pipe line drops DCD when its peer or child ends).
bool LineUp(TPxWinsockPort& port);

// The same on an existing port (closed first when open), for a line opened
// again on the port its users already hold. False with `error` set on failure.
bool OpenLineOn(TPxWinsockPort& port, const std::string& line, const LineOptions& options, std::string& error);

// True when a drop of DCD means the other side went, so a transfer must end
// on it: always on tcp:, listen:, stdio and exec: lines (whether or not the
// peer is still there now); on a serial line only when it has carrier now.
bool CarrierMeansPeer(TPxWinsockPort& port);

// What to tell the user when the line went during a transfer; `socketError`
// is the last error the port reported (0 when none).
std::string LineLostText(TPxWinsockPort& port, int socketError);

// A cancelled transfer ends its exec: command (SIGTERM) rather than let
// closing the line wait for it; nothing on other lines.
void StopLineCommand(TPxWinsockPort& port);

// The LINE forms for --help, one per line, indented two spaces.
const char* LineFormsHelp();

}  // namespace pellix::cli
