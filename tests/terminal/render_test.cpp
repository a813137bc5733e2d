// Code page 437 display mapping and the render output of `pellix-cli render`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

#include "comm/error_codes.h"
#include "terminal/cp437.h"
#include "terminal/render.h"

namespace pellix {
namespace {

TEST(Cp437, PcGlyphsIncludingControlCodes) {
    const struct {
        uint8_t byte;
        char16_t cp;
    } cases[] = {
        {0x00, 0x0020}, {0x01, 0x263A}, {0x07, 0x2022}, {0x0A, 0x25D9}, {0x1B, 0x2190}, {0x1F, 0x25BC},
        {'A', 'A'},     {0x7F, 0x2302}, {0x80, 0x00C7}, {0xB0, 0x2591}, {0xB3, 0x2502}, {0xC4, 0x2500},
        {0xC9, 0x2554}, {0xDB, 0x2588}, {0xE1, 0x00DF}, {0xFE, 0x25A0}, {0xFF, 0x00A0},
    };
    for (const auto& c : cases) EXPECT_EQ(Cp437ToUnicode(c.byte), c.cp) << int(c.byte);
    EXPECT_EQ(Cp437ToUtf8("\xda\xc4\xbf"), "\u250C\u2500\u2510");
    EXPECT_EQ(Cp437ToUtf8(std::string("\x01x", 2)), "\u263Ax");
}

TEST(Render, TextRowsThroughPageEnd) {
    TRenderOptions opt;
    opt.Cols = 10;
    opt.PageRows = 3;
    std::string out;
    // Colour art with CP437 box lines, a cursor move and CR LF.
    ASSERT_EQ(RenderStream("\x1b[1;34m\xc9\xcd\xbb  \r\n\x1b[0m\xba\x1b[1C\xba\r\n", opt, out), 0);
    EXPECT_EQ(out, "\u2554\u2550\u2557\n\u2551 \u2551\n\n");
    // After scrolling, the scroll-back rows come first.
    ASSERT_EQ(RenderStream("1\r\n2\r\n3\r\n4\r\n5", opt, out), 0);
    EXPECT_EQ(out, "1\n2\n3\n4\n5\n");
}

TEST(Render, AttrsLinesAndErrors) {
    TRenderOptions opt;
    opt.Cols = 3;
    opt.PageRows = 2;
    opt.Attrs = true;
    std::string out;
    ASSERT_EQ(RenderStream("\x1b[1;31;44mA\x1b[0;5mB", opt, out), 0);
    EXPECT_EQ(out, "0: 49 04 07 01 00 00\n1: 00 00 00 00 00 00\n");
    opt.Cols = 134;
    EXPECT_EQ(RenderStream("", opt, out), ecBadArgument);
    opt.Cols = 133;
    opt.PageRows = 493;  // 65569 cells
    EXPECT_EQ(RenderStream("", opt, out), ecBadArgument);
    opt.PageRows = 24;
    opt.Attrs = false;
    ASSERT_EQ(RenderStream("x", opt, out), 0);  // 133 columns: scroll-back shrinks to fit
    EXPECT_EQ(out.substr(0, 2), "x\n");
}

TEST(Render, SauceRecordIsNotArt) {
    const std::string art = "\x1b[31m\xdb\xdb\r\n";
    std::string sauce = "SAUCE00" + std::string(121, ' ');
    sauce[104] = 1;  // one comment line
    std::string file = art + "\x1a" + "COMNT" + std::string(64, 'c') + sauce;
    StripSauce(file);
    EXPECT_EQ(file, art);
    std::string plain = art + "\x1a";  // no record: the byte stays a glyph
    StripSauce(plain);
    EXPECT_EQ(plain, art + "\x1a");
}

// The command line contract, when the tool has been built alongside.
TEST(RenderCommand, FileAndAttrs) {
    const std::string cli = std::string(PELLIX_BINARY_DIR) + "/src/cli/pellix-cli";
    if (access(cli.c_str(), X_OK) != 0) GTEST_SKIP() << "pellix-cli not built";
    test::TempDir dir;
    test::WriteFile(dir.file("a.ans"), "\x1b[1;33m\xc4\xc4 \r\nhi");
    test::WriteFile(dir.file("b.ans"), "\x1b[1;33mA");
    auto run = [](const std::string& cmd) {
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int rc = pclose(p);
        return std::make_pair(rc, out);
    };
    auto [rc, out] = run(cli + " render --cols 4 --rows 2 " + dir.file("a.ans"));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "\u2500\u2500\nhi\n");
    std::tie(rc, out) = run(cli + " render -e vt100 --cols=2 --rows=1 --attrs - < " + dir.file("b.ans"));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "0: 0B 04 00 00\n");
    std::tie(rc, out) = run(cli + " render --cols 0 " + dir.file("a.ans") + " 2>/dev/null");
    EXPECT_NE(rc, 0);
}

// Input that cannot be read is one clear line and exit 1, never a crash or an
// empty page: a directory, named or on stdin, and a read failing with EIO (a
// terminal whose other side has gone).
TEST(RenderCommand, UnreadableInputIsAClearFailure) {
    const std::string cli = std::string(PELLIX_BINARY_DIR) + "/src/cli/pellix-cli";
    if (access(cli.c_str(), X_OK) != 0) GTEST_SKIP() << "pellix-cli not built";
    test::TempDir dir;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    close(slave);  // reading the master now fails with EIO
    const struct {
        std::string args;
        std::string error;
    } cases[] = {
        {dir.path(), "pellix-cli: render: '" + dir.path() + "' is a directory\n"},
        {"- < " + dir.path(), "pellix-cli: render: standard input is a directory\n"},
        {"- <&" + std::to_string(master), "pellix-cli: render: cannot read standard input: Input/output error\n"},
    };
    for (const auto& c : cases) {
        FILE* p = popen((cli + " render " + c.args + " 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.args << ": status " << status;
        EXPECT_EQ(out, c.error) << c.args;
    }
    close(master);
}

}  // namespace
}  // namespace pellix
