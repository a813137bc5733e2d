// The queue a line service delivers its callback messages through: posted
// to the initialising thread's loop, delivered there one by one in order.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>

#include "platform/message_loop.h"
#include "tapi/line_service.h"

namespace pellix {

class LineMessageQueue {
public:
    // On the thread that is to get the callbacks; false without a loop there.
    bool Start(LineCallback callback);
    void Stop();
    void Post(uint32_t device, uint32_t message, uint32_t param1, uint32_t param2 = 0, uint32_t param3 = 0);
    // The loop's target, for the service's own timers (null when stopped).
    MessageTarget* Target() const { return target_.get(); }
    // Handler for the service's own timer messages.
    std::function<void(uint32_t timerId)> OnTimer;

private:
    struct Item { uint32_t Device, Message, P1, P2, P3; };
    LineCallback callback_;
    std::deque<Item> queue_;
    std::unique_ptr<MessageTarget> target_;
};

}  // namespace pellix
