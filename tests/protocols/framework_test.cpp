// The framework's check values, file hooks, mask search, names and conversions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "comm/error_codes.h"
#include "protocols/framework.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

// Fills the bytes from a seeded mt19937, so every run tests the same data.
std::string Bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(CheckValues, StandardCheckStrings) {
    const std::string check = "123456789";
    EXPECT_EQ(Crc16Block(U(check), 9, 0), 0x31C3);   // CRC-16/XMODEM
    uint16_t viaUpdate = 0;
    // Feeding the two zero bytes after the data makes the bytewise update equal Crc16Block's
    // result.
    for (char c : check + std::string(2, '\0')) viaUpdate = UpdateCrc16(static_cast<uint8_t>(c), viaUpdate);
    EXPECT_EQ(viaUpdate, 0x31C3);                       // data then two zero bytes
    // Crc32Block neither presets nor inverts by itself: the caller passes all ones and inverts the
    // result to get the standard CRC-32.
    EXPECT_EQ(~Crc32Block(U(check), 9, 0xFFFFFFFFu), 0xCBF43926u);
    uint16_t kermit = 0;
    for (char c : check) kermit = UpdateCrcKermit(static_cast<uint8_t>(c), kermit);
    EXPECT_EQ(kermit, 0x2189);                          // CRC-16/KERMIT
    uint16_t sum = 0;
    for (char c : check) sum = UpdateChecksum(static_cast<uint8_t>(c), sum);
    // The plain sum of the codes 49 through 57, which is 9 * 53 = 477.
    EXPECT_EQ(sum, 477);
}

TEST(CheckValues, SlicedCrc32MatchesBytewiseAtEveryLength) {
    const std::string data = Bytes(70, 3);
    // Every length from 0 to 70 is checked, including an empty block.
    for (size_t n = 0; n <= data.size(); ++n) {
        uint32_t bytewise = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) bytewise = UpdateCrc32(static_cast<uint8_t>(data[i]), bytewise);
        EXPECT_EQ(Crc32Block(U(data), n, 0xFFFFFFFFu), bytewise) << n;
    }
}

// Long blocks take the folding path where the processor has it: every
// length around its 64- and 16-byte steps, odd start offsets and a running
// CRC carried in from an earlier piece must give the bytewise result.
TEST(CheckValues, BulkCrc32MatchesBytewise) {
    const std::string data = Bytes(9000, 11);
    auto bytewise = [&](size_t from, size_t n, uint32_t crc) {
        for (size_t i = 0; i < n; ++i) crc = UpdateCrc32(static_cast<uint8_t>(data[from + i]), crc);
        return crc;
    };
    // Each length from 100 to 400 starts at offset n % 7, so aligned and unaligned starts are both
    // covered.
    for (size_t n = 100; n <= 400; ++n)
        ASSERT_EQ(Crc32Block(U(data) + n % 7, n, 0xFFFFFFFFu), bytewise(n % 7, n, 0xFFFFFFFFu)) << n;
    for (size_t n : {size_t(8192), size_t(8999)}) {
        EXPECT_EQ(Crc32Block(U(data), n, 0xFFFFFFFFu), bytewise(0, n, 0xFFFFFFFFu)) << n;
        // The CRC of the first 1000 bytes is carried in as the seed for the rest, and the result
        // must equal the CRC of the whole block.
        const uint32_t head = Crc32Block(U(data), 1000, 0xFFFFFFFFu);
        EXPECT_EQ(Crc32Block(U(data) + 1000, n - 1000, head), bytewise(0, n, 0xFFFFFFFFu)) << n;
    }
    EXPECT_EQ(Crc32Block(U(data), 1000, 0), bytewise(0, 1000, 0));
}

TEST(CheckValues, FileCrcCoversTheRequestedLength) {
    TempDir d;
    const std::string data = Bytes(20000, 4);
    WriteFile(d.file("f"), data);
    ProtocolData p;
    // A length of 0 means the whole file. A missing file gives 0 and sets ProtocolError to
    // ecFileNotFound.
    EXPECT_EQ(FileCrc32(p, d.file("f"), 0), Crc32Block(U(data), data.size(), 0xFFFFFFFFu));
    EXPECT_EQ(FileCrc32(p, d.file("f"), 100), Crc32Block(U(data), 100, 0xFFFFFFFFu));
    EXPECT_EQ(FileCrc32(p, d.file("missing"), 0), 0u);
    EXPECT_EQ(p.ProtocolError, ecFileNotFound);
}

