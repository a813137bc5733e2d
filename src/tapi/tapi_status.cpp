// Status texts and the telephony history file.
#include "tapi/tapi_status.h"

#include <cstdio>
#include <ctime>

#include "platform/paths.h"
#include "platform/string_table.h"
#include "tapi/line_service.h"
#include "tapi/tapi_device.h"

namespace pellix {

namespace {
// Returns the 1-based position of the lowest set bit, or 0 when no bit is set. For example, 0x0C
// gives 3 and 0 gives 0.
int LowestBit(uint32_t v) {
    for (int n = 1; n <= 32; ++n)
        if (v & (1u << (n - 1))) return n;
    return 0;
}
}  // namespace

std::string TapiStatusText(uint32_t message, uint32_t param1) {
    // The offset into the string table is the lowest set bit of param1. Each single-bit state flag
    // therefore gets its own text: own status tsWaitRetry (8) loads sTapiOwnStatusBase + 4.
    // Replies and unrecognised messages ignore the offset.
    const int n = LowestBit(param1);
    switch (message) {
    case kLineCallState: return LoadString(sTapiCallStateBase + n);
    case kLineLineDevState: return LoadString(sTapiLineStateBase + n);
    case kLineReply: return LoadString(sTapiLineReply);
    case kTapiOwnStatus: return LoadString(sTapiOwnStatusBase + n);
    default: return LoadString(sTapiStateChange);
    }
}

std::string TapiLogText(TTapiLogCode code, const std::string& number) {
    switch (code) {
    // Only the start and finish lines are flush left. Every step line is indented two spaces, so a
    // call's steps sit under its start line in the history.
    case TTapiLogCode::CallStart: return "call started";
    case TTapiLogCode::CallFinish: return "call finished";
    case TTapiLogCode::Dialing: return "  dialing " + number;
    case TTapiLogCode::Accepting: return "  accepting";
    case TTapiLogCode::Answering: return "  answering";
    case TTapiLogCode::Connected: return "  connected";
    case TTapiLogCode::Cancelled: return "  cancelled";
    case TTapiLogCode::Dropped: return "  dropped";
    case TTapiLogCode::Busy: return "  busy";
    case TTapiLogCode::DialFail: return "  dial failed";
    }
    // Reached only for a value outside the enumeration, which gets an empty text.
    return {};
}

TPxAbstractTapiStatus::~TPxAbstractTapiStatus() {
    // Unlinks only while the device still points at this window, so a device already given another
    // display keeps it.
    if (TapiDevice_ && TapiDevice_->StatusDisplay() == this) TapiDevice_->SetStatusDisplay(nullptr);
}

TPxTapiLog::~TPxTapiLog() {
    if (TapiDevice_ && TapiDevice_->TapiLog() == this) TapiDevice_->SetTapiLog(nullptr);
}

void TPxTapiLog::UpdateLog(TTapiLogCode code) {
    // An empty history name turns the history off.
    if (TapiHistoryName_.empty()) return;
    // The number is read from the device at write time, so it is empty when no device is linked.
    const std::string number = TapiDevice_ ? TapiDevice_->Number() : std::string();
    // The user named the file: follow a link they may have put there.
    std::FILE* f = OpenOutputFile(TapiHistoryName_, true, true);
    if (!f) return;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[64];
    // "%x %X" writes the locale's own date and time forms.
    std::strftime(stamp, sizeof stamp, "%x %X", &tm);
    std::fprintf(f, "%s : %s\n", stamp, TapiLogText(code, number).c_str());
    // The extra empty line after "call finished" separates one call's lines from the next call's.
    if (code == TTapiLogCode::CallFinish) std::fputs("\n", f);
    std::fclose(f);
}

}  // namespace pellix
