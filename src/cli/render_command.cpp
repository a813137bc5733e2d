// pellix-cli render: shows what a byte stream (an .ANS file, a captured session)
// leaves on the terminal screen.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "terminal/render.h"

namespace pellix::cli {
namespace {

bool ParseCount(const std::string& s, int& out) {
    // At most five digits keeps atoi within int, and zero is refused. Upper limits on the page
    // size are left to RenderStream, whose failure is reported after rendering.
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::atoi(s.c_str());
    return out > 0;
}

// The whole of `fd`: 0, EISDIR for a directory, or the errno of a failing read
// (EIO from a terminal whose other side has gone, say). Never an empty page.
int ReadAll(int fd, std::string& out) {
    struct stat st;
    // Only a directory is refused up front. If fstat itself fails, reading still goes ahead.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
    char buf[1 << 16];
    for (;;) {
        // A read interrupted by a signal is retried. 0 means end of input and returns success with
        // whatever was read, even nothing.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        else if (n == 0) return 0;
        else if (errno != EINTR) return errno;
    }
}

int RunRender(int argc, char** argv) {
    TRenderOptions opt;
    std::string file = "-";
    bool haveFile = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string value;
        // Accepts "--cols=80" as well as "--cols 80". A name without its value exits the process
        // here with kExitUsage. "--cols=" yields an empty value, which ParseCount then refuses.
        auto takeValue = [&](const std::string& name) -> bool {
            if (a.size() > name.size() && a.compare(0, name.size() + 1, name + "=") == 0) {
                value = a.substr(name.size() + 1);
                return true;
            }
            if (a != name) return false;
            if (i + 1 >= argc) {
                Error("render: " + name + " needs a value");
                std::exit(kExitUsage);
            }
            value = argv[++i];
            return true;
        };
        if (takeValue("-e") || takeValue("--emulation")) {
            // "none" is accepted too, although the error text does not list it.
            if (value == "ansi") opt.Emulation = etANSI;
            else if (value == "ansibbs") opt.Emulation = etANSIBBS;
            else if (value == "vt100") opt.Emulation = etVT100;
            else if (value == "vt52") opt.Emulation = etVT52;
            else if (value == "none") opt.Emulation = etNone;
            else {
                Error("render: unknown emulation '" + value + "' (ansi, vt52, vt100, ansibbs)");
                return kExitUsage;
            }
        } else if (takeValue("--cols")) {
            if (!ParseCount(value, opt.Cols)) {
                Error("render: bad --cols '" + value + "'");
                return kExitUsage;
            }
        } else if (takeValue("--rows")) {
            if (!ParseCount(value, opt.PageRows)) {
                Error("render: bad --rows '" + value + "'");
                return kExitUsage;
            }
        } else if (a == "--attrs") {
            opt.Attrs = true;
        } else if (a == "-h" || a == "--help") {
            for (const auto& c : Commands())
                if (std::string(c.name) == "render") std::printf("Usage:\n%s\n", c.usage);
            return kExitOk;
        } else if (a != "-" && !a.empty() && a[0] == '-') {
            Error("render: unknown option '" + a + "'");
            return kExitUsage;
        } else if (haveFile) {
            Error("render: only one input file");
            return kExitUsage;
        } else {
            file = a;
            haveFile = true;
        }
    }

    std::string input;
    const bool fromStdin = file == "-";
    // Standard input is read from its existing descriptor and is not closed afterwards.
    const int fd = fromStdin ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Error("render: cannot open '" + file + "': " + std::strerror(errno));
        return kExitFailed;
    }
    const int err = ReadAll(fd, input);
    if (!fromStdin) ::close(fd);
    if (err != 0) {
        const std::string what = fromStdin ? std::string("standard input") : "'" + file + "'";
        Error(err == EISDIR ? "render: " + what + " is a directory"
                            : "render: cannot read " + what + ": " + std::strerror(err));
        return kExitFailed;
    }

    // The SAUCE record is removed from the input before anything is rendered.
    StripSauce(input);
    std::string out;
    // A non-zero result is reported as a page that does not fit, with the usage exit code.
    if (RenderStream(input, opt, out) != 0) {
        Error("render: a page of " + std::to_string(opt.Cols) + " columns x " + std::to_string(opt.PageRows) +
              " rows does not fit (at most 133 columns and 65535 cells)");
        return kExitUsage;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    // The flush result decides the exit code, so a failed write to stdout ends with kExitFailed.
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
}

CommandRegistrar reg("render", &RunRender,
    "  render  [-e ansi|vt52|vt100|ansibbs] [--cols N --rows N] [--attrs] [FILE|-]\n"
    "          feed FILE (or stdin) through the emulation (default ansibbs) into an\n"
    "          80-column buffer with a 24-row page and 500 rows, and print every row\n"
    "          from the first through the page's last as UTF-8 (code page 437),\n"
    "          trailing blanks removed; --cols/--rows set the page size. A SAUCE\n"
    "          record at the end of an art file is not rendered.\n"
    "          --attrs prints instead one line per row: 'ROW: CC AA CC AA ...', the\n"
    "          0-based row number, then each cell's colour byte (background x 16 +\n"
    "          foreground) and attribute byte (1 blink, 2 reverse, 4 bold,\n"
    "          8 invisible, 16 underline) as two-digit hex");

}  // namespace
}  // namespace pellix::cli
