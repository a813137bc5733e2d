// bplus_host: the host side of a B+ session on stdin/stdout, for tests. It
// asks with ENQ, negotiates its "+" parameters, and runs the transfers named
// on the command line in order, then ends the session (closes the line). It
// has its own packet code (nothing shared with the terminal's engine), and
// misbehaves on request.
//
//   bplus_host [options] ACTION...
//   ACTION: down:FILE[:NAME]      send FILE to the terminal (as NAME)
//           up:NAME:SAVE          ask the terminal for NAME, store it in SAVE
//   --window N --block CODE --crc 0|1 --mask HEX16 --resume 0|1 --info 0|1
//   --text STR        sent before the ENQ (screen text)
//   --ident           send ESC I first and check the answer's checksum
//   --refuse-resume   answer a resume request with "T f"
//   --dir C --ftype C direction and file type letters of the "T" packet
//   --drop K --dup K --corrupt K --enq-mid K   on data packet K (once, from 1)
//   --nak K           (upload) NAK good packet K once; --noack K: no answer to it
//   --stall K:MS      pause MS after data packet K
//   --fail K          send a failure packet after data packet K
//   --odd K:TYPE:DATA after data packet K, a packet of TYPE with DATA
//   --hangup K        close the line after data packet K
//   --storm KIND@AT   from AT on, only a storm of KIND (garbage, nak, can, ack,
//                     C, enq, dleack) until the line closes; AT is start (no
//                     ENQ), plus (after the "+" exchange), t (after the "T") or
//                     K (after data packet K)
//   --silent AT       from AT on, nothing at all (the terminal's bytes are read)
//   --storm-pace MS   pause between 256-byte bursts (default 1; 0 floods)
//   --hold SECS       a storm or silence ends after this (default 30; exit 6)
//   --timeout MS      wait for an answer (default 1000)
//   --report FILE     one line per transfer: "ok NAME" or "fail NAME TEXT"
// Exit status: 0 when every transfer went through as the host sees it.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::string;

constexpr char ENQ = 5, DLE = 16, ETX = 3, NAK = 21, ESC = 27;

struct Options {
    int Window = 2, Block = 16, Crc = 1, Resume = 1, Info = 1;
    unsigned char Mask[8] = {0x14, 0, 0xD4, 0, 0, 0, 0, 0};
    std::string Text;
    bool Ident = false, RefuseResume = false;
    char Dir = 0, FType = 'B';
    int Drop = 0, Dup = 0, Corrupt = 0, EnqMid = 0, Nak = 0, NoAck = 0, StallAt = 0, StallMs = 0, Fail = 0,
        Hangup = 0;
    int OddAt = 0;
    char OddType = 0;
    std::string OddData;
    std::string StormKind;   // empty: silence
    std::string HoldAt;      // where the storm or silence starts
    int StormPaceMs = 1, HoldSecs = 30;
    int TimeoutMs = 1000;
    std::string Report;
    std::vector<std::string> Actions;
} O;

// ---------------------------------------------------------------- line

Bytes g_in;   // received, not yet parsed
bool g_eof = false;

void Send(const Bytes& b) {
    size_t at = 0;
    while (at < b.size()) {
        ssize_t n = ::write(1, b.data() + at, b.size() - at);
        if (n <= 0) std::exit(3);
        at += static_cast<size_t>(n);
    }
}

// Reads what arrives within ms; false on time-out or end of line.
bool Fill(int ms) {
    if (g_eof) return false;
    pollfd pf{0, POLLIN, 0};
    if (::poll(&pf, 1, ms) <= 0) return false;
    char buf[8192];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
        g_eof = true;
        return false;
    }
    g_in.append(buf, static_cast<size_t>(n));
    return true;
}

