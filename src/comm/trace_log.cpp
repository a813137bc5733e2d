/*
 * Records per-port diagnostics in two ring buffers on the port record and renders them as text
 * files. The trace holds two-byte entries (kind, byte). The dispatch log holds records of a
 * 12-byte header plus extra bytes. When either is full, the oldest entries or whole records are
 * dropped so the newest survive. Public calls look up and lock the port, then use the Locked
 * helpers, which expect the caller to hold that lock. Dumping stops recording, renders the text
 * from the buffer, frees the buffer and only then writes the file, so recording is left off
 * afterwards.
 */
#include "comm/trace_log.h"

#include <cerrno>
#include <cstdio>

#include "comm/error_codes.h"
#include "comm/port_record.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace pellix {

using namespace detail;

namespace {

// Bytes 10 and 11 hold the count of extra bytes, little-endian, so a record spans 12 + count
// bytes; RecordLen reads that count to step from one record to the next.
constexpr size_t kLogHeader = 12;   // type, subtype, 2 spare, time:4, data:2, count:2
const char* const kCrLf = "\r\n";

// A byte as trace text: printable as itself, else in brackets.
void AppendItem(std::string& out, uint8_t c, bool hex) {
    // In hex mode the space is bracketed too: byte 0x20 shows as [20], while decimal mode prints
    // it as a blank. Byte 13 becomes [0D] in hex and [13] in decimal.
    const uint8_t first = hex ? 0x21 : 0x20;
    if (c >= first && c <= 126) {
        out += static_cast<char>(c);
    } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, hex ? "[%02X]" : "[%u]", c);
        out += buf;
    }
}

// Width is measured by rendering the item, so the wrap arithmetic stays in step with AppendItem's
// formats.
size_t ItemWidth(uint8_t c, bool hex) {
    std::string s;
    AppendItem(s, c, hex);
    return s.size();
}

// Returns 0 or a port error code. A short write with errno still 0 is reported as EIO. The file is
// closed in every case, and a close failure is reported only when the write succeeded.
int WriteText(const std::string& fileName, const std::string& text, bool append, bool followSymlink) {
    FILE* f = OpenOutputFile(fileName, append, followSymlink);
    if (!f) return ErrnoToErrorCode(errno);
    int r = 0;
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) r = ErrnoToErrorCode(errno ? errno : EIO);
    if (std::fclose(f) != 0 && r == 0) r = ErrnoToErrorCode(errno ? errno : EIO);
    return r;
}

// Trace entries are (kind, byte) pairs read oldest first. A heading starts each run of one kind,
// with a blank line between runs, so alternating transmit and receive bytes produce one heading
// per switch.
std::string TraceText(const PortRecord& p, bool hex) {
    std::string out;
    const size_t count = p.Trace.Used() / 2;
    char kind = 0;
    size_t col = 0;
    for (size_t i = 0; i < count; ++i) {
        const char k = static_cast<char>(p.Trace.At(2 * i));
        const uint8_t c = p.Trace.At(2 * i + 1);
        if (i == 0 || k != kind) {
            if (i != 0) out += "\r\n\r\n";
            if (k == 'T') out += "Transmit: ";
            else if (k == 'R') out += "Receive: ";
            else out += std::string("Special-") + k + ": ";
            out += kCrLf;
            kind = k;
            col = 0;
        }
        const size_t w = ItemWidth(c, hex);
        col += w;
        // col already includes the item about to be written, and the line breaks before it once
        // col reaches 79. With 77 columns used, a [0D] item makes 81, so it starts a new line with
        // col 4.
        if (col >= 79) {
            out += kCrLf;
            col = w;
        }
        AppendItem(out, c, hex);
    }
    return out;
}

// Tracing is switched off first so no entry lands while the text is built. Without a buffer, the
// file is never touched. An allocated but empty buffer is freed, also without writing. The text is
// built before Release because TraceText reads the buffer, and the file is written while the port
// lock is still held.
int DumpTraceImpl(PortHandle h, const std::string& fileName, bool hex, bool append, bool followSymlink) {
    PortPtr pp = FindPort(h);
    if (!pp) return ecBadHandle;
    PortRecord& p = *pp;
    Lk lk(p.Lock);
    p.TraceEnabled = false;
    if (!p.Trace.Allocated() && p.TraceSize == 0) return 0;
    if (p.Trace.Empty()) {
        p.Trace.Release();
        p.TraceSize = 0;
        return 0;
    }
    const std::string text = TraceText(p, hex);
    p.Trace.Release();
    p.TraceSize = 0;
    return WriteText(fileName, text, append, followSymlink);
}

// Indexed by the dlt record types 0 to 4; any other value prints as an empty column.
const char* TypeName(uint8_t t) {
    static const char* const kNames[] = {"no event", "dispatch", "trigger", "error", "thread"};
    return t < 5 ? kNames[t] : "";
}

