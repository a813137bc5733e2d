// The device-layer table: the operations a device layer (serial, socket, pipe,
// simulated) supplies to the dispatcher, and the process-wide active table that
// OpenPort copies into each port.
#pragma once
#include <cstdint>

namespace pellix {

// Serial configuration block ("line-settings image").
struct LineSettings {
    uint32_t BaudRate = 19200;
    uint32_t Flags = 0;
    uint16_t XonLim = 0;
    uint16_t XoffLim = 0;
    uint8_t ByteSize = 8;
    uint8_t Parity = 0;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t StopBits = 0;   // 0 one, 1 one and a half, 2 two
    uint8_t XonChar = 17;
    uint8_t XoffChar = 19;
};

// LineSettings::Flags bits.
constexpr uint32_t lfOutxCtsFlow = 0x4;       // output waits for CTS
constexpr uint32_t lfOutxDsrFlow = 0x8;       // output waits for DSR
constexpr uint32_t lfDtrControlEnable = 0x10;
constexpr uint32_t lfDtrControlHandshake = 0x20;
constexpr uint32_t lfDtrControlMask = 0x30;
constexpr uint32_t lfOutX = 0x100;            // transmit XON/XOFF
constexpr uint32_t lfInX = 0x200;             // receive XON/XOFF
constexpr uint32_t lfRtsControlEnable = 0x1000;
constexpr uint32_t lfRtsControlHandshake = 0x2000;
constexpr uint32_t lfRtsControlMask = 0x3000;

// Device status block.
struct DeviceStatus {
    uint32_t Flags = 0;
    uint32_t InQue = 0;    // bytes waiting to be read
    uint32_t OutQue = 0;   // bytes waiting to be sent
};

// Device error flags (GetError result, LineErrorWord).
constexpr uint16_t ceRxOver = 1;
constexpr uint16_t ceOverrun = 2;
constexpr uint16_t ceRxParity = 4;
constexpr uint16_t ceFrame = 8;
constexpr uint16_t ceBreak = 16;

// Device event word bits.
constexpr uint32_t evRxChar = 0x1;
constexpr uint32_t evCts = 0x8;
constexpr uint32_t evDsr = 0x10;
constexpr uint32_t evRlsd = 0x20;     // DCD changed
constexpr uint32_t evBreak = 0x40;
constexpr uint32_t evErr = 0x80;
constexpr uint32_t evRing = 0x100;
constexpr uint32_t evRingTe = 0x2000;  // ring trailing edge
constexpr uint32_t kSerialEventMask = 0x21F9;
constexpr uint32_t kSerialEventMaskNoTe = 0x1F9;

// Modem input lines as read from a device (the high nibble of ModemStatusByte).
constexpr uint8_t msCts = 0x10;
constexpr uint8_t msDsr = 0x20;
constexpr uint8_t msRing = 0x40;
constexpr uint8_t msDcd = 0x80;

// Escape function codes.
constexpr int escSetRts = 3;
constexpr int escClrRts = 4;
constexpr int escSetDtr = 5;
constexpr int escClrDtr = 6;

// Flush queues.
constexpr int kFlushOutput = 0;
constexpr int kFlushInput = 1;

// Device handles are non-negative ints; the layer keeps its per-device state
// keyed by them. The first 19 members are the classic table in slot order;
// the rest are what the threaded dispatcher needs from the host for its own
// event, output and modem-line handling (on Windows these were direct comm
// API calls).
struct DeviceLayerTable {
    int (*BuildDcb)(const char* text, LineSettings& image);
    int (*ClearBreak)(int device);
    int (*Close)(int device);
    int (*Escape)(int device, int function);
    int (*Flush)(int device, int queue);
    int (*GetError)(int device, DeviceStatus& status);
    int (*GetEventMask)(int device, int mask);
    int (*GetState)(int device, LineSettings& image);
    // name, layer-specific open parameters (nullptr for named devices), queue
    // sizes -> device handle or a negative error code.
    int (*Open)(const char* name, const void* params, uint16_t inSize, uint16_t outSize);
    int (*Read)(int device, uint8_t* buffer, int count);
    int (*SetBreak)(int device);
    // Mask 0 also ends a pending WaitEvent.
    int (*SetEventMask)(int device, uint32_t mask);
    int (*SetState)(int device, const LineSettings& image);
    int (*TransmitChar)(int device, uint8_t c);
    int (*UngetChar)(int device, uint8_t c);
    int (*Write)(int device, const uint8_t* bytes, int count);
    void (*EnableNotification)(int device, int flags);
    int (*AttachHandle)(int device, bool attach);
    bool (*SetupQueues)(int device, uint16_t inSize, uint16_t outSize);

    // Blocks until an event of the mask happens, or SetEventMask(device, 0)
    // interrupts; 0 with the event word (0 when interrupted), negative when the
    // wait itself failed.
    int (*WaitEvent)(int device, uint32_t& eventWord);
    // Current modem input lines (ms* bits).
    int (*ModemLines)(int device);
    // Raw write for the output thread: bytes taken (> 0), 0 when the device
    // cannot take any now, negative on error.
    int (*WriteOut)(int device, const uint8_t* bytes, int count);
    // Waits until WriteOut can take bytes: 1 ready, 0 time-out, -1 woken by WakeWriter.
    int (*WaitWritable)(int device, int timeoutMs);
    void (*WakeWriter)(int device);
    // Bytes the device itself still holds for sending (0 when none, or when it
    // cannot tell), negative when the device is gone.
    int (*OutHeld)(int device);
};

// A table whose every operation reports "no device layer" (-3001); slots 16 and
// 17 do nothing and 18 returns false (0).
const DeviceLayerTable& StubDeviceLayer();

// The process-wide table OpenPort uses.
void InstallDeviceLayer(const DeviceLayerTable& table);
DeviceLayerTable ActiveDeviceLayer();

}  // namespace pellix
