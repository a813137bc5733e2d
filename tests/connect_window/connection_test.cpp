// Every connection mode of the main window against its double: connect, the
// far end going away (one "Disconnected", offline, nothing more sent),
// hang-up, and connecting again in the same window.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QToolButton>
#include <fstream>

#include "app/comport_params_dialog.h"
#include "app/main_settings.h"
#include "app/terminal_widget.h"
#include "platform/profile.h"
#include "support/temp_dir.h"
#include "comm/sim_layer.h"
#include "connect_fixture.h"
#include "tapi/line_messages.h"
#include "tapi/sim_line_service.h"

namespace pellix::test {
namespace {

// Each test builds a phone entry with the fixture's TcpEntry or SerialEntry helpers and passes it
// to Conn().ConnectEntry. It then checks the form's Online flag, ConnectionMode, status panel
// texts, window title and the collected messages. The far ends are local doubles: a LoopServer on
// loopback, a Pty mapped to a COM number through MapCom, the virtual modem device, or a
// SimLineService installed as the line service. Asynchronous steps are awaited with WaitFor,
// WaitScreen and WaitOffline. A WaitFor on a predicate that never holds only runs the event loop
// for the given milliseconds, so a second report of the same loss has time to show up in
// CountRows.
class ConnectionTest : public ConnectFixture {};

TEST_F(ConnectionTest, TcpEntryConnectsLosesTheHostAndConnectsAgain) {
    LoopServer server;
    const TPhoneEntry e = TcpEntry("Loop BBS", "127.0.0.1", server.PortText());
    Conn().ConnectEntry(e);
    // The server side accepts first; the Online wait then covers the window's own handling of the
    // established socket.
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(WaitFor([&] { return form->Online(); }));
    EXPECT_EQ(form->ConnectionMode(), cmWinsockClient);
    EXPECT_EQ(form->PanelText(1), QString::fromStdString("Connected to 127.0.0.1:" + server.PortText()));
    EXPECT_TRUE(form->windowTitle().contains("Loop BBS"));
    // Connecting stores a last-connect value in the phone book record named by TcpEntry's first
    // argument.
    EXPECT_FALSE(Conn().PDB().Get("Loop BBS").Last.empty()) << "Last connect not stored";

    server.ClosePeer();
    ASSERT_TRUE(WaitFor([&] { return !form->Online(); }));
    // The predicate never holds, so this only pumps events for 200 ms, giving a duplicate
    // "Disconnected" row time to appear if the loss were reported twice.
    WaitFor([] { return false; }, 200);
    EXPECT_EQ(CountRows("Disconnected"), 1);
    EXPECT_EQ(form->PanelText(0), "Offline");
    // The entry name leaves the title once the session ends.
    EXPECT_FALSE(form->windowTitle().contains("Loop BBS"));

    // Again, without restarting, and this time we hang up.
    LoopServer second;
    // A second server on a new port checks that the same window can go online again after a remote
    // drop.
    Conn().ConnectEntry(TcpEntry("Second", "127.0.0.1", second.PortText()));
    ASSERT_TRUE(second.Accept());
    ASSERT_TRUE(WaitFor([&] { return form->Online(); }));
    form->Hangup();
    // Hangup is synchronous: Online and Comport().Open are already false when it returns, while
    // the peer sees the close only later.
    EXPECT_FALSE(form->Online());
    EXPECT_FALSE(form->Comport().Open());
    EXPECT_TRUE(WaitFor([&] { return second.PeerClosed(); }));
    EXPECT_EQ(form->PanelText(1), "Not Connected");
    // No message is expected on either the remote drop or the hang-up; the streamed text is
    // evaluated only on failure, when messages is non-empty.
    EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
}

TEST_F(ConnectionTest, TcpFailuresSayWhatAndWhere) {
    // FreePort gives a port with nothing listening, so a connect to it is refused.
    const std::string refused = std::to_string(FreePort());
    struct Case {
        const char* Host;
        std::string Port;
        const char* ResolvesTo;
        std::string Message;
    } cases[] = {
        {"127.0.0.1", refused, "", "Cannot connect to 127.0.0.1:" + refused + ": connection refused"},
        {"no.such.host", "23", "0.0.0.0", "Cannot connect to no.such.host:23: the name does not resolve"},
    };
    for (const Case& c : cases) {
        // Cleared for each case so messages.front() holds this case's error.
        messages.clear();
        resolveTo = c.ResolvesTo;
        // The host doubles as the entry name; the message must name host and port exactly as
        // typed.
        Conn().ConnectEntry(TcpEntry(c.Host, c.Host, c.Port));
        ASSERT_TRUE(WaitFor([&] { return !messages.empty(); })) << c.Host;
        EXPECT_EQ(messages.front().toStdString(), c.Message);
        EXPECT_TRUE(WaitOffline());
        // After a failure the mode is back at cmNone, so the next case starts with no connection.
        EXPECT_EQ(form->ConnectionMode(), cmNone);
    }
}

TEST_F(ConnectionTest, TcpServerWaitsTakesACallerAndSeesItLeave) {
    const std::string port = std::to_string(FreePort());
    // The trailing true makes the entry listen on the address and port instead of dialing out.
    Conn().ConnectEntry(TcpEntry("Host mode", "127.0.0.1", port, true));
    ASSERT_TRUE(form->Comport().Open());
    EXPECT_TRUE(WaitScreen("Waiting for connect on: 127.0.0.1:" + port));
    EXPECT_EQ(form->PanelText(1), QString::fromStdString("Waiting on 127.0.0.1:" + port));
    // Waiting for a caller already counts as online.
    EXPECT_TRUE(form->Online());

    // A raw loopback socket plays the caller; the port text is turned back into a 16-bit port in
    // network byte order.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Panel 1 changes from "Waiting on" to "Connected to" once the caller is taken.
    ASSERT_TRUE(WaitFor([&] { return form->PanelText(1).startsWith("Connected to"); }));
    ::close(s);
    // When the caller closes its socket the session ends, and the window does not stay online
    // waiting for another caller.
    ASSERT_TRUE(WaitFor([&] { return !form->Online(); }));
    WaitFor([] { return false; }, 200);
    EXPECT_EQ(CountRows("Disconnected"), 1);
}

TEST_F(ConnectionTest, DirectSerialLineOnAPty) {
    Pty pty;
    // COM 1 is pointed at the pty's path, so the serial layer opens the pty as its device.
    MapCom(1, pty.Path());
    TPhoneEntry e = SerialEntry("Console", 1);
    e.Init = "ATZ";
    // Stop "1" is a choice index; the open port reports it as 2 stop bits.
    e.Stop = "1";
    // The entry is saved to the phone book before connecting, so the connect works on a stored
    // record.
    Conn().PDB().Update(e.Name, e);
    // The init string is answered before the line counts as connected.
    QTimer::singleShot(100, [&] {
        // This runs from the event loop while ConnectEntry is still waiting for the init reply: it
        // reads ATZ from the pty and answers OK, as a modem would.
        pty.WaitRead("ATZ\r", 3000);
        pty.Write("OK\r\n");
    });
    // Returns only after the OK, which is why Online is asserted at once without waiting.
    Conn().ConnectEntry(e);
    ASSERT_TRUE(form->Online());
    EXPECT_EQ(form->Comport().StopBits(), 2);
    EXPECT_EQ(form->PanelText(1), "Direct connected to Com 1");
    EXPECT_TRUE(WaitScreen("Connected to Comport 1"));
    EXPECT_TRUE(form->windowTitle().contains("Console"));

    // Terminal output reaches the pty unchanged.
    form->Terminal().SendBytes("hello");
    EXPECT_TRUE(pty.WaitRead("hello"));

    pty.Close();   // the cable is pulled
    // Closing the pty's master side is what the port sees as the line going away.
    ASSERT_TRUE(WaitOffline());
    WaitFor([] { return false; }, 200);
    EXPECT_EQ(CountRows("Disconnected"), 1);
    EXPECT_EQ(form->PanelText(0), "Offline");

    // A new line on the same port: connect and hang up; no modem command goes out.
    Pty again;
    MapCom(1, again.Path());
    // With no init string the connect finishes at once, and a hang-up on a direct line only closes
    // the port.
    e.Init = "";
    Conn().ConnectEntry(e);
    ASSERT_TRUE(form->Online());
    form->Hangup();
    EXPECT_FALSE(form->Comport().Open());
    EXPECT_TRUE(WaitScreen("Comport has been closed"));
    // Read gives everything that arrived on the new pty; no ATH hang-up command may be in it.
    EXPECT_EQ(again.Read().find("ATH"), std::string::npos);
}

TEST_F(ConnectionTest, ASilentModemTimesOutAndTheLineCloses) {
    Pty pty;
    MapCom(1, pty.Path());
    // A phone number makes this a modem entry that dials after its init string is answered.
    TPhoneEntry e = SerialEntry("Silent", 1, "5551234");
    e.Init = "ATZ";
    Conn().PDB().Update(e.Name, e);
    int dials = 0;
    Conn().RunDialer = [&] { return ++dials > 0; };
    Conn().ConnectEntry(e);
    // The pty receives ATZ but never answers, so the init command times out.
    EXPECT_TRUE(pty.WaitRead("ATZ\r"));
    // Exactly one message, the timeout, and no second error while the port is closed.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front(), "Command time out");
    EXPECT_EQ(dials, 0);
    EXPECT_FALSE(form->Comport().Open());
    EXPECT_FALSE(form->Online());
    EXPECT_EQ(form->ConnectionMode(), cmNone);
}

TEST_F(ConnectionTest, SerialOpenFailuresNameTheDevice) {
    Pty held;
    // A second open of the pty, holding an exclusive non-blocking flock, keeps the device busy, so
    // the window's open of COM 3 fails as in use.
    const int fd = ::open(held.Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // COM 2 points at a path that does not exist.
    MapCom(2, "/dev/nonexistent-tty");
    MapCom(3, held.Path());
    struct Case {
        int Com;
        std::string Message;
    } cases[] = {
        {2, "Cannot open serial port /dev/nonexistent-tty: the device does not exist"},
        {3, "Cannot open serial port " + held.Path() + ": the device is in use by another program, or not permitted"},
    };
    for (const Case& c : cases) {
        messages.clear();
        // Each case connects a fresh entry on its COM number and must produce exactly one message
        // naming the device path.
        Conn().ConnectEntry(SerialEntry("Com" + std::to_string(c.Com), c.Com));
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages.front().toStdString(), c.Message);
        EXPECT_FALSE(form->Online());
        EXPECT_EQ(form->ConnectionMode(), cmNone);
    }
    ::close(fd);
}

TEST_F(ConnectionTest, ConnectWhileOnlineIsRefusedAndTheEntryKept) {
    LoopServer server;
    Conn().ConnectEntry(TcpEntry("First", "127.0.0.1", server.PortText()));
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(WaitFor([&] { return form->Online(); }));
    // Port 1 is never tried: the request is refused because the window is already online.
    Conn().ConnectEntry(TcpEntry("Other", "127.0.0.1", "1"));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front(), "You must terminate your current connect before changing the comport settings");
    // The current entry is still the first session's record.
    EXPECT_EQ(Conn().CurrentEntry().Name, "First");
    EXPECT_TRUE(form->Online());
}

// The virtual modem on COM4 dials HOST:PORT; a refused port is "BUSY".
TEST_F(ConnectionTest, ModemDialRetriesBusyThenConnectsAndHangsUp) {
    // Mapping COM 4 to "modem:virtual" makes the port a modem emulator instead of a tty.
    MapCom(4, "modem:virtual");
    // With one second between tries and at most two tries, the busy case finishes within the test.
    Conn().Dialer().SetRetrySecs(1);
    Conn().Dialer().SetMaxDialTries(2);
    int dials = 0;
    Conn().RunDialer = [&] {
        ++dials;
        // Execute runs the real dialler on the form; its result is what RunDialer hands back to
        // the connect.
        return Conn().Dialer().Execute(form.get());
    };
    // With a FreePort number every attempt is refused, so every try comes back busy.
    TPhoneEntry busy = SerialEntry("Busy BBS", 4, "127.0.0.1:" + std::to_string(FreePort()));
    busy.Init = "ATZ";
    Conn().PDB().Update(busy.Name, busy);
    Conn().ConnectEntry(busy);
    // One run of the dialler makes both tries itself, then gives up and the port is closed.
    EXPECT_EQ(dials, 1);
    EXPECT_EQ(Conn().Dialer().Tries(), 2);
    EXPECT_FALSE(form->Online());
    EXPECT_FALSE(form->Comport().Open());
    // The Phone button is enabled again after the dialler gives up.
    EXPECT_TRUE(form->Button("Phone")->isEnabled());

    LoopServer server;
    TPhoneEntry live = SerialEntry("Live BBS", 4, "127.0.0.1:" + server.PortText());
    live.Script = "logon.scr";
    Conn().PDB().Update(live.Name, live);
    std::vector<std::string> scripts;
    // Script names are recorded instead of run.
    Conn().RunScript = [&](const std::string& s) { scripts.push_back(s); };
    Conn().ConnectEntry(live);
    ASSERT_TRUE(form->Online());
    // A modem call shows "Connected at " in panel 1, unlike the "Connected to" of a TCP client.
    EXPECT_TRUE(form->PanelText(1).startsWith("Connected at "));
    EXPECT_TRUE(form->windowTitle().contains("Live BBS"));
    ASSERT_TRUE(server.Accept());
    // The entry's Script field reaches RunScript once the call is up.
    EXPECT_TRUE(WaitFor([&] { return !scripts.empty(); }));
    EXPECT_EQ(scripts, std::vector<std::string>{"logon.scr"});

    server.Send("welcome\r\n");
    EXPECT_TRUE(WaitScreen("welcome"));
    form->Hangup();   // "+++", then ATH0; closed when the modem says OK
    // The port is still open right after Hangup; it closes only when the modem answers ATH0, hence
    // the 10 s offline wait.
    EXPECT_TRUE(form->Comport().Open());
    ASSERT_TRUE(WaitOffline(10000));
    EXPECT_TRUE(WaitScreen("Comport has been closed"));
    // The peer may already be closed by the time of the first check.
    EXPECT_TRUE(server.PeerClosed() || WaitFor([&] { return server.PeerClosed(); }));
    // A hang-up asked for by the user logs no "Disconnected" row.
    EXPECT_EQ(CountRows("Disconnected"), 0);
}

TEST_F(ConnectionTest, ModemCarrierLossEndsTheCallOnce) {
    MapCom(4, "modem:virtual");
    LoopServer server;
    // The dialler runs for real, so the virtual modem places the call to the loop server.
    Conn().RunDialer = [&] { return Conn().Dialer().Execute(form.get()); };
    Conn().ConnectEntry(SerialEntry("Drop", 4, "127.0.0.1:" + server.PortText()));
    ASSERT_TRUE(form->Online());
    ASSERT_TRUE(server.Accept());
    server.ClosePeer();   // NO CARRIER, DCD drops
    ASSERT_TRUE(WaitOffline());
    WaitFor([] { return false; }, 300);
    EXPECT_EQ(CountRows("Disconnected"), 1);
    // After carrier loss no row may hold ATH, since the line is already dead.
    EXPECT_EQ(CountRows("ATH"), 0) << "a command went to the dead line";
}

TEST_F(ConnectionTest, TelephonyLineDialsConnectsAndDrops) {
    // Starts from no simulated devices.
    ResetSimDevices();
    auto service = std::make_unique<SimLineService>(std::vector<std::string>{"Sim line"});
    // The raw pointer is taken before the unique_ptr moves into the connection, which owns the
    // service from then on.
    SimLineService* sim = service.get();
    Conn().SetLineService(std::move(service));
    // The line service's device heads DeviceList.
    EXPECT_EQ(Conn().DeviceList().front(), "Sim line");

    TPhoneEntry e = SerialEntry("Tapi BBS", 1, "5551234");
    e.Device = "Sim line";
    // A Device name with Port "0" selects the line device instead of a COM port.
    e.Port = "0";
    Conn().PDB().Update(e.Name, e);
    Conn().ConnectEntry(e);
    // The service logs each request in Calls; the last one must begin with makecall and the
    // entry's number.
    ASSERT_TRUE(WaitFor([&] { return !sim->Calls.empty() && sim->Calls.back().find("makecall 5551234") == 0; }));
    // CallState drives the call as the telephony side would; connected brings the window online.
    sim->CallState(csConnected);
    ASSERT_TRUE(WaitFor([&] { return form->Online(); }));
    EXPECT_TRUE(form->Comport().Open());
    EXPECT_TRUE(form->windowTitle().contains("Tapi BBS"));
    // Bytes fed into the SIMTAPI device appear on the terminal.
    SimDeviceNamed("SIMTAPI").Feed("tapi hello\r\n");
    EXPECT_TRUE(WaitScreen("tapi hello"));

    // dmNormal marks an ordinary remote hang-up.
    sim->CallState(csDisconnected, dmNormal);
    ASSERT_TRUE(WaitOffline());
    WaitFor([] { return false; }, 200);
    EXPECT_EQ(CountRows("Disconnected"), 1);
    EXPECT_EQ(form->PanelText(1), "Disconnected from Tapi BBS");
    // PXTAPI.HIS is read whole from the working directory and must record the dial.
    std::ifstream his("PXTAPI.HIS");
    const std::string history((std::istreambuf_iterator<char>(his)), {});
    EXPECT_NE(history.find("dialing 5551234"), std::string::npos) << history;

    messages.clear();
    // With the number cleared, the same entry is refused with a single message.
    e.Phone = "";
    Conn().ConnectEntry(e);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front(), "No number to dial. Aborting");
}

}  // namespace
}  // namespace pellix::test

