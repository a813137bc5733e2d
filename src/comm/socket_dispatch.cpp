// The dispatcher of socket ports: a 50 ms timer and a notification target on
// the opening thread's message loop, both running the dispatch entry there.
#include <vector>

#include "comm/port_record.h"

namespace pellix::detail {

namespace {

// A target may be told to go while its own handler runs (a receiver closed the
// port); it is then kept until the thread's next dispatch or open.
thread_local int t_handlerDepth = 0;
thread_local std::vector<std::unique_ptr<MessageTarget>> t_retired;

void DropRetired() {
    if (t_handlerDepth == 0) t_retired.clear();
}

}  // namespace

bool CreateSocketTarget(PortRecord& p) {
    MessageLoop* loop = MessageLoop::ForCurrentThread();
    if (!loop) return false;
    DropRetired();
    const PortHandle h = p.Handle;
    p.Socket = std::make_unique<SocketDispatch>();
    p.Socket->Target = std::make_unique<MessageTarget>(*loop, [h](const Message& m) -> LResult {
        ++t_handlerDepth;
        if (m.Msg == kTimerMessage && m.wParam == h) {
            DispatchPort(h, false);
        } else if (m.Msg == kSocketNotifyMsg) {
            PortPtr owner = FindPortByDevice(static_cast<int>(m.wParam));
            if (owner && owner->Kind == dkSocket) DispatchPort(owner->Handle, false);
        }
        --t_handlerDepth;
        DropRetired();
        return 0;
    });
    return true;
}

int StartSocketDispatcher(const PortPtr& p) {
    Lk lk(p->Lock);
    if (p->Kind == dkSocket) return dkSocket;
    if (!p->Socket && !CreateSocketTarget(*p)) return -1006;
    p->Socket->Target->SetTimer(p->Handle, kSocketDispatchMs);
    p->Kind = dkSocket;
    return dkSocket;
}

void StopSocketDispatcher(PortRecord& p) {
    std::unique_ptr<SocketDispatch> s;
    {
        Lk lk(p.Lock);
        s = std::move(p.Socket);
        p.Kind = dkNone;
    }
    if (!s || !s->Target) return;
    s->Target->KillTimer(p.Handle);
    if (t_handlerDepth > 0) t_retired.push_back(std::move(s->Target));
}

}  // namespace pellix::detail

namespace pellix {

MessageTarget* DispatchTargetForDevice(int device) {
    detail::PortPtr p = detail::FindPortByDevice(device);
    if (!p) return nullptr;
    detail::Lk lk(p->Lock);
    return p->Socket ? p->Socket->Target.get() : nullptr;
}

}  // namespace pellix