TEST(FileReading, BlocksPadWithCtrlZAndReportEnd) {
    TempDir d;
    const std::string data = Bytes(1000, 5);
    WriteFile(d.file("f"), data);
    ProtocolData p;
    p.PathName = d.file("f");
    ASSERT_EQ(p.PrepareReading(p), 0);
    EXPECT_EQ(p.SrcFileLen, 1000);
    std::string got;
    uint8_t block[128];
    int results[8];
    for (int i = 0; i < 8; ++i) {
        int size = 128;
        // The hook reads at p.FileOfs and may shorten `size`. 1000 bytes are 7 full blocks of 128
        // plus 104, and only the last read returns 1.
        results[i] = p.ReadProtocolBlock(p, block, size);
        got.append(reinterpret_cast<char*>(block), size);
        // The caller, not the hook, moves FileOfs on after each block.
        p.FileOfs += size;
        if (i == 7) {
            EXPECT_EQ(size, 104);
        }
    }
    for (int i = 0; i < 7; ++i) EXPECT_EQ(results[i], 0);
    EXPECT_EQ(results[7], 1);
    EXPECT_EQ(got, data);
    // The buffer past the file's 1000 bytes is filled with 26 (Ctrl-Z) up to index 8191.
    EXPECT_EQ(p.FileBuffer[1000], 26);
    EXPECT_EQ(p.FileBuffer[8191], 26);
    // Going back re-reads from the file.
    p.FileOfs = 256;
    int size = 128;
    EXPECT_EQ(p.ReadProtocolBlock(p, block, size), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 128), data.substr(256, 128));
    p.FinishReading(p);
    EXPECT_FALSE(p.FileOpen);
}

TEST(FileReading, LargeFileAcrossBufferRefillsAndBackwardMoves) {
    TempDir d;
    const std::string data = Bytes(30000, 6);
    WriteFile(d.file("f"), data);
    ProtocolData p;
    p.PathName = d.file("f");
    ASSERT_EQ(p.PrepareReading(p), 0);
    std::string got(data.size(), '\0');
    uint8_t block[1024];
    // These offsets move forward, backward and past the buffered range. The read at 29000 meets
    // the end, so it returns only 1000 bytes.
    const int64_t plan[] = {0, 1024, 2048, 9000, 3000, 5000, 25000, 29000};
    for (int64_t ofs : plan) {
        p.FileOfs = ofs;
        int size = 1024;
        int r = p.ReadProtocolBlock(p, block, size);
        ASSERT_GE(r, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block), size), data.substr(ofs, size)) << ofs;
        // The result is 1 exactly when the block reaches the end of the file, which happens only
        // at 29000.
        EXPECT_EQ(r == 1, ofs + 1024 >= 30000) << ofs;
    }
}

TEST(FileWriting, BackwardMoveOverwritesFromThere) {
    TempDir d;
    const std::string data = Bytes(9000, 7);
    ProtocolData p;
    p.PathName = d.file("out");
    ASSERT_EQ(p.PrepareWriting(p), 0);
    // Writes [from, to) in chunks of at most 1000 bytes, using `fill` if it is given and the
    // matching slice of `data` otherwise, and moves FileOfs on like a protocol would.
    auto write = [&](int64_t from, int64_t to, char fill = 0) {
        for (p.FileOfs = from; p.FileOfs < to;) {
            int n = static_cast<int>(std::min<int64_t>(1000, to - p.FileOfs));
            std::string chunk = fill ? std::string(n, fill) : data.substr(p.FileOfs, n);
            ASSERT_EQ(p.WriteProtocolBlock(p, U(chunk), n), 0);
            p.FileOfs += n;
        }
    };
    write(0, 9000, 'x');   // garbage that the resend must replace from 4096 on...
    write(0, 4096);        // ...and good data before it
    write(4096, 9000);
    ASSERT_EQ(p.FinishWriting(p), 0);
    EXPECT_EQ(ReadFile(d.file("out")), data);
}