namespace pellix::test {
namespace {

// A USB adapter unplugged and plugged in again: the link stands for its
// /dev/serial/by-id name.
TEST_F(ConnectionTest, SerialReconnectWaitsForTheDeviceAndReopensIt) {
    // The temporary directory holds a symlink playing the stable device name, while the pty behind
    // it changes.
    TempDir dir;
    const std::string link = dir.file("usb-adapter");
    auto first = std::make_unique<Pty>();
    ASSERT_EQ(::symlink(first->Path().c_str(), link.c_str()), 0);
    MapCom(5, link);
    // The reconnect option is turned on in the settings file before connecting.
    TProfile(kSettingsFile, kSettingsSection).WriteBoolean(kSerialReconnectKey, true);
    TPhoneEntry e = SerialEntry("Adapter", 5);
    // baud "9" is a choice index; the reopened port reads it back as 115200.
    e.baud = "9";
    Conn().PDB().Update(e.Name, e);
    Conn().ConnectEntry(e);
    ASSERT_TRUE(form->Online());

    ::unlink(link.c_str());
    // The link goes first, then the pty closes, so the reconnect finds no device until a new link
    // appears.
    first->Close();
    ASSERT_TRUE(WaitFor([&] { return Conn().Reconnecting(); }));
    EXPECT_FALSE(form->Comport().Open());
    // Losing the device still logs one "Disconnected" row while reconnecting.
    EXPECT_EQ(CountRows("Disconnected"), 1);
    EXPECT_TRUE(form->PanelText(1).startsWith(QString::fromStdString("Waiting for " + link + ": ")));
    const QString before = form->PanelText(1);
    // Panel 1 must change within 3 s, showing that a countdown is running.
    EXPECT_TRUE(WaitFor([&] { return form->PanelText(1) != before; }, 3000)) << "no countdown";

    Pty second;
    // Pointing the same link at a new pty stands for the adapter being plugged in again.
    ASSERT_EQ(::symlink(second.Path().c_str(), link.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return form->Online() && form->Comport().Open(); }));
    EXPECT_FALSE(Conn().Reconnecting());
    // The reopened port keeps the entry's line settings.
    EXPECT_EQ(form->Comport().Baud(), 115200u);
    EXPECT_TRUE(WaitScreen("Reconnected to " + link));
    form->Terminal().SendBytes("back");
    EXPECT_TRUE(second.WaitRead("back"));

