// A small BBS for the script tests: one caller, plain TCP on 127.0.0.1.
//
//   bbs_host PORTFILE DIR [--silent] [--delay MS]
//
// Listens on a free port and writes its number to PORTFILE. The caller presses
// Enter, gets a banner and "Name: ", "Password: " (the password is "secret";
// a wrong one is refused with "Bad password" and the name is asked again),
// then the menu and "Command: ". Commands: D sends DIR/files/* with sz, U
// receives into DIR/up with rz, S shows "Ready> " only after the delay
// (default 600 ms), G says goodbye and hangs up. --silent accepts the call
// and never answers. Exits when the caller hangs up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int g_sock = -1;

void Put(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(g_sock, s.data() + off, s.size() - off);
        if (n <= 0) std::exit(0);
        off += static_cast<size_t>(n);
    }
}

// One byte at a time, so nothing meant for a transfer program is taken here.
int Get() {
    unsigned char c;
    return ::read(g_sock, &c, 1) == 1 ? c : -1;
}

// A line up to CR, echoed (masked with '*' when `secret`).
std::string ReadLine(bool secret) {
    std::string s;
    for (;;) {
        int c = Get();
        if (c < 0) std::exit(0);
        if (c == '\r') break;
        if (c == '\n' || c == 0) continue;
        s += static_cast<char>(c);
        Put(secret ? "*" : std::string(1, static_cast<char>(c)));
    }
    Put("\r\n");
    return s;
}

void RunWithLine(const std::string& dir, const char* command) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(g_sock, 0);
        ::dup2(g_sock, 1);
        if (::chdir(dir.c_str()) != 0) _exit(127);
        ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bbs_host PORTFILE DIR [--silent] [--delay MS]\n");
        return 2;
    }
    const std::string dir = argv[2];
    bool silent = false;
    int delayMs = 600;
    for (int i = 3; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--silent")) silent = true;
        else if (!std::strcmp(argv[i], "--delay") && i + 1 < argc) delayMs = std::atoi(argv[++i]);
    }
    int lsock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lsock, 1) != 0 ||
        ::getsockname(lsock, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 1;
    {
        const std::string tmp = std::string(argv[1]) + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        std::fprintf(f, "%d\n", ntohs(a.sin_port));
        std::fclose(f);
        std::rename(tmp.c_str(), argv[1]);
    }
    g_sock = ::accept(lsock, nullptr, nullptr);
    if (g_sock < 0) return 1;
    if (silent) {
        while (Get() >= 0) {
        }
        return 0;
    }
    while (Get() != '\r') {
    }
    Put("\r\nWelcome to the Pellix Test BBS\r\n");
    for (;;) {
        Put("Name: ");
        const std::string name = ReadLine(false);
        Put("Password: ");
        if (ReadLine(true) == "secret") {
            Put("Hello, " + name + "\r\n");
            break;
        }
        Put("Bad password\r\n");
    }
    Put("\r\nMain Menu\r\n [D]ownload  [U]pload  [S]low prompt  [G]oodbye\r\n");
    for (;;) {
        Put("Command: ");
        const std::string c = ReadLine(false);
        if (c == "D" || c == "d") {
            Put("Starting Zmodem download\r\n");
            RunWithLine(dir + "/files", "exec sz -q *");
        } else if (c == "U" || c == "u") {
            Put("Send your file with Zmodem\r\n");
            RunWithLine(dir + "/up", "exec rz -q");
        } else if (c == "S" || c == "s") {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            Put("Ready> ");
        } else if (c == "G" || c == "g") {
            // Hangs up at once: the caller's WAIT must take the goodbye
            // however close behind it the line drops.
            Put("Goodbye\r\n");
            return 0;
        }
    }
}