// Indexed by the dls subtypes 0 to 12; unknown values print empty.
const char* SubtypeName(uint8_t s) {
    static const char* const kNames[] = {"",       "readcom", "writecom", "line status", "modem status",
                                         "avail",  "timer",   "data",     "status",      "start",
                                         "exit",   "sleep",   "wake"};
    return s < 13 ? kNames[s] : "";
}

// The byte `pos` places after the oldest one in the log.
uint8_t LogByte(const PortRecord& p, size_t pos) { return p.Log.At(pos); }

// Length of the record starting `at` bytes after the oldest one.
uint32_t RecordLen(const PortRecord& p, size_t at) {
    // The count bytes 0x05,0x00 give a 17-byte record.
    return kLogHeader + (LogByte(p, at + 10) | (LogByte(p, at + 11) << 8));
}

// Walks records oldest first. left is the number of unread bytes, and the loop ends when fewer
// than a header's 12 remain. Time is little-endian at offsets 4 to 7, and the data word at 8 and
// 9.
std::string LogText(const PortRecord& p, bool hex) {
    std::string out = "Time      Type      SubType       Data  OtherData\r\n"
                      "----      ----      -------       ----  ---------\r\n";
    const std::string indent(40, ' ');
    size_t pos = 0;
    uint32_t left = static_cast<uint32_t>(p.Log.Used());
    while (left >= kLogHeader) {
        const uint8_t type = LogByte(p, pos);
        const uint8_t sub = LogByte(p, pos + 1);
        const uint32_t time = LogByte(p, pos + 4) | (LogByte(p, pos + 5) << 8) | (LogByte(p, pos + 6) << 16) |
                              (uint32_t(LogByte(p, pos + 7)) << 24);
        const uint16_t data = static_cast<uint16_t>(LogByte(p, pos + 8) | (LogByte(p, pos + 9) << 8));
        const uint32_t len = RecordLen(p, pos);
        char head[64];
        // The fixed-width fields fill exactly 40 characters, which is why col starts at 41 and
        // continuation lines are indented by 40 spaces.
        std::snprintf(head, sizeof head, "%08u  %-8s  %-12s  %04X  ", time, TypeName(type), SubtypeName(sub), data);
        out += head;
        size_t col = 41;
        for (uint32_t i = kLogHeader; i < len; ++i) {
            const uint8_t c = LogByte(p, pos + i);
            const size_t w = ItemWidth(c, hex);
            col += w;
            // Wraps once col exceeds 78, so 37 one-character bytes fit after the header and on
            // each continuation line.
            if (col > 78) {
                out += kCrLf;
                out += indent;
                col = w + 41;
            }
            AppendItem(out, c, hex);
        }
        out += kCrLf;
        // For modem-status records the low byte of data is spelled out by bit, bit 0 first; data
        // 0x30 adds CTS DSR.
        if (sub == dlsModemStatus) {
            static const char* const kBits[] = {"DCTS ", "DDSR ", "TERI ", "DDCD ", "CTS ", "DSR ", "RI ", "DCD "};
            out += indent;
            for (int b = 0; b < 8; ++b)
                if (data & (1u << b)) out += kBits[b];
            out += kCrLf;
        }
        pos += len;
        // Subtracting at most left keeps the unsigned count from wrapping when a record's stated
        // length runs past the bytes held; the walk then ends.
        left -= std::min(left, len);
    }
    return out;
}

// Swapping with an empty vector gives back the scratch storage, which clear would keep.
void FreeLog(PortRecord& p) {
    p.LogEnabled = false;
    p.Log.Release();
    std::vector<uint8_t>().swap(p.LogScratch);
}

// An empty log is freed without writing any file. Otherwise logging stops before rendering, and
// the log and its scratch buffer are freed before the write, under the still-held lock.
int DumpLogImpl(PortHandle h, const std::string& fileName, bool hex, bool append, bool followSymlink) {
    PortPtr pp = FindPort(h);
    if (!pp) return ecBadHandle;
    PortRecord& p = *pp;
    Lk lk(p.Lock);
    if (p.Log.Empty()) {
        FreeLog(p);
        return 0;
    }
    p.LogEnabled = false;
    const std::string text = LogText(p, hex);
    FreeLog(p);
    return WriteText(fileName, text, append, followSymlink);
}

}  // namespace