// A storm of the kind asked for (or silence) until the line closes, the
// terminal's bytes read and dropped meanwhile; exit 5, or 6 when it lasted.
[[noreturn]] void Hold() {
    const std::string& k = O.StormKind;
    const char one = k == "nak" ? NAK : k == "can" ? 0x18 : k == "ack" ? 0x06 : k == "C" ? 'C' : k == "enq" ? ENQ : 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(O.HoldSecs);
    uint32_t seed = 12345, digit = 0;
    Bytes burst(256, one);
    while (std::chrono::steady_clock::now() < end) {
        if (k == "garbage") {
            for (char& c : burst) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
        } else if (k == "dleack") {
            for (size_t i = 0; i + 1 < burst.size(); i += 2) {
                burst[i] = DLE;
                burst[i + 1] = static_cast<char>('0' + digit++ % 10);
            }
        }
        if (!k.empty()) Send(burst);   // a closed line ends us here (SIGPIPE)
        // The terminal's answers are read and dropped until the next burst is due.
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(k.empty() ? 100 : O.StormPaceMs);
        for (;;) {
            g_in.clear();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            pollfd pf{0, POLLIN, 0};
            if (::poll(&pf, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) break;
            if (!Fill(0)) std::exit(5);
        }
    }
    std::exit(6);
}

bool HoldsAt(const std::string& at) { return O.HoldAt == at; }
bool HoldsAt(int k) { return O.HoldAt == std::to_string(k); }

// ---------------------------------------------------------------- packets

unsigned SumStep(unsigned s, unsigned char c) {
    s <<= 1;
    if (s & 0x100) s = (s & 0xFF) + 1;
    s += c;
    if (s & 0x100) s = (s & 0xFF) + 1;
    return s & 0xFF;
}

unsigned CrcStep(unsigned crc, unsigned char c) {
    crc ^= static_cast<unsigned>(c) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    return crc & 0xFFFF;
}

struct Session {
    bool Crc = false;
    bool QuoteAll = true;   // until both masks are known
    unsigned char Mask[8] = {};
    int Seq = 0;            // last sequence number used by either side
    int Block = 512;
    int Window = 1;
    bool Resume = false, Info = false;
} S;

bool Quoted(unsigned char c) {
    if (S.QuoteAll) return c < 0x20 || (c >= 0x80 && c < 0xA0);
    int idx;
    if (c < 0x20) idx = c;
    else if (c >= 0x80 && c < 0xA0) idx = 32 + (c - 0x80);
    else return false;
    return (S.Mask[idx / 8] >> (7 - idx % 8)) & 1;
}

void Esc(Bytes& out, unsigned char c) {
    if (Quoted(c)) {
        out += DLE;
        out += static_cast<char>(c < 0x20 ? c + 0x40 : c - 0x80 + 0x60);
    } else {
        out += static_cast<char>(c);
    }
}

Bytes Packet(int seq, char type, const Bytes& data, bool badCheck = false) {
    Bytes out = {DLE, 'B'};
    unsigned check = S.Crc ? 0xFFFF : 0;
    auto add = [&](unsigned char c) { check = S.Crc ? CrcStep(check, c) : SumStep(check, c); };
    char digit = static_cast<char>('0' + seq % 10);
    out += digit;
    add(static_cast<unsigned char>(digit));
    out += type;
    add(static_cast<unsigned char>(type));
    for (char c : data) {
        Esc(out, static_cast<unsigned char>(c));
        add(static_cast<unsigned char>(c));
    }
    out += ETX;
    add(ETX);
    if (badCheck) check ^= 0x5A;
    if (S.Crc) Esc(out, static_cast<unsigned char>(check >> 8));
    Esc(out, static_cast<unsigned char>(check & 0xFF));
    return out;
}

// What came from the terminal.
struct Msg {
    enum Kind { None, Pkt, Bad, Ack, Nak, Enq, Wait, Dead } K = None;
    Msg(Kind k = None) : K(k) {}
    int Seq = 0;
    char Type = 0;
    Bytes Data;
};

// Parses one message from g_in; None when incomplete.
Msg Parse() {
    size_t i = 0;
    auto at = [&](size_t k) -> int { return k < g_in.size() ? static_cast<unsigned char>(g_in[k]) : -1; };
    while (i < g_in.size()) {
        const int c = at(i);
        if (c == NAK || c == ENQ) {
            g_in.erase(0, i + 1);
            return Msg{c == NAK ? Msg::Nak : Msg::Enq};
        }
        if (c != DLE) {
            ++i;
            continue;
        }
        const int d = at(i + 1);
        if (d < 0) break;
        if (d >= '0' && d <= '9') {
            g_in.erase(0, i + 2);
            Msg m{Msg::Ack};
            m.Seq = d - '0';
            return m;
        }
        if (d == ';') {
            g_in.erase(0, i + 2);
            return Msg{Msg::Wait};
        }
        if (d != 'B') {
            i += 1;
            continue;
        }
        // DLE B seq type data... ETX check
        const int seq = at(i + 2), type = at(i + 3);
        if (seq < 0 || type < 0) break;
        size_t k = i + 4;
        Bytes data;
        bool complete = false;
        while (k < g_in.size()) {
            int b = at(k);
            if (b == ETX) {
                complete = true;
                break;
            }
            if (b == DLE) {
                int x = at(k + 1);
                if (x < 0) break;
                data += static_cast<char>(x < 0x60 ? (x & 0x1F) : ((x & 0x1F) | 0x80));
                k += 2;
                continue;
            }
            data += static_cast<char>(b);
            ++k;
        }
        if (!complete) break;
        // check bytes, quoted
        ++k;
        unsigned got = 0;
        int need = S.Crc ? 2 : 1;
        bool have = true;
        for (int n = 0; n < need; ++n) {
            int b = at(k);
            if (b < 0) {
                have = false;
                break;
            }
            if (b == DLE) {
                int x = at(k + 1);
                if (x < 0) {
                    have = false;
                    break;
                }
                b = x < 0x60 ? (x & 0x1F) : ((x & 0x1F) | 0x80);
                k += 2;
            } else {
                ++k;
            }
            got = (got << 8) | static_cast<unsigned>(b);
        }
        if (!have) break;
        unsigned check = S.Crc ? 0xFFFF : 0;
        auto add = [&](unsigned char c) { check = S.Crc ? CrcStep(check, c) : SumStep(check, c); };
        add(static_cast<unsigned char>(seq));
        add(static_cast<unsigned char>(type));
        for (char c : data) add(static_cast<unsigned char>(c));
        add(ETX);
        g_in.erase(0, k);
        Msg m{check == got && seq >= '0' && seq <= '9' ? Msg::Pkt : Msg::Bad};
        m.Seq = seq - '0';
        m.Type = static_cast<char>(type);
        m.Data = data;
        return m;
    }
    return Msg{};
}

// The next message within the time-out (Dead: the line ended; None: time-out).
Msg Next(int ms = -1) {
    if (ms < 0) ms = O.TimeoutMs;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        Msg m = Parse();
        if (m.K != Msg::None) return m;
        if (g_eof) return Msg{Msg::Dead};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Msg{};
        Fill(static_cast<int>(left.count()));
    }
}

