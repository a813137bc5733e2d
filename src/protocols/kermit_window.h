// The sliding-window table of the Kermit engine: a ring of slots for the
// packets between the window's low sequence number and the next one, both
// modulo 64.
#pragma once
#include <cstdint>
#include <vector>

namespace pellix {

struct KermitSlot {
    uint8_t Seq = 0;
    int Len = 0;
    bool InUse = false;
    bool Acked = false;       // transmit: acknowledged; receive: received
    uint8_t Retries = 0;
    uint32_t Raw = 0;         // transmit: file bytes the packet carries
    std::vector<uint8_t> Data;
};

class KermitWindow {
public:
    // size slots of `room` bytes each; empties the table.
    void Resize(int size, int room) {
        Slots_.assign(static_cast<size_t>(size < 1 ? 1 : size), KermitSlot{});
        for (auto& s : Slots_) s.Data.assign(static_cast<size_t>(room), 0);
        Reset(0);
    }
    void Reset(uint8_t low) {
        Low_ = low & 63;
        Head_ = Count_ = 0;
        for (auto& s : Slots_) s.InUse = s.Acked = false;
    }
    int Size() const { return static_cast<int>(Slots_.size()); }
    int Room() const { return Slots_.empty() ? 0 : static_cast<int>(Slots_[0].Data.size()); }
    int Count() const { return Count_; }
    bool Full() const { return Count_ >= Size(); }
    uint8_t Low() const { return Low_; }
    uint8_t Next() const { return static_cast<uint8_t>((Low_ + Count_) & 63); }
    // Distance of seq ahead of the low end, modulo 64.
    int Offset(int seq) const { return (seq - Low_) & 63; }
    bool Holds(int seq) const { return Offset(seq) < Count_; }
    KermitSlot& At(int seq) { return Slots_[static_cast<size_t>((Head_ + Offset(seq)) % Size())]; }
    KermitSlot& Front() { return Slots_[static_cast<size_t>(Head_)]; }
    // Takes the next sequence number into the window (the caller checks Full).
    KermitSlot& Push() {
        KermitSlot& s = Slots_[static_cast<size_t>((Head_ + Count_) % Size())];
        s.Seq = Next();
        s.InUse = true;
        s.Acked = false;
        s.Retries = 0;
        s.Len = 0;
        s.Raw = 0;
        ++Count_;
        return s;
    }
    // Frees the low slot and moves the window on by one.
    void PopFront() {
        Front().InUse = false;
        Head_ = (Head_ + 1) % Size();
        Low_ = (Low_ + 1) & 63;
        --Count_;
    }

private:
    std::vector<KermitSlot> Slots_ = std::vector<KermitSlot>(1);
    uint8_t Low_ = 0;
    int Head_ = 0, Count_ = 0;
};

}  // namespace pellix