namespace detail {

// Does nothing without a buffer or for size 0. When fewer than two bytes are free, the oldest
// entry is dropped, so the buffer keeps the newest TraceSize entries.
void AddTraceEntryLocked(PortRecord& p, uint8_t kind, uint8_t c) {
    if (p.TraceSize == 0 || !p.Trace.Allocated()) return;
    if (p.Trace.Free() < 2) p.Trace.Drop(2);
    const uint8_t entry[2] = {kind, c};
    p.Trace.Put(entry, 2);
}

// extraLen counts only when extra is non-null; 20 extra bytes need 32. A record larger than the
// whole log is dropped, so the eviction loop below cannot run forever.
void AddDispatchEntryLocked(PortRecord& p, uint8_t type, uint8_t subtype, uint16_t data, const uint8_t* extra,
                            uint16_t extraLen) {
    if (!p.LogEnabled || p.Log.Capacity() == 0) return;
    const uint32_t need = kLogHeader + (extra ? extraLen : 0);
    if (need > p.Log.Capacity()) return;   // never fits: dropped
    while (p.Log.Free() < need) p.Log.Drop(RecordLen(p, 0));
    // Milliseconds since p.OpenTime, cut to 32 bits by the unsigned arithmetic.
    const uint32_t time = NowMilliseconds() - p.OpenTime;
    const uint16_t count = extra ? extraLen : 0;
    const uint8_t head[kLogHeader] = {type,
                                      subtype,
                                      0,
                                      0,
                                      uint8_t(time),
                                      uint8_t(time >> 8),
                                      uint8_t(time >> 16),
                                      uint8_t(time >> 24),
                                      uint8_t(data),
                                      uint8_t(data >> 8),
                                      uint8_t(count),
                                      uint8_t(count >> 8)};
    p.Log.Put(head, kLogHeader);
    if (count) p.Log.Put(extra, count);
}

// Stops and frees both recorders, including the log's scratch buffer.
void FreeTraceAndLog(PortRecord& p) {
    p.TraceEnabled = false;
    p.Trace.Release();
    p.TraceSize = 0;
    FreeLog(p);
}

}  // namespace detail

// size counts entries of two bytes each, 0 to 32760 as in kMaxTraceEntries. An existing buffer is
// only emptied and re-enabled, and the new size is ignored. With size 0, TraceSize stays 0 and
// AddTraceEntryLocked ignores every entry.
int InitTracing(PortHandle h, int size) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (size < 0 || size >= 32761) return ecBadArgument;
    if (p.Trace.Allocated()) {
        p.Trace.Clear();
        p.TraceEnabled = true;
        return 0;
    }
    try {
        p.Trace.Reset(size_t(size) * 2);
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    p.TraceSize = static_cast<uint16_t>(size);
    p.TraceEnabled = true;
    return 0;
}

// Empties the buffer but keeps its allocation and enabled state.
int ClearTracing(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    p.Trace.Clear();
    return 0;
}

// Discards the trace without writing it.
int AbortTracing(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    p.TraceEnabled = false;
    p.Trace.Release();
    p.TraceSize = 0;
    return 0;
}

// Resumes only an existing buffer; without one it still returns 0 and tracing stays off.
int StartTracing(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (p.Trace.Allocated()) p.TraceEnabled = true;
    return 0;
}

// Keeps the recorded entries for a later dump.
int StopTracing(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    p.TraceEnabled = false;
    return 0;
}

// TraceText heads kind 'T' as Transmit, 'R' as Receive, and any other kind as Special-<kind>.
int AddTraceEntry(PortHandle h, char kind, uint8_t c) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    AddTraceEntryLocked(p, static_cast<uint8_t>(kind), c);
    return 0;
}

// The Dump forms truncate the file; the Append forms add to its end.
int DumpTrace(PortHandle h, const std::string& fileName, bool hex, bool followSymlink) {
    return DumpTraceImpl(h, fileName, hex, false, followSymlink);
}
int AppendTrace(PortHandle h, const std::string& fileName, bool hex, bool followSymlink) {
    return DumpTraceImpl(h, fileName, hex, true, followSymlink);
}

// size is in bytes, 0 to 65535, and an existing log is only emptied and re-enabled. The scratch
// buffer takes the larger of the port's input and output sizes; a failure of either allocation
// returns ecOutOfMemory.
int InitDispatchLog(PortHandle h, int size) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (size < 0 || size > 65535) return ecBadArgument;
    if (p.Log.Allocated()) {
        p.Log.Clear();
        p.LogEnabled = true;
        return 0;
    }
    try {
        p.Log.Reset(size_t(size));
        p.LogScratch.assign(std::max(p.InSize, p.OutSize), 0);
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    p.LogEnabled = true;
    return 0;
}

// Keeps the allocation and the enabled state.
int ClearDispatchLog(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    p.Log.Clear();
    return 0;
}

// Discards the log and frees its scratch buffer without writing.
int AbortDispatchLog(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    FreeLog(p);
    return 0;
}

int StartDispatchLog(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (p.Log.Allocated()) p.LogEnabled = true;
    return 0;
}

int StopDispatchLog(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    p.LogEnabled = false;
    return 0;
}

int AddDispatchEntry(PortHandle h, uint8_t type, uint8_t subtype, uint16_t data, const void* extra,
                     uint16_t extraLen) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    AddDispatchEntryLocked(p, type, subtype, data, static_cast<const uint8_t*>(extra), extraLen);
    return 0;
}

int DumpDispatchLog(PortHandle h, const std::string& fileName, bool hex, bool followSymlink) {
    return DumpLogImpl(h, fileName, hex, false, followSymlink);
}
int AppendDispatchLog(PortHandle h, const std::string& fileName, bool hex, bool followSymlink) {
    return DumpLogImpl(h, fileName, hex, true, followSymlink);
}

}  // namespace pellix
