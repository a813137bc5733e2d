// A simulated serial device layer for tests: the test feeds input, reads the
// captured output, sets modem lines, line errors and breaks, and can hold the
// output (as a device does while CTS is low and CTS flow control is on).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/device_layer.h"

namespace pellix {

class SimDevice {
public:
    // Input as if received from the line.
    void Feed(const std::string& bytes);
    size_t PendingInput() const;
    // Everything the port sent so far (or since the last TakeOutput).
    std::string Output() const;
    std::string TakeOutput();
    // Sizes of the output thread's raw writes, in order.
    std::vector<int> WriteSizes() const;
    // Largest raw write taken at once (0 = unlimited).
    void SetWriteChunk(int bytes);
    // While blocked, the device takes no output (a write stays pending).
    void SetWriteBlocked(bool blocked);

    // Modem input lines (msCts | msDsr | msRing | msDcd); changes raise events.
    void SetLines(uint8_t lines);
    uint8_t Lines() const;
    // Line errors (ce* flags); ceBreak also raises the break event.
    void LineError(uint16_t flags);

    bool IsOpen() const;
    LineSettings State() const;
    bool Dtr() const;
    bool Rts() const;
    bool BreakOn() const;
    int BreakCount() const;
    int OutputPurges() const;
    // Times the output thread started waiting for the device to take bytes.
    int WriterWaits() const;
    int InputPurges() const;

    struct Impl;
    explicit SimDevice(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

// The device of that name, created (closed, lines CTS|DSR|DCD on) when new.
// Opening a name that was never created fails as "file not found". Opened
// without a name (OpenSocketPort), the open parameters are the name.
SimDevice SimDeviceNamed(const std::string& name);
// Forgets every simulated device (between tests).
void ResetSimDevices();

const DeviceLayerTable& SimDeviceLayer();
void InstallSimLayer();

}  // namespace pellix
