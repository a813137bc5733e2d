/*
 * Runs a shell script on a loopback port for a test. The constructor writes host.sh, forks a child
 * in its own process group that execs socat, and polls /proc/net/tcp until the port shows as
 * listening. Ended polls the child without blocking, and the destructor signals the whole group
 * and reaps the child.
 */
#include "test_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/free_port.h"

namespace pellix::test {

namespace {


// Scans the kernel's TCP table for a local socket on port in the LISTEN state.
bool Listening(int port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, state;
        in >> sl >> local >> remote >> state;
        // State 0A is LISTEN. The local address ends in a colon and four upper-case hex digits of
        // the port, as the snprintf above formats it.
        if (state == "0A" && local.size() >= 5 && local.substr(local.size() - 5) == want) return true;
    }
    return false;
}

}  // namespace

TestHost::TestHost(const std::string& dir, const std::string& script) {
    std::ofstream(dir + "/host.sh") << script << "\n";
    Port_ = FreePort();
    const std::string listen = "TCP-LISTEN:" + std::to_string(Port_) + ",bind=127.0.0.1,reuseaddr";
    Pid_ = ::fork();
    if (Pid_ == 0) {
        ::setpgid(0, 0);
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        ::execlp("socat", "socat", listen.c_str(), "SYSTEM:sh host.sh", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The loop tries up to 200 times at 20 ms, about 4 s. If socat never listens, the constructor
    // returns anyway.
    for (int i = 0; i < 200 && !Listening(Port_); ++i) ::usleep(20000);
}

// The negative pid signals the whole process group, so the script and its children end with socat.
TestHost::~TestHost() {
    if (Pid_ > 0) {
        ::kill(-Pid_, SIGTERM);
        ::waitpid(Pid_, nullptr, 0);
    }
}

bool TestHost::Ended() {
    if (Pid_ <= 0) return true;
    // A reaped child sets Pid_ to -1, so later calls, and the destructor, leave it alone.
    if (::waitpid(Pid_, nullptr, WNOHANG) == Pid_) Pid_ = -1;
    return Pid_ <= 0;
}

}  // namespace pellix::test
