// The shared device layer.
#include "tapi/shared_device.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace pellix {

namespace {

// Keeps one record per shared device number in a global map guarded by one mutex, so the layer
// functions can find it from the device number alone. ShareDevice copies the device's own layer
// table and swaps in GetError, Read and AttachHandle, returning a pointer into the record that
// lives until the record is erased. Read and GetError serve or count the Pending bytes set by
// SetPendingInput before the device's own input. Detaching only lowers Holders; the real Close
// runs in CloseSharedDevice when no port holds the device, or on the last detach after
// CloseSharedDevice set CloseWhenReleased.
struct Shared {
    DeviceLayerTable Base{};
    DeviceLayerTable Table{};
    std::string Pending;
    int Holders = 0;
    bool CloseWhenReleased = false;
};

// Never destroyed: a port may let its device go on a dispatch thread at exit.
std::mutex& g_mu = *new std::mutex;
std::map<int, std::unique_ptr<Shared>>& g_shared = *new std::map<int, std::unique_ptr<Shared>>;

Shared* Find(int device) {
    auto it = g_shared.find(device);
    return it == g_shared.end() ? nullptr : it->second.get();
}

int ShGetError(int device, DeviceStatus& status) {
    std::lock_guard<std::mutex> lk(g_mu);
    Shared* s = Find(device);
    if (!s) return -1;
    const int r = s->Base.GetError(device, status);
    // The reported input queue includes the bytes still pending, so a port polling InQue sees them
    // before it reads.
    status.InQue += static_cast<uint32_t>(s->Pending.size());
    return r;
}

int ShRead(int device, uint8_t* buffer, int count) {
    std::lock_guard<std::mutex> lk(g_mu);
    Shared* s = Find(device);
    if (!s) return -1;
    if (s->Pending.empty()) return s->Base.Read(device, buffer, count);
    const int n = std::min<int>(count, static_cast<int>(s->Pending.size()));
    std::memcpy(buffer, s->Pending.data(), static_cast<size_t>(n));
    s->Pending.erase(0, static_cast<size_t>(n));
    return n;
}

int ShAttachHandle(int device, bool attach) {
    std::lock_guard<std::mutex> lk(g_mu);
    Shared* s = Find(device);
    if (!s) return -1;
    if (attach) {
        const int r = s->Base.AttachHandle(device, true);
        if (r >= 0) ++s->Holders;
        return r;
    }
    // The device stays open for the next holder.
    s->Holders = std::max(0, s->Holders - 1);
    if (s->Holders == 0 && s->CloseWhenReleased) {
        s->Base.Close(device);
        // Erasing the record frees the table ShareDevice handed out, so no port may call through
        // that pointer afterwards.
        g_shared.erase(device);
    }
    return 0;
}

}  // namespace

const DeviceLayerTable* ShareDevice(int device, const DeviceLayerTable& base) {
    std::lock_guard<std::mutex> lk(g_mu);
    auto s = std::make_unique<Shared>();
    s->Base = base;
    s->Table = base;
    s->Table.GetError = ShGetError;
    s->Table.Read = ShRead;
    s->Table.AttachHandle = ShAttachHandle;
    const DeviceLayerTable* t = &s->Table;
    g_shared[device] = std::move(s);
    return t;
}

void SetPendingInput(int device, std::string bytes) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (Shared* s = Find(device)) s->Pending = std::move(bytes);
}

void CloseSharedDevice(int device) {
    std::lock_guard<std::mutex> lk(g_mu);
    Shared* s = Find(device);
    if (!s) return;
    if (s->Holders > 0) {
        s->CloseWhenReleased = true;
        return;
    }
    s->Base.Close(device);
    g_shared.erase(device);
}

}  // namespace pellix
