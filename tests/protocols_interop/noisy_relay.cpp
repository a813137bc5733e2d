// noisy_relay RATE SEED KINDS -- COMMAND...
// Runs COMMAND and relays our stdin to its stdin and its stdout to our stdout,
// damaging bytes on the way at RATE per byte: KINDS holds c (flip a bit),
// d (drop the byte), i (insert a random byte). With NOISY_CUT_AFTER=N the
// line goes dead after N bytes from COMMAND. The test fixture of a bad line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

std::mt19937 g_rng;
double g_rate = 0;
std::string g_kinds = "c";

// Each byte is damaged with probability g_rate, and the kind is picked evenly from the letters of
// g_kinds: 'd' skips the byte, 'i' puts a random byte before it, and any other letter flips one of
// its eight bits. At 0.0001 over 300000 bytes that is about 30 damaged bytes. Both directions draw
// from the one g_rng, so which bytes are hit depends on how the reads interleave, not only on the
// seed.
void Damage(const char* in, ssize_t n, std::string& out) {
    std::uniform_real_distribution<double> u(0, 1);
    for (ssize_t i = 0; i < n; ++i) {
        char c = in[i];
        if (g_rate > 0 && u(g_rng) < g_rate) {
            char k = g_kinds[g_rng() % g_kinds.size()];
            if (k == 'd') continue;
            if (k == 'i') out += static_cast<char>(g_rng());
            else c = static_cast<char>(c ^ (1 << (g_rng() % 8)));
        }
        out += c;
    }
}

bool WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = write(fd, s.data() + off, s.size() - off);
        // A write cut short by a signal is retried; any other failure, or a zero-byte write, ends
        // the forwarding.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // argv[4] must be "--", and at least one command word must follow it; otherwise the usage exit
    // status 2 is returned.
    if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
        std::fprintf(stderr, "usage: noisy_relay RATE SEED KINDS -- COMMAND...\n");
        return 2;
    }
    g_rate = std::atof(argv[1]);
    g_rng.seed(static_cast<unsigned>(std::atoi(argv[2])));
    g_kinds = argv[3];
    // With SIGPIPE ignored, writing to a child that has closed its stdin fails with EPIPE instead
    // of killing the relay.
    signal(SIGPIPE, SIG_IGN);
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return 1;
    pid_t pid = fork();
    // In the child, the pipe ends become stdin and stdout, and all four original descriptors are
    // closed so that end of file can reach both sides; 127 marks a failed exec.
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[0]);
        close(toChild[1]);
        close(fromChild[0]);
        close(fromChild[1]);
        execvp(argv[5], argv + 5);
        _exit(127);
    }
    // The parent closes the ends it does not use; holding its own write end of fromChild would
    // keep the read below from ever seeing end of file.
    close(toChild[0]);
    close(fromChild[1]);
    int inFd = 0, childIn = toChild[1], childOut = fromChild[0];
    char buf[65536];
    std::string out;
    const char* cut = std::getenv("NOISY_CUT_AFTER");
    // -1 means no cut. Once left reaches 0, the command's output is still read but r becomes 0, so
    // nothing more is written.
    long long left = cut ? std::atoll(cut) : -1;
    // The loop runs until the command's stdout reaches end of file, or until writing to our stdout
    // fails.
    while (childOut >= 0) {
        pollfd fds[2] = {{inFd, POLLIN, 0}, {childOut, POLLIN, 0}};
        int n = poll(fds, inFd >= 0 ? 2 : 2, 1000);
        if (n < 0 && errno == EINTR) continue;
        if (inFd >= 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
            ssize_t r = read(inFd, buf, sizeof buf);
            // End of file on our stdin is passed on by closing the command's stdin.
            if (r <= 0) {
                inFd = -1;
                fds[0].fd = -1;
                close(childIn);
                childIn = -1;
            } else {
                out.clear();
                Damage(buf, r, out);
                if (childIn >= 0 && !WriteAll(childIn, out)) {
                    close(childIn);
                    childIn = -1;
                }
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            ssize_t r = read(childOut, buf, sizeof buf);
            if (r <= 0) {
                close(childOut);
                childOut = -1;
            } else {
                if (left >= 0) {
                    r = static_cast<ssize_t>(std::min<long long>(r, left));
                    left -= r;
                }
                out.clear();
                Damage(buf, r, out);
                if (!WriteAll(1, out)) break;
            }
        }
        if (inFd < 0) fds[0].fd = -1;
    }
    int status = 0;
    // The command's own exit status is passed through, and death by a signal becomes 1.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
