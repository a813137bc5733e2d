// Xmodem/Ymodem block framing and the Ymodem file header.
#include "protocols/xmodem_framer.h"

#include <algorithm>
#include <cstring>

#include "protocols/framework.h"

namespace pellix {

namespace {

// Feeds each data byte through UpdateChecksum into a 16-bit running sum, then keeps only its low
// eight bits as the one-byte Xmodem check.
uint8_t Checksum8(const uint8_t* data, int len) {
    uint16_t sum = 0;
    for (int i = 0; i < len; ++i) sum = UpdateChecksum(data[i], sum);
    return static_cast<uint8_t>(sum);
}

}  // namespace

// Only a len of exactly kXLongBlock gets STX; any other length, 128 included, starts with SOH. For
// block 3 with 128 bytes the frame is SOH, 03, FC, the data, then one checksum byte (132 in all)
// or two CRC bytes high first (133).
int XBuildBlock(uint8_t* out, uint8_t number, const uint8_t* data, int len, bool crc) {
    int n = 0;
    out[n++] = len == kXLongBlock ? kStx : kSoh;
    out[n++] = number;
    // The complement lets the receiver spot a damaged block number: 3 goes with 0xFC, 0 with 0xFF.
    out[n++] = static_cast<uint8_t>(0xFF - number);
    std::memcpy(out + n, data, static_cast<size_t>(len));
    n += len;
    if (crc) {
        const uint16_t c = Crc16Block(data, static_cast<size_t>(len), 0);
        out[n++] = static_cast<uint8_t>(c >> 8);
        out[n++] = static_cast<uint8_t>(c);
    } else {
        out[n++] = Checksum8(data, len);
    }
    return n;
}

// The body starts at the block number because the start character was already taken off the line.
// The complement is tested first, so a bad number is reported as such even when the data check
// would also fail. The check bytes sit right after the len data bytes.
XBodyCheck XCheckBody(const uint8_t* body, int len, bool crc) {
    if (body[1] != static_cast<uint8_t>(0xFF - body[0])) return XBodyCheck::BadComplement;
    const uint8_t* data = body + 2;
    if (crc) {
        const uint16_t c = Crc16Block(data, static_cast<size_t>(len), 0);
        if (data[len] != static_cast<uint8_t>(c >> 8) || data[len + 1] != static_cast<uint8_t>(c))
            return XBodyCheck::BadCheck;
    } else if (data[len] != Checksum8(data, len)) {
        return XBodyCheck::BadCheck;
    }
    return XBodyCheck::Ok;
}

// An empty input buffer is refilled through EngineGetChar one byte at a time. Otherwise whole runs
// are copied, capped at what the block still needs, so bytes past the block stay for the next
// state. A false return keeps Have, and the next call resumes there.
bool XCollector::Feed(ProtocolData& p) {
    while (Have < Need) {
        if (p.InPos >= p.InLen) {
            const int c = EngineGetChar(p);   // refills the engine input
            if (c < 0) return false;
            Body[Have++] = static_cast<uint8_t>(c);
            continue;
        }
        const int n = std::min(Need - Have, p.InLen - p.InPos);
        std::memcpy(Body + Have, p.InBuf.data() + p.InPos, static_cast<size_t>(n));
        p.InPos += n;
        Have += n;
    }
    return true;
}

YFileHeader YParseBlock0(const uint8_t* data, int len) {
    YFileHeader h;
    // End of batch is judged on the leading 117 bytes, or on all of them when len is shorter,
    // before any field is read.
    const int span = std::min(len, kYEndOfBatchSpan);
    h.EndOfBatch = std::all_of(data, data + span, [](uint8_t b) { return b == 0; });
    if (h.EndOfBatch) return h;
    int i = 0;
    while (i < len && data[i] != 0) {
        // Name bytes past 255 are skipped but still consumed, so the length field is found after
        // the real NUL.
        if (h.Name.size() < kYMaxName) h.Name += static_cast<char>(data[i]);
        ++i;
    }
    ++i;   // the NUL
    std::string field;
    while (i < len && data[i] != ' ' && data[i] != 0) field += static_cast<char>(data[i++]);
    // Eighteen digits stay inside int64_t.
    const bool digits = !field.empty() && field.size() <= 18 &&
                        field.find_first_not_of("0123456789") == std::string::npos;
    // An empty, non-numeric or over-long field gives 0, and the file then has no known length.
    // Example: "12345 1234567" reads as a length of 12345.
    h.Length = digits ? std::stoll(field) : 0;
    if (i < len && data[i] == ' ') {
        ++i;
        field.clear();
        while (i < len && data[i] != ' ' && data[i] != 0) field += static_cast<char>(data[i++]);
        if (!field.empty()) {
            // A date is read only after a single blank. A date field that converts to 0 sets
            // BadDate rather than HasDate.
            h.Date = OctalStr2Long(field);
            h.HasDate = h.Date != 0;
            h.BadDate = h.Date == 0;
        }
    }
    return h;
}

// Builds name NUL decimal length, with a blank and an octal date only when date is positive. The
// copy stops one byte short of 1024, so the block ends in a zero. A name "a.txt" with length 1000
// makes 10 bytes of text, which fits the 128-byte block.
int YBuildBlock0(uint8_t* data, const std::string& name, int64_t length, int64_t date) {
    std::memset(data, 0, kXLongBlock);
    std::string text = name.substr(0, kYMaxName);
    text += '\0';
    text += std::to_string(length);
    if (date > 0) text += " " + Long2OctalStr(date);
    const size_t n = std::min<size_t>(text.size(), kXLongBlock - 1);
    std::memcpy(data, text.data(), n);
    return n <= static_cast<size_t>(kXShortBlock) ? kXShortBlock : kXLongBlock;
}

}  // namespace pellix
