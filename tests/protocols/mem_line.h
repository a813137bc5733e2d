// A pair of in-memory lines joined end to end, as a device layer for the
// threaded dispatcher: what one side writes the other reads, optionally
// through noise (corrupted, dropped or inserted bytes) to exercise recovery.
#pragma once
#include <cstdint>
#include <string>

namespace pellix::test {

struct Noise {
    double Rate = 0;       // chance per byte of a fault
    bool Corrupt = true;   // flip bits
    bool Drop = false;
    bool Insert = false;
    uint32_t Seed = 1;
};

// Installs the layer (process-wide) and resets both ends. Device names are
// "memA" and "memB".
void InstallMemLine();
// Noise on bytes travelling from `from` ("memA"/"memB") to the other end.
void SetMemNoise(const std::string& from, const Noise& n);
// Total bytes that passed from `from` to the other end.
uint64_t MemBytesSent(const std::string& from);

}  // namespace pellix::test
