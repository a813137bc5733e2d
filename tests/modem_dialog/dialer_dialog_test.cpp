// The "Dial Progress" dialog offscreen over a simulated modem: the status
// lines of a busy-then-connected cycle, an abort option closing it, Extend
// and Abort, and the 13-line list scrolling.
#include "app/dialer_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <functional>

#include "comm/com_port.h"
#include "comm/sim_layer.h"
#include "modem/modem.h"
#include "modem_fixture.h"

namespace pellix::test {
namespace {

// Runs the real dialog over a simulated COM1 port, with a one-second retry wait and a 60-second
// dial timeout; the timeout is why each attempt's status line starts at "Dialing . . . 60".
class DialerDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim = OpenSimPort(port);
        modem.SetComPort(&port);
        modem.SetDialTimeout(60);
        dialer.SetModem(&modem);
        dialer.SetPhoneNumber("5551212");
        dialer.SetRetrySecs(1);
    }
    void TearDown() override {
        modem.StopModem();
        port.SetOpen(false);
        // The modem is stopped before its port closes, and the simulated devices are cleared so
        // the next test gets a fresh COM1.
        ResetSimDevices();
    }
    // While the dialog runs: each dial command gets the next answer, and
    // `each` runs on every round.
    void Script(std::vector<std::string> answers, std::function<void()> each = nullptr) {
        timer = std::make_unique<QTimer>();
        // The timer runs on the same Qt event loop that Execute runs, once every 10 ms.
        timer->setInterval(10);
        // The lambda is mutable and takes its captures by copy, so `next` and `out` keep their
        // values from one timer round to the next; `out` collects everything the port has sent so
        // far.
        QObject::connect(timer.get(), &QTimer::timeout, [this, answers, each, next = size_t(0), out = std::string()]() mutable {
            out += sim->TakeOutput();
            const size_t at = out.find("ATDT5551212\r");
            if (at != std::string::npos) {
                // 12 is the length of "ATDT5551212\r". Erasing through the end of the command
                // means one dial command is answered only once; after the answers run out, later
                // dials get no reply.
                out.erase(0, at + 12);
                if (next < answers.size()) sim->Feed(answers[next++] + "\r\n");
            }
            if (each) each();
        });
        timer->start();
    }

    std::unique_ptr<SimDevice> sim;
    TPxComPort port;
    TPxModem modem;
    TPxDialerDialog dialer;
    QStringList shown;
    std::unique_ptr<QTimer> timer;   // goes with the test, never runs into the next
};

TEST_F(DialerDialogTest, BusyThenConnectedShowsEachStepAndAccepts) {
    Script({"BUSY", "CONNECT 9600"}, [&] {
        // The lines are copied on every round while the form exists; once the form closes, Form()
        // is null and `shown` keeps the last lines seen.
        if (dialer.Form()) shown = dialer.Form()->Lines();
    });
    EXPECT_TRUE(dialer.Execute());
    EXPECT_EQ(dialer.Form(), nullptr);
    const QStringList want = {"Dialing . . . 60", "Connection Result: Remote is busy",
                              "Wait complete, redialing . . .", "Dialing . . . 60", "Modem connected!",
                              "Connected at 9600 baud"};
    EXPECT_EQ(shown, want) << shown.join(" | ").toStdString();
    EXPECT_EQ(port.OnTriggerTimer, nullptr);   // handlers back as they were
    EXPECT_EQ(modem.OnModemBusy, nullptr);
}

TEST_F(DialerDialogTest, AbortOptionClosesWithoutAResultLine) {
    dialer.SetDialerOptions(mdAbortOnVoice);
    Script({"VOICE"}, [&] {
        if (dialer.Form()) shown = dialer.Form()->Lines();
    });
    EXPECT_FALSE(dialer.Execute());
    EXPECT_EQ(shown, QStringList{"Dialing . . . 60"});
    EXPECT_EQ(dialer.Result(), DialResult::Failed);
}

TEST_F(DialerDialogTest, ExtendAddsFiveSecondsAndAbortCloses) {
    bool extended = false;
    Script({}, [&] {
        TDialerForm* f = dialer.Form();
        if (!f || f->Lines().isEmpty()) return;
        shown = f->Lines();
        // The countdown rewrites its line in place instead of adding one, so `shown` holds a
        // single line; `extended` ensures Extend is clicked only once.
        if (!extended && f->Lines().last() == "Dialing . . . 60") {
            extended = true;
            f->ExtendButton->click();
        } else if (f->Lines().last() == "Dialing . . . 64") {
            f->AbortButton->click();
        }
    });
    EXPECT_FALSE(dialer.Execute());
    EXPECT_EQ(shown, QStringList{"Dialing . . . 64"});
    // Abort cancels the modem's call as well as the dialer's cycle.
    EXPECT_FALSE(modem.Dialing());
    EXPECT_FALSE(dialer.IsDialing());
}

TEST(DialerForm, FourteenthLineScrollsTheFirstOut) {
    TDialerForm form;
    EXPECT_EQ(form.windowTitle(), "Dial Progress");
    // Adding kLines + 1 lines pushes exactly one line out, so "1" is gone and "2" becomes the
    // first line.
    for (int i = 1; i <= TDialerForm::kLines + 1; ++i) form.NewLine(QString::number(i));
    ASSERT_EQ(form.Lines().size(), TDialerForm::kLines);
    EXPECT_EQ(form.Lines().first(), "2");
    // UpdateLine replaces the last line rather than adding a new one.
    form.UpdateLine("x");
    EXPECT_EQ(form.Lines().last(), "x");
}

}  // namespace
}  // namespace pellix::test
