/*
 * Supplies a stub device-layer table and holds the process-wide active table behind a mutex. The
 * stub's operations report ecNullApi, except that notify and wake do nothing, attach and held
 * return 0, and queue setup returns false. InstallDeviceLayer replaces the active table by copy,
 * and ActiveDeviceLayer returns a copy under the same lock.
 */
#include "comm/device_layer.h"

#include <mutex>

#include "comm/error_codes.h"

namespace pellix {

namespace {

int NoBuildDcb(const char*, LineSettings&) { return ecNullApi; }
int NoDev(int) { return ecNullApi; }
int NoDevInt(int, int) { return ecNullApi; }
int NoDevU32(int, uint32_t) { return ecNullApi; }
int NoStatus(int, DeviceStatus&) { return ecNullApi; }
int NoGetState(int, LineSettings&) { return ecNullApi; }
int NoSetState(int, const LineSettings&) { return ecNullApi; }
int NoOpen(const char*, const void*, uint16_t, uint16_t) { return ecNullApi; }
int NoRead(int, uint8_t*, int) { return ecNullApi; }
int NoWrite(int, const uint8_t*, int) { return ecNullApi; }
int NoChar(int, uint8_t) { return ecNullApi; }
void NoNotify(int, int) {}
int NoAttach(int, bool) { return 0; }
bool NoQueues(int, uint16_t, uint16_t) { return false; }
int NoWait(int, uint32_t&) { return ecNullApi; }
void NoWake(int) {}
int NoHeld(int) { return 0; }

// Entries must follow the member order of DeviceLayerTable; stubs that share a signature fill more
// than one slot.
constexpr DeviceLayerTable kStub = {
    NoBuildDcb, NoDev,    NoDev,      NoDevInt, NoDevInt,   NoStatus, NoDevInt,
    NoGetState, NoOpen,   NoRead,     NoDev,    NoDevU32,   NoSetState, NoChar,
    NoChar,     NoWrite,  NoNotify,   NoAttach, NoQueues,
    NoWait,     NoDev,    NoWrite,    NoDevInt, NoWake,
    NoHeld,
};

std::mutex g_mutex;
// Starts as the stub, so a port opened before any install gets error results rather than null
// calls.
DeviceLayerTable g_active = kStub;

}  // namespace

const DeviceLayerTable& StubDeviceLayer() { return kStub; }

void InstallDeviceLayer(const DeviceLayerTable& table) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_active = table;
}

DeviceLayerTable ActiveDeviceLayer() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_active;
}

}  // namespace pellix
