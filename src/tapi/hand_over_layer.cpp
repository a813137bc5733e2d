// The hand-over device layer.
#include "tapi/hand_over_layer.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace pellix {

namespace {

// One record per handed-over device. Base is the device's own layer and Table is the copy given to
// the port, with three entries replaced. Leftover holds bytes to serve before the device's own.
// Attached follows the last AttachHandle call, and CloseWhenReleased defers a close until the port
// detaches.
struct Handed {
    DeviceLayerTable Base{};
    DeviceLayerTable Table{};
    std::string Leftover;
    bool Attached = false;
    bool CloseWhenReleased = false;
};

// Never destroyed: a port may let its device go on a dispatch thread at exit.
std::mutex& g_mu = *new std::mutex;
// The Table pointer returned by HandOverDevice points into the heap-held Handed record. It stays
// valid only while that entry is in this map.
std::map<int, std::unique_ptr<Handed>>& g_handed = *new std::map<int, std::unique_ptr<Handed>>;

Handed* Find(int device) {
    auto it = g_handed.find(device);
    return it == g_handed.end() ? nullptr : it->second.get();
}

int HoGetError(int device, DeviceStatus& status) {
    std::lock_guard<std::mutex> lk(g_mu);
    Handed* h = Find(device);
    if (!h) return -1;
    // The device's own status comes first; the leftover count is then added to InQue, so the port
    // sees those bytes as queued input.
    const int r = h->Base.GetError(device, status);
    status.InQue += static_cast<uint32_t>(h->Leftover.size());
    return r;
}

int HoRead(int device, uint8_t* buffer, int count) {
    std::lock_guard<std::mutex> lk(g_mu);
    Handed* h = Find(device);
    if (!h) return -1;
    // Leftover bytes and device bytes never mix in one call. With 10 leftover bytes and count 4,
    // reads return 4, 4 and 2, and only then reach the device.
    if (h->Leftover.empty()) return h->Base.Read(device, buffer, count);
    const int n = std::min<int>(count, static_cast<int>(h->Leftover.size()));
    std::memcpy(buffer, h->Leftover.data(), static_cast<size_t>(n));
    h->Leftover.erase(0, static_cast<size_t>(n));
    return n;
}

int HoAttachHandle(int device, bool attach) {
    std::lock_guard<std::mutex> lk(g_mu);
    Handed* h = Find(device);
    if (!h) return -1;
    const int r = h->Base.AttachHandle(device, attach);
    h->Attached = attach;
    // The last release of a device whose close was asked for while attached performs that close
    // here and drops the record.
    if (!attach && h->CloseWhenReleased) {
        h->Base.Close(device);
        g_handed.erase(device);
    }
    return r;
}

}  // namespace

const DeviceLayerTable* HandOverDevice(int device, const DeviceLayerTable& base, std::string leftover) {
    std::lock_guard<std::mutex> lk(g_mu);
    auto h = std::make_unique<Handed>();
    h->Base = base;
    h->Table = base;
    h->Table.GetError = HoGetError;
    h->Table.Read = HoRead;
    h->Table.AttachHandle = HoAttachHandle;
    h->Leftover = std::move(leftover);
    const DeviceLayerTable* t = &h->Table;
    // A second hand-over of the same device replaces the earlier record.
    g_handed[device] = std::move(h);
    return t;
}

void CloseHandedDevice(int device) {
    std::lock_guard<std::mutex> lk(g_mu);
    Handed* h = Find(device);
    if (!h) return;
    // While the port holds the device, closing is only marked; HoAttachHandle closes it when the
    // port releases it.
    if (h->Attached) {
        h->CloseWhenReleased = true;
        return;
    }
    h->Base.Close(device);
    g_handed.erase(device);
}

}  // namespace pellix
