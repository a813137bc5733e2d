// Line callback delivery on the user-interface thread.
#include "tapi/line_messages.h"

namespace pellix {

namespace {
// Message id that wakes the target to deliver one queued item.
constexpr MsgId kLineCallbackMsg = kUserMessage + 0x51;
}

// Calling again only replaces the callback and keeps the existing target. Without a loop on this
// thread the target stays null, so Post drops everything.
bool LineMessageQueue::Start(LineCallback callback) {
    callback_ = std::move(callback);
    if (target_) return true;
    MessageLoop* loop = MessageLoop::ForCurrentThread();
    if (!loop) return false;
    target_ = std::make_unique<MessageTarget>(*loop, [this](const Message& m) -> LResult {
        if (m.Msg == kTimerMessage) {
            if (OnTimer) OnTimer(static_cast<uint32_t>(m.wParam));
        } else if (m.Msg == kLineCallbackMsg && !queue_.empty()) {
            const Item it = queue_.front();
            queue_.pop_front();
            if (callback_) callback_(it.Device, it.Message, 0, it.P1, it.P2, it.P3);
        }
        return 0;
    });
    return true;
}

void LineMessageQueue::Stop() {
    target_.reset();
    queue_.clear();
}

void LineMessageQueue::Post(uint32_t device, uint32_t message, uint32_t param1, uint32_t param2, uint32_t param3) {
    if (!target_) return;
    queue_.push_back({device, message, param1, param2, param3});
    target_->Post(kLineCallbackMsg);
}

}  // namespace pellix