void Ack(int seq) { Send(Bytes{DLE, static_cast<char>('0' + seq % 10)}); }

// ---------------------------------------------------------------- the host as sender

std::string g_failText;   // why the current transfer failed
size_t g_maxData = 0;     // largest data packet the terminal sent

// Sends packets with up to S.Window outstanding and waits until all are
// acknowledged; recovery with ENQ on NAK or time-out. Returns false on
// failure (g_failText set).
struct Out {
    int Seq;
    char Type;
    Bytes Data;
};

bool AwaitAcks(std::deque<Out>& win, bool drain) {
    int errors = 0;
    bool resync = false;
    while (!win.empty() && (drain || static_cast<int>(win.size()) >= S.Window)) {
        Msg m = Next();
        if (std::getenv("BPLUS_HOST_TRACE"))
            std::fprintf(stderr, "bplus_host: got %d seq %d type %c, window %d..%zu\n", int(m.K), m.Seq, m.Type ? m.Type : '-',
                         win.front().Seq, win.size());
        switch (m.K) {
        case Msg::Dead: g_failText = "line closed"; return false;
        case Msg::Ack: {
            size_t k = 0;
            while (k < win.size() && win[k].Seq != m.Seq) ++k;
            if (k < win.size()) {
                win.erase(win.begin(), win.begin() + static_cast<long>(k) + 1);
                errors = 0;
            }
            if (resync) {
                resync = false;
                for (auto& o : win) Send(Packet(o.Seq, o.Type, o.Data));
            }
            break;
        }
        case Msg::Pkt:
            if (m.Type == 'F') {
                Ack(m.Seq);
                S.Seq = m.Seq;
                g_failText = "terminal failed: " + m.Data;
                return false;
            }
            break;
        case Msg::Wait: break;
        case Msg::None:
        case Msg::Nak:
            if (std::getenv("BPLUS_HOST_TRACE"))
                std::fprintf(stderr, "bplus_host: %s waiting for %d\n", m.K == Msg::Nak ? "NAK" : "time-out", win.front().Seq);
            if (++errors > 10) {
                g_failText = "too many errors";
                return false;
            }
            resync = true;
            Send(Bytes{ENQ});
            break;
        default: break;
        }
    }
    return true;
}

