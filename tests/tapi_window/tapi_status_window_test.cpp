// The telephony status window follows a call on the scripted line service.
#include <gtest/gtest.h>

#include <QPushButton>

#include "app/tapi_status_window.h"
#include "comm/com_port.h"
#include "comm/sim_layer.h"
#include "platform/message_loop.h"
#include "tapi/sim_line_service.h"
#include "tapi/tapi_device.h"

namespace pellix {
namespace {

TEST(TapiStatusWindow, OpensWithTheCallShowsEachStepAndCancels) {
    ResetSimDevices();
    MessageLoop& loop = *MessageLoop::ForCurrentThread();   // the window harness's
    TPxComPort port;
    auto s = std::make_unique<SimLineService>(std::vector<std::string>{"Line"});
    SimLineService* sim = s.get();
    TPxTapiDevice tapi(std::move(s));
    TapiStatusWindow window;
    tapi.SetComPort(&port);
    tapi.SetSelectedDevice("Line");
    tapi.SetStatusDisplay(&window);
    EXPECT_EQ(window.TapiDevice(), &tapi);

    tapi.Dial("555");
    loop.ProcessPending();
    EXPECT_TRUE(window.isVisible());
    sim->CallState(csDialing);
    loop.ProcessPending();
    EXPECT_EQ(window.CurrentText(), "Dialing");
    EXPECT_EQ(window.History(), (QStringList{"TAPI line reply", "Dialing"}));

    // Cancel in the window drops the call; the last status closes it.
    QMetaObject::invokeMethod(window.findChild<QPushButton*>(), "click");
    loop.ProcessPending();
    loop.ProcessPending();
    EXPECT_TRUE(tapi.Idle());
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.CurrentText(), "Line is idle");
    ResetSimDevices();
}

}  // namespace
}  // namespace pellix