// An existing file is replaced only when the action says "overwrite"; otherwise
// it stays as it was and the incoming file gets the first free "name(n).ext"
// (a user's own "$EADME.TXT" included), or is refused.
TEST(FileWriting, AnExistingFileIsReplacedOnlyWhenAsked) {
    // Each case gives the write-fail action, the incoming name, the files made beforehand, where
    // the incoming file must land, and the expected ProtocolStatus.
    struct Case {
        TWriteFailAction action;
        const char* name;
        std::vector<std::string> existing;   // made first, each holding its own name
        const char* written;                 // where the incoming file goes; "" = refused
        uint16_t status;
    } cases[] = {
        {wfWriteRename, "README.TXT", {"README.TXT", "$EADME.TXT"}, "README(1).TXT", psFileRenamed},
        {wfWriteRename, "README.TXT", {"README.TXT", "README(1).TXT"}, "README(2).TXT", psFileRenamed},
        {wfWriteNone, "data", {"data"}, "data(1)", psFileRenamed},
        {wfWriteResume, ".profile", {".profile"}, ".profile(1)", psFileRenamed},
        {wfWriteRename, "fresh.txt", {}, "fresh.txt", psOK},
        {wfWriteFail, "README.TXT", {"README.TXT"}, "", psCantWriteFile},
        {wfWriteAnyway, "README.TXT", {"README.TXT"}, "README.TXT", psOK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(" action ") + std::to_string(c.action));
        TempDir d;
        // Each existing file holds its own name, so a file left alone can be told from one that
        // was replaced.
        for (const auto& e : c.existing) WriteFile(d.file(e), e);
        ProtocolData p;
        p.DestDir = d.path();
        p.PathName = d.file(c.name);
        p.WriteFailAction = c.action;
        ASSERT_EQ(p.PrepareWriting(p), 0);
        EXPECT_EQ(p.ProtocolStatus, c.status);
        // The file is open exactly when a destination is expected, and closed when the incoming
        // file is refused.
        EXPECT_EQ(p.FileOpen, *c.written != 0);
        if (p.FileOpen) {
            EXPECT_EQ(p.PathName, d.file(c.written));
            const std::string in = "incoming";
            ASSERT_EQ(p.WriteProtocolBlock(p, U(in), static_cast<int>(in.size())), 0);
            ASSERT_EQ(p.FinishWriting(p), 0);
            EXPECT_EQ(ReadFile(d.file(c.written)), in);
        }
        for (const auto& e : c.existing) {
            // Only wfWriteAnyway replaces the same-named file; every other existing file must
            // still hold its own name.
            const bool replaced = e == c.written && c.action == wfWriteAnyway;
            EXPECT_EQ(ReadFile(d.file(e)), replaced ? "incoming" : e);
        }
    }
}

TEST(FileWriting, WriteWithoutOpenFileFails) {
    ProtocolData p;
    uint8_t b = 0;
    // Without PrepareWriting no file is open, and the write returns ecNotOpen.
    EXPECT_EQ(p.WriteProtocolBlock(p, &b, 1), ecNotOpen);
}

TEST(Mask, SearchResultsAndErrors) {
    TempDir d;
    WriteFile(d.file("b.txt"), "b");
    WriteFile(d.file("Makefile"), "m");
    ::mkdir(d.file("sub").c_str(), 0777);
    struct Case {
        std::string mask;
        std::vector<std::string> names;
        int error;
    } cases[] = {
        {d.path() + "/*.*", {d.file("Makefile"), d.file("b.txt")}, 0},   // dots or not, no directories
        {d.path() + "/*.txt", {d.file("b.txt")}, 0},
        {"", {}, ecNoSearchMask},
        {d.path() + "/*.zip", {}, ecNoMatchingFiles},
        {d.path() + "/nodir/*.*", {}, ecDirNotFound},
    };
    for (auto& c : cases) {
        ProtocolData p;
        p.FileMask = c.mask;
        std::vector<std::string> got;
        std::string name;
        while (NextFileByMask(p, name)) got.push_back(name);
        EXPECT_EQ(got, c.names) << c.mask;
        EXPECT_EQ(p.ProtocolError, c.error) << c.mask;
    }
}

TEST(Names, ReceivedNamesNeverLeaveTheDestination) {
    struct Case {
        const char* received;
        const char* flat;
        const char* withDirs;
    } cases[] = {
        {"a.txt", "a.txt", "a.txt"},
        {"dir/sub/a.txt", "a.txt", "dir/sub/a.txt"},
        {"../../etc/passwd", "passwd", "etc/passwd"},
        {"/etc/passwd", "passwd", "etc/passwd"},
        {"C:\\DL\\README.TXT", "README.TXT", "DL/README.TXT"},
        {"a/../../b", "b", "b"},
        {"..", "", ""},
        {"./.", "", ""},
        {"x/..", "", ""},
        {"\x1B]0;pwned\x07\x1B[2J.txt", "_]0;pwned__[2J.txt", "_]0;pwned__[2J.txt"},
        {"a\nb/c\x7F", "c_", "a_b/c_"},
    };
    for (auto& c : cases) {
        // The flat form keeps only the last part of the name. The form with directories keeps the
        // path but drops "..", ".", a leading slash and a drive, treats backslashes as separators,
        // and turns control characters into '_'. A name left empty gives "".
        EXPECT_EQ(SafeReceivedName(c.received, false), c.flat) << c.received;
        EXPECT_EQ(SafeReceivedName(c.received, true), c.withDirs) << c.received;
    }
}

