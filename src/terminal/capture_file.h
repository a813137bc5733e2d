// The capture file: received characters written out in whole blocks.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace pellix {

constexpr int kCaptureBlockSize = 8192;
constexpr int kCaptureNameMax = 255;
constexpr const char* kDefaultCaptureName = "CAPTURE.CAP";
constexpr uint16_t kCaptureShortWrite = 101;
// Longest a captured byte waits before it is written out (below a second,
// with room for a late timer).
constexpr uint32_t kCaptureFlushMs = 500;

class TCaptureFile {
public:
    TCaptureFile() = default;
    ~TCaptureFile() { Close(); }
    TCaptureFile(const TCaptureFile&) = delete;
    TCaptureFile& operator=(const TCaptureFile&) = delete;

    // 0, or a negative error code with the capture left closed. `followLinks`
    // false (a name the user did not choose) refuses a symlink at the name.
    int Open(const std::string& name, bool append, bool followLinks);
    // The reason of the last refused Open when a plain code says too little.
    const std::string& OpenError() const { return OpenError_; }

    // Each returns 0, or the code of a failed write (the file is then closed):
    // kCaptureShortWrite, or the negated I/O error as a 16-bit value.
    uint16_t Put(uint8_t ch) {
        Block_[Count_++] = ch;
        return Count_ == kCaptureBlockSize ? Flush() : 0;
    }
    uint16_t Flush();
    uint16_t Close();

    bool IsOpen() const { return Fd_ >= 0; }
    const std::string& Name() const { return Name_; }

private:
    void Release();

    int Fd_ = -1;
    std::unique_ptr<uint8_t[]> Block_;
    int Count_ = 0;
    std::string Name_;
    std::string OpenError_;
};

}  // namespace pellix