// The "T" packet that starts a transfer; its sequence number.
int SendT(char direction, const std::string& name, Bytes& t) {
    t = Bytes{O.Dir ? O.Dir : direction, O.FType} + name;
    const int seq = S.Seq = (S.Seq + 1) % 10;
    Send(Packet(seq, 'T', t));
    return seq;
}

// Our failure packet, answered before the transfer ends.
bool HostFails() {
    std::deque<Out> w{{S.Seq = (S.Seq + 1) % 10, 'F', "AAborted by host"}};
    Send(Packet(w[0].Seq, 'F', w[0].Data));
    AwaitAcks(w, true);
    g_failText = "host failed on purpose";
    return false;
}

bool Download(const std::string& file, const std::string& name) {
    std::ifstream f(file, std::ios::binary);
    if (!f) {
        g_failText = "no file " + file;
        return false;
    }
    const Bytes content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Bytes t;
    const int tseq = SendT('D', name, t);
    if (HoldsAt("t")) Hold();
    size_t offset = 0;
    // The answer: an acknowledgement, a resume request, or a failure.
    for (int tries = 0;; ++tries) {
        Msg m = Next();
        if (m.K == Msg::Dead) {
            g_failText = "line closed";
            return false;
        }
        if (m.K == Msg::Ack && m.Seq == tseq) break;
        if (m.K == Msg::Pkt && m.Type == 'F') {
            Ack(m.Seq);
            S.Seq = m.Seq;
            g_failText = "terminal failed: " + m.Data;
            return false;
        }
        if (m.K == Msg::Pkt && m.Type == 'T' && !m.Data.empty() && m.Data[0] == 'r') {
            Ack(m.Seq);
            S.Seq = m.Seq;
            long long size = 0, crc = -1;
            std::sscanf(m.Data.c_str() + 1, "%lld %lld", &size, &crc);
            unsigned mine = 0xFFFF;
            bool agree = !O.RefuseResume && size >= 0 && static_cast<size_t>(size) <= content.size();
            if (agree) {
                for (long long i = 0; i < size; ++i) mine = CrcStep(mine, static_cast<unsigned char>(content[i]));
                agree = static_cast<long long>(mine) == crc;
            }
            if (agree) {
                offset = static_cast<size_t>(size);
            } else {
                std::deque<Out> w{{S.Seq = (S.Seq + 1) % 10, 'T', "f"}};
                Send(Packet(w[0].Seq, 'T', "f"));
                if (!AwaitAcks(w, true)) return false;
            }
            break;
        }
        if (tries > 10) {
            g_failText = "no answer to T";
            return false;
        }
        if (m.K == Msg::None || m.K == Msg::Nak || m.K == Msg::Bad) Send(Packet(tseq, 'T', t));
    }
    std::deque<Out> win;
    auto put = [&](char type, const Bytes& data) {
        Out o{S.Seq = (S.Seq + 1) % 10, type, data};
        Send(Packet(o.Seq, type, data));
        win.push_back(o);
        return AwaitAcks(win, false);
    };
    if (S.Info && !put('T', "IB0" + std::to_string(content.size()))) return false;
    int k = 0;
    for (size_t at = offset; at < content.size(); at += static_cast<size_t>(S.Block)) {
        ++k;
        const Bytes block = content.substr(at, static_cast<size_t>(S.Block));
        Out o{S.Seq = (S.Seq + 1) % 10, 'N', block};
        const Bytes pkt = Packet(o.Seq, 'N', block);
        if (k == O.Drop) {
            // lost on the way
        } else if (k == O.Corrupt) {
            Send(Packet(o.Seq, 'N', block, true));
        } else if (k == O.EnqMid) {
            Send(pkt.substr(0, pkt.size() / 2));
            Send(Bytes{ENQ});
            // the terminal acknowledges its last good packet; the resend follows from AwaitAcks
            win.push_back(o);
            Msg m = Next();
            if (m.K == Msg::Ack) {
                win.pop_back();
                Send(pkt);
            } else {
                win.pop_back();
                g_failText = "no answer to ENQ mid-packet";
                return false;
            }
        } else {
            Send(pkt);
            if (k == O.Dup) Send(pkt);
        }
        win.push_back(o);
        if (!AwaitAcks(win, false)) return false;
        if (k == O.StallAt) std::this_thread::sleep_for(std::chrono::milliseconds(O.StallMs));
        if (k == O.Hangup) std::exit(4);
        if (HoldsAt(k)) Hold();
        if (k == O.Fail) return AwaitAcks(win, true) && HostFails();
        if (k == O.OddAt) {
            // The terminal answers what it cannot take with a failure packet.
            if (!AwaitAcks(win, true)) return false;
            Out o{S.Seq = (S.Seq + 1) % 10, O.OddType, O.OddData};
            Send(Packet(o.Seq, o.Type, o.Data));
            win.push_back(o);
            if (!AwaitAcks(win, true)) return false;
        }
    }
    if (!AwaitAcks(win, true)) return false;
    if (!put('T', "C") || !AwaitAcks(win, true)) return false;
    return true;
}

