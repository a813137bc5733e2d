// Xmodem/Ymodem framing: line characters, building and checking blocks,
// collecting a block from the engine input, and the Ymodem block 0 (file
// name, length, date), following the published XMODEM and YMODEM block
// formats. No state machines here: the engines drive these.
#pragma once
#include <cstdint>
#include <string>

#include "protocols/protocol_data.h"

namespace pellix {

constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kBs = 0x08, kNak = 0x15, kCan = 0x18,
                  kCtrlZ = 0x1A, kWantCrc = 'C', kWantG = 'G';
constexpr int kXShortBlock = 128;
constexpr int kXLongBlock = 1024;
// Block number, complement and check: 3 with a checksum, 4 with CRC-16.
constexpr int kXExtraChecksum = 3;
constexpr int kXExtraCrc = 4;
// The body of the longest block after its start character.
constexpr int kXMaxBody = kXLongBlock + kXExtraCrc;
constexpr int kXMaxFrame = 1 + kXMaxBody;
// Block 0 ends the batch when this many leading bytes are zero.
constexpr int kYEndOfBatchSpan = 117;
constexpr size_t kYMaxName = 255;

// Writes start character, number, complement, `len` data bytes and the check
// into `out` (kXMaxFrame bytes); returns the frame size.
int XBuildBlock(uint8_t* out, uint8_t number, const uint8_t* data, int len, bool crc);

// A received body (number, complement, data, check) judged on its own.
enum class XBodyCheck { Ok, BadComplement, BadCheck };
XBodyCheck XCheckBody(const uint8_t* body, int len, bool crc);

// Gathers one block body from the engine input.
struct XCollector {
    uint8_t Body[kXMaxBody] = {};
    int Need = 0;
    int Have = 0;
    void Start(int blockLen, bool crc) {
        Need = blockLen + (crc ? kXExtraCrc : kXExtraChecksum);
        Have = 0;
    }
    // Takes what waits (never more than the block); true when complete.
    bool Feed(ProtocolData& p);
};

// Block 0 as read from the line.
struct YFileHeader {
    bool EndOfBatch = false;   // an empty header: no more files
    std::string Name;          // as sent, cut at 255
    int64_t Length = 0;        // 0 when missing or invalid
    bool HasDate = false;
    bool BadDate = false;      // a date field that reads as 0
    int64_t Date = 0;          // seconds since 1970
};
YFileHeader YParseBlock0(const uint8_t* data, int len);

// Fills `data` (kXLongBlock bytes, zeroed here) with name NUL length
// [blank octal-date]; returns the block length to use (128 or 1024).
int YBuildBlock0(uint8_t* data, const std::string& name, int64_t length, int64_t date);

}  // namespace pellix
