/*
 * Builds the fixtures for connection-window tests: a pseudo-terminal whose slave path stands in
 * for a serial device, and a main form created for each test with its question, message and
 * host-lookup hooks replaced. SetUp deletes the settings file and phone data first, so each form
 * starts from defaults. The Wait helpers poll the terminal buffer or the port state through
 * WaitFor.
 */
#include "connect_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "app/main_settings.h"
#include "app/terminal_widget.h"
#include "platform/paths.h"
#include "platform/private_profile.h"

namespace pellix::test {

Pty::Pty() {
    // ptsname only yields a usable slave path after grantpt and unlockpt have run on the master in
    // this order.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    path_ = ptsname(master_);
    // Non-blocking, so Read stops when nothing is left instead of stalling the test.
    fcntl(master_, F_SETFL, O_NONBLOCK);
}

Pty::~Pty() { Close(); }

// Setting -1 makes the destructor's second Close do nothing and stops Read from using the closed
// descriptor.
void Pty::Close() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

void Pty::Write(const std::string& bytes) {
    if (::write(master_, bytes.data(), bytes.size()) < 0) ADD_FAILURE() << "pty write";
}

std::string Pty::Read() {
    char buf[4096];
    ssize_t n;
    while (master_ >= 0 && (n = ::read(master_, buf, sizeof buf)) > 0) got_.append(buf, static_cast<size_t>(n));
    return got_;
}

bool Pty::WaitRead(const std::string& text, int ms) {
    return WaitFor([&] { return Read().find(text) != std::string::npos; }, ms);
}


void ConnectFixture::SetUp() {
    std::remove((ProfileDir() + kSettingsFile).c_str());
    std::remove((ApplicationDir() + "Phone.Dat").c_str());
    form = std::make_unique<TMainform>();
    form->Confirm = [this](const QString& q) {
        questions.push_back(q);
        return true;
    };
    form->ShowMessage = [this](const QString& m) { messages.push_back(m); };
    // Ignores the host name and hands back resolveTo, so a test changes that field before dialing.
    form->Resolve = [this](const std::string&, std::string& address) {
        address = resolveTo;
        return true;
    };
    form->show();
}

void ConnectFixture::TearDown() {
    if (!form) return;
    form->Hangup();
    // The form is destroyed only after the port has closed or 8 seconds have passed.
    WaitFor([&] { return !form->Comport().Open(); }, 8000);
    form->close();
    form.reset();
}

void ConnectFixture::MapCom(int n, const std::string& device) {
    WritePrivateProfileString("Ports", "Com" + std::to_string(n), device, kSettingsFile);
}

TPhoneEntry ConnectFixture::TcpEntry(const std::string& name, const std::string& host, const std::string& port,
                                     bool server) {
    TPhoneEntry e = NewPhoneEntry("Direct to COM1");
    e.Name = name;
    e.Contype = "1";
    e.Wmode = server ? "1" : "0";
    e.Wip = host;
    e.WPort = port;
    Conn().PDB().Add(e);
    return e;
}

TPhoneEntry ConnectFixture::SerialEntry(const std::string& name, int com, const std::string& phone) {
    TPhoneEntry e = NewPhoneEntry("Direct to COM" + std::to_string(com));
    e.Name = name;
    e.Port = std::to_string(com);
    e.Phone = phone;
    e.Init = "";
    Conn().PDB().Add(e);
    return e;
}

int ConnectFixture::CountRows(const std::string& text) {
    const TBuffer& b = form->Terminal().Buffer();
    int n = 0;
    // Counts rows, not occurrences: a row holding the text twice adds one.
    for (int r = 0; r < b.Rows(); ++r) n += b.RowText(r).find(text) != std::string::npos;
    return n;
}

bool ConnectFixture::WaitScreen(const std::string& text, int ms) {
    return WaitFor([&] { return CountRows(text) > 0; }, ms);
}

bool ConnectFixture::WaitOffline(int ms) {
    return WaitFor([&] { return !form->Online() && !form->Comport().Open(); }, ms);
}

}  // namespace pellix::test