// ---------------------------------------------------------------- the host as receiver

bool Upload(const std::string& name, const std::string& save) {
    Bytes t;
    const int tseq = SendT('U', name, t);
    if (HoldsAt("t")) Hold();
    Bytes content;
    int last = tseq;
    bool nakSent = false, acked = false;
    int k = 0, errors = 0;
    bool nakDone = false, noAckDone = false;
    for (;;) {
        Msg m = Next(O.TimeoutMs * 5);
        switch (m.K) {
        case Msg::Dead: g_failText = "line closed"; return false;
        case Msg::None:
            if (++errors > 10) {
                g_failText = "terminal stopped sending";
                return false;
            }
            if (!acked) Send(Packet(tseq, 'T', t));
            break;
        case Msg::Enq: Ack(last); break;
        case Msg::Ack: acked = acked || m.Seq == tseq; break;
        case Msg::Bad:
            if (!nakSent) Send(Bytes{NAK});
            nakSent = true;
            break;
        case Msg::Pkt: {
            acked = true;
            if (m.Type == 'F') {
                Ack(m.Seq);
                S.Seq = m.Seq;
                g_failText = "terminal failed: " + m.Data;
                return false;
            }
            if (m.Seq == last) {
                Ack(m.Seq);
                break;
            }
            if (m.Seq != (last + 1) % 10) break;   // after a lost one: comes again
            if (m.Type == 'N') {
                ++k;
                if (HoldsAt(k)) Hold();
                if (k == O.Nak && !nakDone) {
                    nakDone = true;
                    --k;
                    Send(Bytes{NAK});
                    break;
                }
                if (k == O.NoAck && !noAckDone) {
                    noAckDone = true;
                    --k;
                    break;
                }
            }
            last = S.Seq = m.Seq;
            nakSent = false;
            errors = 0;
            if (m.Type == 'N') {
                g_maxData = std::max(g_maxData, m.Data.size());
                content += m.Data;
                Ack(m.Seq);
                if (k == O.Fail) return HostFails();
                if (k == O.Hangup) std::exit(4);
            } else if (m.Type == 'T' && m.Data == "C") {
                Ack(m.Seq);
                std::ofstream out(save, std::ios::binary);
                out << content;
                return static_cast<bool>(out);
            } else {
                Ack(m.Seq);
            }
            break;
        }
        default: break;
        }
    }
}