TEST(Names, LongNamesFitAndNeverCollide) {
    // The two names differ only after their 300th character, yet each result must fit 255
    // characters and the two must stay distinct.
    const std::string stem(300, 'n');
    const std::string a = SafeReceivedName(stem + "1.dat", false), b = SafeReceivedName(stem + "2.dat", false);
    EXPECT_LE(a.size(), 255u);
    EXPECT_NE(a, b);
    // Shortening a long name keeps the directory part at the front.
    EXPECT_EQ(SafeReceivedName("d/" + stem, true).substr(0, 2), "d/");
}

TEST(Names, ShownNamesCannotDriveTheTerminal) {
    // ESC and BEL are shown as \x escapes. A valid UTF-8 letter passes through unchanged, but the
    // two-byte UTF-8 form of the C1 control 0x9B is escaped byte by byte.
    EXPECT_EQ(ShownText("\x1B]0;t\x07\x1B[2Jx"), "\\x1B]0;t\\x07\\x1B[2Jx");
    EXPECT_EQ(ShownText("caf\xC3\xA9 \xC2\x9B"), "caf\xC3\xA9 \\xC2\\x9B");
    // A lone C1 byte is a control on an 8-bit terminal; Latin-1 letters stay.
    EXPECT_EQ(ShownText("a\x9B" "2Jb\xE9\x85"), "a\\x9B" "2Jb\xE9\\x85");
}

// A symlink in the destination is never written through, whatever the action.
TEST(FileWriting, SymlinksInTheDestinationAreRefused) {
    TempDir dest, outside;
    WriteFile(outside.file("victim"), "keep");
    ::symlink(outside.file("victim").c_str(), dest.file("link").c_str());
    ::symlink(outside.file("made").c_str(), dest.file("dangling").c_str());
    ::symlink(outside.path().c_str(), dest.file("dirlink").c_str());
    // Three cases: a link to an existing file, a link to a file that does not exist yet, and a
    // path that goes through a link to a directory.
    for (const char* name : {"link", "dangling", "dirlink/victim"}) {
        for (auto action : {wfWriteNone, wfWriteFail, wfWriteAnyway, wfWriteRename}) {
            ProtocolData p;
            p.DestDir = dest.path();
            p.PathName = dest.file(name);
            p.WriteFailAction = action;
            // The return value is ignored; only what happens to the files outside is checked.
            p.PrepareWriting(p);
            if (p.FileOpen) {
                // Only a renamed file beside the link may be written.
                EXPECT_EQ(p.ProtocolStatus, psFileRenamed) << name;
                const uint8_t x = 'x';
                p.WriteProtocolBlock(p, &x, 1);
                p.FinishWriting(p);
            }
        }
    }
    EXPECT_EQ(ReadFile(outside.file("victim")), "keep");
    // The target of the dangling link must not have been created.
    EXPECT_NE(::access(outside.file("made").c_str(), F_OK), 0);
}

TEST(Conversions, Octal) {
    struct Case {
        const char* text;
        int64_t value;
    } cases[] = {{"17", 15}, {"  0017  ", 15}, {"015102445201", 015102445201}, {"8", 0}, {"", 0},
                 {"1234567012345", 0}};
    // Spaces around the digits are allowed. A non-octal digit, an empty string and a 13-digit
    // string all give 0.
    for (auto& c : cases) EXPECT_EQ(OctalStr2Long(c.text), c.value) << c.text;
    // The output is zero-padded to 12 octal digits.
    EXPECT_EQ(Long2OctalStr(15), "000000000017");
    EXPECT_EQ(OctalStr2Long(Long2OctalStr(1765432100)), 1765432100);
}

TEST(Status, FirstAndLastBracketNestedTransfers) {
    // It is static so the captureless lambda given to ShowStatus can reach it.
    static std::vector<uint16_t> seen;
    seen.clear();
    ProtocolData p;
    p.ShowStatus = [](ProtocolData&, uint16_t o) { seen.push_back(o); };
    // Nested calls: only the outermost first call passes soFirst, and only the last call that
    // balances it passes soLast; the inner calls pass 0.
    ShowFirstStatus(p);
    ShowFirstStatus(p);
    ShowLastStatus(p);
    ShowLastStatus(p);
    ShowLastStatus(p);   // unbalanced: nothing
    EXPECT_EQ(seen, (std::vector<uint16_t>{soFirst, 0, 0, soLast}));
    EXPECT_EQ(StatusText(psFileRenamed), "File renamed");
    EXPECT_EQ(StatusText(psCantWriteFile), "File skipped ");
    // A status code with no text gives an empty string.
    EXPECT_EQ(StatusText(24), "");
}

}  // namespace
}  // namespace pellix::test