    // Without the option the session simply ends.
    TProfile(kSettingsFile, kSettingsSection).WriteBoolean(kSerialReconnectKey, false);
    ::unlink(link.c_str());
    // With the option off, losing the device ends the session and leaves no reconnect state.
    second.Close();
    ASSERT_TRUE(WaitOffline());
    EXPECT_FALSE(Conn().Reconnecting());
}

}  // namespace
}  // namespace pellix::test

namespace pellix::test {
namespace {

// Reads pellix.log whole from the working directory, for the failure message below.
std::string DumpLog() {
    std::ifstream f("pellix.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Connects to a loopback port and returns the socket, or -1 after closing it when the connect
// fails.
int CallIn(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// The virtual modem takes calls on a TCP port; it rings every 6 s.
TEST_F(ConnectionTest, ModemAutoAnswerTakesACallAndWaitsForTheNext) {
    const uint16_t listen = FreePort();
    // The listen= option makes the virtual modem take incoming TCP calls on that port.
    MapCom(6, "modem:virtual,listen=" + std::to_string(listen));
    TPhoneEntry e = SerialEntry("Answer", 6);
    // AA "1" turns on auto answer for the entry.
    e.AA = "1";
    Conn().PDB().Update(e.Name, e);
    Conn().ConnectEntry(e);
    ASSERT_TRUE(form->Online());
    EXPECT_EQ(form->ConnectionMode(), cmAutoAnswer);
    EXPECT_TRUE(WaitScreen("Waiting for call"));
    EXPECT_EQ(form->PanelText(1), "Auto Answer mode");

    const int caller = CallIn(listen);
    ASSERT_GE(caller, 0);
    // 15 s covers two rings six seconds apart before DCD rises.
    ASSERT_TRUE(WaitFor([&] { return form->Comport().DCD(); }, 15000)) << "not answered after two rings";
    // 13 bytes: the whole text including CR LF.
    ASSERT_EQ(::write(caller, "caller here\r\n", 13), 13);
    EXPECT_TRUE(WaitScreen("caller here"));
    ::close(caller);
    // After the caller leaves, panel 1 must read "Autoanswer Mode", not the "Auto Answer mode"
    // shown at first; on failure both panels, DCD and the log are printed.
    ASSERT_TRUE(WaitFor([&] { return form->PanelText(1) == "Autoanswer Mode"; }))
        << form->PanelText(0).toStdString() << " / " << form->PanelText(1).toStdString() << " dcd " << form->Comport().DCD() << DumpLog();
    EXPECT_TRUE(form->Online()) << "answering again, not hung up";
    EXPECT_TRUE(form->Comport().Open());
}

TEST_F(ConnectionTest, TelephonyLineAnswersACall) {
    ResetSimDevices();
    auto service = std::make_unique<SimLineService>(std::vector<std::string>{"Sim line"});
    SimLineService* sim = service.get();
    Conn().SetLineService(std::move(service));
    TPhoneEntry e = SerialEntry("Tapi answer", 1);
    e.Device = "Sim line";
    e.Port = "0";
    e.AA = "1";
    Conn().PDB().Update(e.Name, e);
    Conn().ConnectEntry(e);
    // In auto answer the line counts as online before any call comes in.
    EXPECT_TRUE(form->Online());
    // Panel 0 shows the line device name.
    EXPECT_EQ(form->PanelText(0), "Sim line");
    ASSERT_TRUE(WaitFor([&] { return sim->LineOpen(); }));
    // Offer presents an incoming data-modem call; after two rings the window must send an answer
    // request, seen in Calls.
    sim->Offer(mmDataModem);
    sim->Ringing(1);
    sim->Ringing(2);
    ASSERT_TRUE(WaitFor([&] { return !sim->Calls.empty() && sim->Calls.back().rfind("answer", 0) == 0; }));
    sim->CallState(csConnected);
    // The port opens only once the answered call is connected.
    ASSERT_TRUE(WaitFor([&] { return form->Comport().Open(); }));
    EXPECT_TRUE(WaitFor([&] { return form->PanelText(1) == "Connected on Sim line"; }));
    form->Hangup();
    EXPECT_FALSE(form->Online());
    EXPECT_TRUE(WaitScreen("Sim line shut down"));
}

}  // namespace
}  // namespace pellix::test