// ---------------------------------------------------------------- session

bool Start() {
    if (!O.Text.empty()) Send(O.Text);
    if (O.Ident) {
        Send(Bytes{ESC, 'I'});
        for (int i = 0; i < 50 && g_in.find('\r') == std::string::npos; ++i) Fill(100);
        const size_t cr = g_in.find('\r'), at = g_in.find("#IB1");
        if (cr == std::string::npos || at == std::string::npos || at > cr) {
            std::fprintf(stderr, "bplus_host: no identification\n");
            return false;
        }
        const std::string line = g_in.substr(at, cr - at);
        g_in.erase(0, cr + 1);
        size_t digits = line.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
        unsigned sum = 0;
        for (size_t i = 0; i < digits; ++i) sum += static_cast<unsigned char>(line[i]);
        if (std::to_string(sum % 256) != line.substr(digits)) {
            std::fprintf(stderr, "bplus_host: identification checksum wrong: %s\n", line.c_str());
            return false;
        }
        std::fprintf(stderr, "bplus_host: identification %s\n", line.c_str());
    }
    // ENQ until the answer DLE + + DLE 0.
    const Bytes answer = {DLE, '+', '+', DLE, '0'};
    bool answered = false;
    for (int i = 0; i < 10 && !answered; ++i) {
        Send(Bytes{ENQ});
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(O.TimeoutMs);
        while (!(answered = g_in.find(answer) != std::string::npos) && std::chrono::steady_clock::now() < end)
            Fill(50);
        if (g_eof) return false;
    }
    if (!answered) return false;
    g_in.erase(0, g_in.find(answer) + answer.size());
    S.Seq = 0;
    // Our "+" parameters, quoted throughout and checked by checksum.
    Bytes plus;
    plus += static_cast<char>(O.Window);
    plus += static_cast<char>(1);
    plus += static_cast<char>(O.Block);
    plus += static_cast<char>(O.Crc);
    plus += static_cast<char>(1);
    plus += static_cast<char>(0);
    for (unsigned char c : O.Mask) plus += static_cast<char>(c);
    plus += static_cast<char>(O.Resume);
    plus += static_cast<char>(0);
    plus += static_cast<char>(O.Info);
    S.Crc = false;
    S.QuoteAll = true;
    const int pseq = S.Seq = 1;
    Send(Packet(pseq, '+', plus));
    for (int tries = 0; tries < 10; ++tries) {
        Msg m = Next();
        if (m.K == Msg::Dead) return false;
        if (m.K == Msg::Pkt && m.Type == '+' && m.Seq == 2) {
            const Bytes& d = m.Data;
            auto b = [&](size_t i) { return i < d.size() ? static_cast<unsigned char>(d[i]) : 0; };
            Ack(m.Seq);
            S.Seq = 2;
            S.Crc = O.Crc && b(3);
            int code = std::min(O.Block, static_cast<int>(b(2)));
            S.Block = (code ? code : 4) * 128;
            S.Window = std::max(1, std::min(O.Window, static_cast<int>(b(1)) ? 2 : 1));
            S.Resume = O.Resume && b(14);
            S.Info = O.Info && b(16);
            S.QuoteAll = false;
            for (int i = 0; i < 8; ++i) S.Mask[i] = static_cast<unsigned char>(O.Mask[i] | b(6 + static_cast<size_t>(i)));
            return true;
        }
        if (m.K == Msg::None || m.K == Msg::Bad || m.K == Msg::Nak) Send(Packet(pseq, '+', plus));
    }
    return false;
}

