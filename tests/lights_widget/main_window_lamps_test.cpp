// The main window's lamps follow its connection to a loopback TCP server.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "app/main_form.h"
#include "app/main_settings.h"
#include "app/status_light.h"
#include "platform/paths.h"
#include "qt_env.h"

namespace pellix {
namespace {

using test::LoopServer;
using test::WaitFor;

// Removing the settings file starts the form from defaults. Confirm and ShowMessage are replaced
// so no dialog can block the test. The form must hold five lamp widgets, and its controller
// monitors from the start but watches nothing until a connection opens the port.
TEST(MainWindowLamps, LightWhileOnlineAndResumeOnTheNextConnection) {
    std::remove((ProfileDir() + kSettingsFile).c_str());
    LoopServer server;
    auto form = std::make_unique<TMainform>();
    form->Confirm = [](const QString&) { return true; };
    form->ShowMessage = [](const QString&) {};
    form->show();
    int lamps = 0;
    for (QWidget* w : form->findChildren<QWidget*>()) lamps += dynamic_cast<TPxStatusLight*>(w) != nullptr;
    ASSERT_EQ(lamps, 5);
    TPxSLController& ctl = form->Slights();
    EXPECT_TRUE(ctl.Monitoring());
    EXPECT_FALSE(ctl.Watching());

    form->Start({"telnet://127.0.0.1:" + server.PortText() + "/"});
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(WaitFor([&] { return form->Online(); }));
    EXPECT_TRUE(ctl.Watching());
    EXPECT_TRUE(ctl.Lights().DCDLight->Lit());
    server.Send("hello\r\n");
    EXPECT_TRUE(WaitFor([&] { return ctl.Lights().RXDLight->Changes() > 0; }));
    // The terminal takes the data: the lamp goes out again.
    EXPECT_TRUE(WaitFor([&] { return !ctl.Lights().RXDLight->Lit(); }));

    // Once the host hangs up, Watching follows whether the port is still open, while Monitoring
    // stays on. That is why the second Start below lights DCD again without re-arming anything.
    server.ClosePeer();
    ASSERT_TRUE(WaitFor([&] { return !form->Online(); }));
    EXPECT_TRUE(WaitFor([&] { return !ctl.Lights().DCDLight->Lit(); }));
    EXPECT_EQ(ctl.Watching(), form->Comport().Open());
    EXPECT_TRUE(ctl.Monitoring());

    LoopServer again;
    form->Start({"telnet://127.0.0.1:" + again.PortText() + "/"});
    ASSERT_TRUE(again.Accept());
    ASSERT_TRUE(WaitFor([&] { return form->Online(); }));
    EXPECT_TRUE(ctl.Watching());
    EXPECT_TRUE(WaitFor([&] { return ctl.Lights().DCDLight->Lit(); }));
    form->close();
}

}  // namespace
}  // namespace pellix
