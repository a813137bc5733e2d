// Xmodem/Ymodem framing: blocks built and judged, a block collected from
// input split at every boundary, and the Ymodem header both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocols/framework.h"
#include "protocols/xmodem_framer.h"

namespace pellix::test {
namespace {

// Varied, reproducible data: byte i is i*7+3 cut to 8 bits, so byte 37 is 262, stored as 6.
std::vector<uint8_t> Data(int n) {
    std::vector<uint8_t> d(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) d[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 3);
    return d;
}

// Frame size is start, number, complement, data and check: 128 bytes with a 1-byte checksum make
// 132, with a 2-byte CRC 133, and 1024 with CRC 1029.
TEST(XFramer, BlocksOnTheLineAndTheirChecks) {
    struct Row {
        int len;
        bool crc;
        uint8_t start;
        int frame;
    };
    for (const Row r : {Row{128, false, kSoh, 132}, Row{128, true, kSoh, 133}, Row{1024, true, kStx, 1029}}) {
        SCOPED_TRACE(std::to_string(r.len) + (r.crc ? " crc" : " checksum"));
        const auto d = Data(r.len);
        uint8_t f[kXMaxFrame];
        ASSERT_EQ(XBuildBlock(f, 0xFE, d.data(), r.len, r.crc), r.frame);
        EXPECT_EQ(f[0], r.start);
        EXPECT_EQ(f[1], 0xFE);
        EXPECT_EQ(f[2], 0x01);
        // XCheckBody takes the frame from the number byte on; block 0xFE's complement is 0x01.
        EXPECT_EQ(XCheckBody(f + 1, r.len, r.crc), XBodyCheck::Ok);
        // Damage anywhere in the data or check is caught; in the number pair it is a complement fault.
        for (int at : {1, 2, 3, r.len / 2, r.frame - 1}) {
            uint8_t g[kXMaxFrame];
            std::memcpy(g, f, sizeof g);
            // One bit flipped at offset 1 or 2 (number or complement) is a complement fault; at
            // offset 3, mid-data or the last check byte it is a check fault.
            g[at] ^= 0x10;
            EXPECT_EQ(XCheckBody(g + 1, r.len, r.crc), at <= 2 ? XBodyCheck::BadComplement : XBodyCheck::BadCheck)
                << "byte " << at;
        }
    }
    // The CRC goes high byte first and is CRC-16/XMODEM of the data.
    const std::string check = "123456789";
    std::vector<uint8_t> d(128, kCtrlZ);
    std::memcpy(d.data(), check.data(), check.size());
    uint8_t f[kXMaxFrame];
    XBuildBlock(f, 1, d.data(), 128, true);
    const uint16_t crc = Crc16Block(d.data(), 128, 0);
    // The CRC follows the 3-byte head and 128 data bytes, at offsets 131 and 132.
    EXPECT_EQ(f[131], crc >> 8);
    EXPECT_EQ(f[132], crc & 0xFF);
}

TEST(XFramer, CollectsABodySplitAtEveryBoundary) {
    const auto d = Data(1024);
    uint8_t f[kXMaxFrame];
    // The wire leaves out the start byte: the collector, started for a 1024-byte CRC body, expects
    // number, complement, data and CRC, 1028 bytes in all.
    const int n = XBuildBlock(f, 3, d.data(), 1024, true);
    // The byte after the block must stay for the next state.
    std::vector<uint8_t> wire(f + 1, f + n);
    wire.push_back(kEot);
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        ProtocolData p;
        XCollector c;
        c.Start(1024, true);
        p.InBuf.assign(wire.begin(), wire.begin() + static_cast<long>(cut));
        // InBuf stays at least one byte long even at cut 0; InLen, not the vector size, says how
        // much is readable.
        p.InBuf.resize(std::max<size_t>(cut, 1));
        p.InPos = 0;
        p.InLen = static_cast<int>(cut);
        bool done = c.Feed(p);
        if (!done) {
            EXPECT_EQ(p.InPos, p.InLen);
            p.InBuf.assign(wire.begin() + static_cast<long>(cut), wire.end());
            p.InPos = 0;
            p.InLen = static_cast<int>(wire.size() - cut);
            done = c.Feed(p);
        }
        ASSERT_TRUE(done) << cut;
        EXPECT_EQ(std::memcmp(c.Body, f + 1, static_cast<size_t>(n - 1)), 0) << cut;
        // At cut 1028 the first part is exactly the body and the EOT never reaches the collector;
        // in every other case the EOT must still be unread at InPos.
        if (cut == wire.size() - 1) {
            EXPECT_EQ(p.InPos, p.InLen) << cut;   // done before the EOT came
        } else {
            ASSERT_LT(p.InPos, p.InLen) << cut;
            EXPECT_EQ(p.InBuf[static_cast<size_t>(p.InPos)], kEot) << cut;
        }
    }
}

// Zero-fills a 128-byte block 0 with the header text, cut at 128 bytes.
YFileHeader Parse(const std::string& s) {
    std::vector<uint8_t> b(128, 0);
    std::memcpy(b.data(), s.data(), std::min<size_t>(s.size(), 128));
    return YParseBlock0(b.data(), 128);
}

TEST(YHeader, ParsesWhatSendersWrite) {
    struct Row {
        const char* name;
        std::string in;
        std::string file;
        int64_t length;
        bool hasDate, badDate;
        int64_t date;
    };
    using namespace std::string_literals;
    // Dates are octal (leading 0 in the literals); a zero date counts as absent and is flagged
    // bad, and an unreadable length gives 0 while the date after it is still read.
    const Row rows[] = {
        {"name_length_date", "a b.txt\0"s "1000 14371623140"s, "a b.txt", 1000, true, false, 014371623140},
        {"lrzsz_mode_and_serial", "f\0"s "5 14371623140 100644 0 1 5"s, "f", 5, true, false, 014371623140},
        {"no_date", "f\0"s "42"s, "f", 42, false, false, 0},
        {"date_zero", "f\0"s "42 0"s, "f", 42, false, true, 0},
        {"bad_length", "f\0"s "4x2 777"s, "f", 0, true, false, 0777},
        {"missing_length", "f\0"s, "f", 0, false, false, 0},
        {"path_kept_as_sent", "../x/y\0"s "1"s, "../x/y", 1, false, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const YFileHeader h = Parse(r.in);
        EXPECT_FALSE(h.EndOfBatch);
        EXPECT_EQ(h.Name, r.file);
        EXPECT_EQ(h.Length, r.length);
        EXPECT_EQ(h.HasDate, r.hasDate);
        EXPECT_EQ(h.BadDate, r.badDate);
        if (r.hasDate) {
            EXPECT_EQ(h.Date, r.date);
        }
    }
    // Only an all-zero head ends the batch; bytes beyond it do not count.
    std::vector<uint8_t> b(128, 0);
    // A mark just past the span that must be zero still ends the batch; the same mark inside the
    // span makes it a file header.
    b[kYEndOfBatchSpan] = 'x';
    EXPECT_TRUE(YParseBlock0(b.data(), 128).EndOfBatch);
    b[kYEndOfBatchSpan - 1] = 'x';
    EXPECT_FALSE(YParseBlock0(b.data(), 128).EndOfBatch);
    // A name without its NUL runs to the end of the block, cut at 255.
    std::vector<uint8_t> full(1024, 'n');
    EXPECT_EQ(YParseBlock0(full.data(), 1024).Name.size(), kYMaxName);
}

TEST(YHeader, BuildsShortOrLongBlockAndReadsBack) {
    std::vector<uint8_t> b(kXLongBlock);
    // A header that fits gives kXShortBlock: the NUL-ended name, then at offset 10 the decimal
    // length and the date in octal with a leading 0.
    EXPECT_EQ(YBuildBlock0(b.data(), "short.txt", 1000, 014371623140), kXShortBlock);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data())), "short.txt");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()) + 10), "1000 014371623140");
    const std::string name(150, 'n');
    EXPECT_EQ(YBuildBlock0(b.data(), name, 7, 0), kXLongBlock);
    const YFileHeader h = YParseBlock0(b.data(), kXLongBlock);
    EXPECT_EQ(h.Name, name);
    EXPECT_EQ(h.Length, 7);
    EXPECT_FALSE(h.HasDate);
}

}  // namespace
}  // namespace pellix::test