int Arg(const char* s) { return std::atoi(s); }

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto val = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "bplus_host: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--window") O.Window = Arg(val());
        else if (a == "--block") O.Block = Arg(val());
        else if (a == "--crc") O.Crc = Arg(val());
        else if (a == "--resume") O.Resume = Arg(val());
        else if (a == "--info") O.Info = Arg(val());
        else if (a == "--mask") {
            const std::string m = val();
            for (int k = 0; k < 8 && 2 * k + 1 < static_cast<int>(m.size()); ++k)
                O.Mask[k] = static_cast<unsigned char>(std::stoi(m.substr(2 * static_cast<size_t>(k), 2), nullptr, 16));
        } else if (a == "--text") O.Text = val();
        else if (a == "--ident") O.Ident = true;
        else if (a == "--refuse-resume") O.RefuseResume = true;
        else if (a == "--dir") O.Dir = val()[0];
        else if (a == "--ftype") O.FType = val()[0];
        else if (a == "--drop") O.Drop = Arg(val());
        else if (a == "--dup") O.Dup = Arg(val());
        else if (a == "--corrupt") O.Corrupt = Arg(val());
        else if (a == "--enq-mid") O.EnqMid = Arg(val());
        else if (a == "--nak") O.Nak = Arg(val());
        else if (a == "--noack") O.NoAck = Arg(val());
        else if (a == "--stall") {
            const std::string v = val();
            O.StallAt = std::atoi(v.c_str());
            O.StallMs = std::atoi(v.c_str() + v.find(':') + 1);
        } else if (a == "--fail") O.Fail = Arg(val());
        else if (a == "--odd") {
            const std::string v = val();
            const size_t c1 = v.find(':');
            O.OddAt = std::atoi(v.c_str());
            O.OddType = c1 + 1 < v.size() ? v[c1 + 1] : 'X';
            O.OddData = c1 + 3 <= v.size() ? v.substr(c1 + 3) : "";
        }
        else if (a == "--hangup") O.Hangup = Arg(val());
        else if (a == "--storm" || a == "--silent") {
            const std::string v = val();
            const size_t at = v.find('@');
            if (a == "--storm") O.StormKind = v.substr(0, at);
            O.HoldAt = a == "--storm" ? (at == std::string::npos ? "start" : v.substr(at + 1)) : v;
        } else if (a == "--storm-pace") O.StormPaceMs = Arg(val());
        else if (a == "--hold") O.HoldSecs = Arg(val());
        else if (a == "--timeout") O.TimeoutMs = Arg(val());
        else if (a == "--report") O.Report = val();
        else O.Actions.push_back(a);
    }
    std::FILE* report = O.Report.empty() ? nullptr : std::fopen(O.Report.c_str(), "w");
    if (HoldsAt("start")) Hold();
    const bool started = Start();
    if (started && HoldsAt("plus")) Hold();
    if (!started) {
        std::fprintf(stderr, "bplus_host: no B+ terminal answered\n");
        if (report) std::fprintf(report, "fail start\n");
        return 1;
    }
    int failed = 0;
    for (const std::string& act : O.Actions) {
        const size_t c1 = act.find(':');
        const std::string kind = act.substr(0, c1);
        const std::string rest = act.substr(c1 + 1);
        const size_t c2 = rest.find(':');
        const std::string first = rest.substr(0, c2), second = c2 == std::string::npos ? "" : rest.substr(c2 + 1);
        g_failText.clear();
        g_maxData = 0;
        bool ok;
        std::string shown;
        if (kind == "down") {
            shown = second.empty() ? first.substr(first.find_last_of('/') + 1) : second;
            ok = Download(first, shown);
        } else {
            shown = first;
            ok = Upload(first, second);
        }
        if (!ok) ++failed;
        if (report) {
            std::fprintf(report, "%s %s%s%s", ok ? "ok" : "fail", shown.c_str(), ok ? "" : " ", g_failText.c_str());
            if (g_maxData) std::fprintf(report, " max=%zu", g_maxData);
            std::fputc('\n', report);
            std::fflush(report);
        }
        std::fprintf(stderr, "bplus_host: %s %s %s\n", ok ? "ok" : "fail", shown.c_str(), g_failText.c_str());
    }
    if (report) std::fclose(report);
    return failed ? 1 : 0;
}
