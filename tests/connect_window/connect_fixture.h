// A main window with its modal questions captured, plus the doubles the
// connection modes run against.
#pragma once
#include <gtest/gtest.h>

#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "app/connection_control.h"
#include "app/main_form.h"
#include "phonebook/phone_book.h"
#include "qt_env.h"
#include "support/free_port.h"

namespace pellix::test {

// A pty pair: the master is ours, the slave's path is the "device".
class Pty {
public:
    Pty();
    ~Pty();
    const std::string& Path() const { return path_; }
    void Write(const std::string& bytes);
    std::string Read();   // what arrived so far
    bool WaitRead(const std::string& text, int ms = 5000);
    void Close();         // the far end goes away

private:
    int master_ = -1;
    std::string path_;
    std::string got_;
};

// A free TCP port on 127.0.0.1 where nobody listens.

class ConnectFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    TConnectionControl& Conn() { return form->Connection(); }
    // Maps COMn of the settings file to `device`.
    static void MapCom(int n, const std::string& device);
    TPhoneEntry TcpEntry(const std::string& name, const std::string& host, const std::string& port, bool server = false);
    TPhoneEntry SerialEntry(const std::string& name, int com, const std::string& phone = "");
    // How many buffer rows hold `text`.
    int CountRows(const std::string& text);
    bool WaitScreen(const std::string& text, int ms = 5000);
    bool WaitOffline(int ms = 5000);

    std::unique_ptr<TMainform> form;
    std::vector<QString> messages, questions;
    std::string resolveTo = "127.0.0.1";
};

}  // namespace pellix::test
