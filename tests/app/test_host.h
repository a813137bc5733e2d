// A test host: listens on a loopback port and runs a shell script for the one
// peer that connects, its stdin and stdout being the connection (socat).
#pragma once
#include <string>

namespace pellix::test {

class TestHost {
public:
    // Runs `script` with sh in `dir` once the window connects.
    TestHost(const std::string& dir, const std::string& script);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;
    int Port() const { return Port_; }
    std::string Url() const { return "telnet://127.0.0.1:" + std::to_string(Port_) + "/"; }
    // True once the host's script has ended and socat with it.
    bool Ended();

private:
    int Port_ = 0;
    int Pid_ = -1;
};

}  // namespace pellix::test
