// A fixed-size byte ring: the output queue, the trace and the dispatch log
// all keep their bytes in one. Not locked: its owner's lock guards it.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace pellix {

class ByteRing {
public:
    // Allocates `capacity` bytes (may throw std::bad_alloc) and empties the ring.
    void Reset(size_t capacity) {
        buf_.assign(capacity, 0);
        Clear();
    }
    // Gives the memory back.
    void Release() {
        std::vector<uint8_t>().swap(buf_);
        Clear();
    }
    void Clear() { read_ = used_ = 0; }

    bool Allocated() const { return !buf_.empty(); }
    size_t Capacity() const { return buf_.size(); }
    size_t Used() const { return used_; }
    size_t Free() const { return buf_.size() - used_; }
    bool Empty() const { return used_ == 0; }

    // Appends what fits of n bytes; how many did.
    size_t Put(const uint8_t* bytes, size_t n) {
        n = std::min(n, Free());
        if (n == 0) return 0;
        const size_t at = (read_ + used_) % Capacity0();
        const size_t first = std::min(n, buf_.size() - at);
        std::memcpy(buf_.data() + at, bytes, first);
        std::memcpy(buf_.data(), bytes + first, n - first);
        used_ += n;
        return n;
    }
    // The i-th unread byte.
    uint8_t At(size_t i) const { return buf_[(read_ + i) % Capacity0()]; }
    // The unread bytes that lie in one piece from the read side.
    std::pair<const uint8_t*, size_t> ReadSpan() const {
        return {buf_.data() + read_, std::min(used_, buf_.size() - read_)};
    }
    // Forgets the n oldest bytes.
    void Drop(size_t n) {
        n = std::min(n, used_);
        read_ = (read_ + n) % Capacity0();
        used_ -= n;
    }

private:
    size_t Capacity0() const { return buf_.empty() ? 1 : buf_.size(); }
    std::vector<uint8_t> buf_;
    size_t read_ = 0, used_ = 0;
};

}  // namespace pellix
