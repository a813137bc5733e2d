// pellix-cli's Xmodem, Ymodem and ASCII against lrzsz (sx/rx, sb/rb) and
// plain readers and writers over exec: pipes (rx/rb flush their input per
// block, which stalls them on a pty), with a noisy line. lrzsz's own timers
// cost about a second per transfer, so each test runs its transfers at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pellix::test {
namespace {

const std::string kCli = PELLIX_CLI;
const std::string kRelay = NOISY_RELAY;

// Wraps s in single quotes and turns each embedded quote into '\'' (close, escaped quote, reopen),
// so any string stays one bash word: it's becomes 'it'\''s'.
std::string Q(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// std::system returns a wait status; the script's exit status is taken from it, and -1 is returned
// when bash did not exit normally.
int Sh(const std::string& script) {
    const int r = std::system(("bash -c " + Q(script)).c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// Deterministic bytes: the low eight bits of each mt19937 output for the given seed.
std::string Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Modification time in whole seconds, or -1 when stat fails.
int64_t MTime(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// Runs every job of `jobs` at once; job k's exit status lands in rc/k.
class Parallel {
public:
    // Only a reference to d is kept, so that directory must outlive the Parallel object.
    explicit Parallel(const TempDir& d) : dir_(d) { Sh("mkdir -p " + Q(dir_.file("rc"))); }
    void Add(const std::string& cmd) { jobs_.push_back(cmd); }
    // Each job runs in a background subshell under a 60-second timeout, so a hung job yields 124.
    // Its output is discarded and its status is written to rc/k; the final wait blocks until every
    // job is done. rc[k] therefore belongs to the k-th Add.
    std::vector<int> Run() {
        std::string script;
        for (size_t k = 0; k < jobs_.size(); ++k)
            script += "( timeout 60 bash -c " + Q(jobs_[k]) + " >/dev/null 2>&1; echo $? > " +
                      Q(dir_.file("rc/" + std::to_string(k))) + " ) & ";
        Sh(script + "wait");
        std::vector<int> rc;
        for (size_t k = 0; k < jobs_.size(); ++k) rc.push_back(std::atoi(ReadFile(dir_.file("rc/" + std::to_string(k))).c_str()));
        return rc;
    }

private:
    const TempDir& dir_;
    std::vector<std::string> jobs_;
};

// Sizes sit on and beside the 128- and 1024-byte block boundaries, plus empty, one byte and 1 MiB.
const size_t kSizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 1u << 20};

// Xmodem knows no length: what arrives is the file and Ctrl-Z padding up to a whole block.
void ExpectPadded(const std::string& got, const std::string& data) {
    ASSERT_GE(got.size(), data.size());
    EXPECT_TRUE(got.compare(0, data.size(), data) == 0);
    EXPECT_EQ(got.find_first_not_of('\x1a', data.size()), std::string::npos);
    EXPECT_EQ(got.size() % 128, 0u);
    EXPECT_LT(got.size() - data.size(), 1024u);
}

struct XyInterop : ::testing::Test {
    TempDir src, dst, work;
    // Ordered by name, so every loop over files visits them in the same order.
    std::map<std::string, std::string> files;   // name -> contents
    void MakeFiles() {
        uint32_t seed = 1;
        for (size_t n : kSizes) {
            // Names contain a space so that the quoting through bash and exec: is exercised.
            const std::string name = "f " + std::to_string(n);
            files[name] = Random(n, seed++);
            WriteFile(src.file(name), files[name]);
        }
    }
};

TEST_F(XyInterop, XmodemBothWaysWithSxAndRx) {
    MakeFiles();
    struct Variant {
        const char* protocol;
        const char* sx;   // sx options
        const char* rx;   // rx options
    };
    const Variant variants[] = {{"xmodem", "", ""}, {"xmodemcrc", "", "-c"}, {"xmodem1k", "-k", "-c"}};
    Parallel jobs(work);
    std::vector<std::pair<std::string, std::string>> expect;   // output path, source name
    for (const Variant& v : variants) {
        for (const auto& [name, bytes] : files) {
            const std::string in = dst.file(std::string(v.protocol) + " in " + name);
            const std::string outName = std::string(v.protocol) + " out " + name;
            const std::string out = dst.file(outName);
            // Two jobs are added per file and two expectations are pushed in the same order, which
            // keeps expect[k] aligned with rc[k].
            jobs.Add(kCli + " receive -p " + v.protocol + " " + Q(in) + " --line " +
                     Q("exec:sx -q " + std::string(v.sx) + " " + Q(src.file(name)) + " 2>/dev/null"));
            jobs.Add(kCli + " send -p " + v.protocol + " --line " +
                     Q("exec:cd " + Q(dst.path()) + " && rx -q " + v.rx + " " + Q(outName) + " 2>/dev/null") + " " +
                         Q(src.file(name)));
            expect.emplace_back(in, name);
            expect.emplace_back(out, name);
        }
    }
    const std::vector<int> rc = jobs.Run();
    for (size_t k = 0; k < expect.size(); ++k) {
        SCOPED_TRACE(expect[k].first);
        EXPECT_EQ(rc[k], 0);
        ExpectPadded(ReadFile(expect[k].first), files[expect[k].second]);
    }
}

TEST_F(XyInterop, YmodemBatchesBothWaysComeBackExactWithDates) {
    MakeFiles();
    // Two files get a fixed old modification time, so the date check below cannot pass merely
    // because every file was just written.
    Sh("cd " + Q(src.path()) + " && touch -d @1000000000 'f 1' 'f 1025'");
    std::string names;
    for (const auto& [name, bytes] : files) names += " " + Q(name);
    Parallel jobs(work);
    std::vector<std::pair<std::string, std::vector<std::string>>> outs;   // directory, its files
    // Creates the output directory, adds the job and records its expected files together, so
    // outs[k] stays aligned with rc[k].
    auto add = [&](const std::string& dir, const std::string& cmd, std::vector<std::string> expect) {
        ::mkdir(dst.file(dir).c_str(), 0777);
        jobs.Add(cmd);
        outs.emplace_back(dst.file(dir), std::move(expect));
    };
    std::vector<std::string> all;
    for (const auto& [name, bytes] : files) all.push_back(name);
    for (const char* p : {"ymodem", "ymodemg"}) {
        const std::string in = std::string("from sb ") + p;
        add(in, kCli + " receive -p " + p + " -d " + Q(dst.file(in)) + " --line " +
                    Q("exec:cd " + Q(src.path()) + " && sb -q" + names + " 2>/dev/null"),
            all);
        // rb waits a second before each header: three batches at once keep it short.
        // It asks with "C", and a Ymodem-G sender goes along with plain Ymodem.
        for (size_t b = 0; b < all.size(); b += 3) {
            const std::string out = std::string("to rb ") + p + " " + std::to_string(b);
            // With nine files, b takes the values 0, 3 and 6, giving three batches of three;
            // std::min caps the last slice at the end of all.
            std::vector<std::string> part(all.begin() + static_cast<long>(b),
                                          all.begin() + static_cast<long>(std::min(b + 3, all.size())));
            std::string paths;
            for (const auto& n : part) paths += " " + Q(src.file(n));
            add(out, kCli + " send -p " + p + " --line " + Q("exec:cd " + Q(dst.file(out)) + " && rb -q 2>/dev/null") +
                         paths,
                part);
        }
    }
    const std::vector<int> rc = jobs.Run();
    for (size_t k = 0; k < outs.size(); ++k) {
        SCOPED_TRACE(outs[k].first);
        EXPECT_EQ(rc[k], 0);
        for (const auto& name : outs[k].second) {
            const std::string got = outs[k].first + "/" + name;
            EXPECT_TRUE(ReadFile(got) == files[name]) << name;
            EXPECT_EQ(MTime(got), MTime(src.file(name))) << name;
        }
    }
}

// One damaged byte in 10,000, both ways: the checked variants deliver the
// file; the streaming ones may fail, but clearly. lrzsz answers every damaged
// block by draining its input for a second, so its transfers stay small and
// its timeouts short; pellix against itself also gets dropped and added bytes.
TEST_F(XyInterop, NoisyLineNeverLeavesACorruptFileClaimingSuccess) {
    const std::string data = Random(32 * 1024, 77);
    WriteFile(src.file("n.bin"), data);
    struct Job {
        std::string out;
        bool mustDeliver;
    };
    std::vector<Job> expect;
    Parallel jobs(work);
    int seed = 1;
    // Each call takes the next seed, so every relay damages a different set of bytes.
    auto noisy = [&](const char* kinds) { return kRelay + " 0.0001 " + std::to_string(seed++) + " " + kinds + " -- "; };
    auto dir = [&](const std::string& name) {
        ::mkdir(dst.file(name).c_str(), 0777);
        return dst.file(name);
    };
    jobs.Add(kCli + " receive -p xmodem1k --timeout 1 " + Q(dst.file("x-in")) + " --line " +
             Q("exec:" + noisy("c") + "sx -q -k -t 10 " + Q(src.file("n.bin"))));
    expect.push_back({dst.file("x-in"), true});
    jobs.Add(kCli + " send -p xmodem1k --timeout 2 --line " +
             Q("exec:cd " + Q(dst.path()) + " && " + noisy("c") + "rx -q -c -t 10 x-out") + " " + Q(src.file("n.bin")));
    expect.push_back({dst.file("x-out"), true});
    for (const char* p : {"ymodem", "ymodemg"}) {
        // Only plain Ymodem must deliver the file; a Ymodem-G job may fail, but if it reports
        // success the file must still be exact.
        const bool checked = std::string(p) == "ymodem";
        const std::string in = dir(std::string(p) + "-in");
        jobs.Add(kCli + " receive -p " + p + " --timeout 1 -d " + Q(in) + " --line " +
                 Q("exec:cd " + Q(src.path()) + " && " + noisy("c") + "sb -q -t 10 n.bin"));
        expect.push_back({in + "/n.bin", checked});
        const std::string self = dir(std::string(p) + "-self");
        // Between two pellix-cli ends, the relay also drops and inserts bytes, not only flips
        // bits.
        jobs.Add(kCli + " receive -p " + p + " --timeout 1 -d " + Q(self) + " --line " +
                 Q("exec:" + noisy("cdi") + kCli + " send -p " + p + " --timeout 1 --line stdio " + Q(src.file("n.bin"))));
        expect.push_back({self + "/n.bin", checked});
    }
    const std::string out = dir("ymodem-out");
    jobs.Add(kCli + " send -p ymodem --timeout 2 --line " + Q("exec:cd " + Q(out) + " && " + noisy("c") + "rb -q -t 10") +
             " " + Q(src.file("n.bin")));
    expect.push_back({out + "/n.bin", true});
    const std::vector<int> rc = jobs.Run();
    for (size_t k = 0; k < expect.size(); ++k) {
        SCOPED_TRACE(expect[k].out);
        EXPECT_NE(rc[k], 124) << "hung";
        const std::string got = ReadFile(expect[k].out);
        // Xmodem keeps its padding.
        const bool exact = got == data || (got.size() > data.size() && got.compare(0, data.size(), data) == 0 &&
                                           got.find_first_not_of('\x1a', data.size()) == std::string::npos);
        if (expect[k].mustDeliver) {
            EXPECT_EQ(rc[k], 0);
        }
        // A nonzero status is acceptable where delivery is not required; a zero status with a
        // damaged file is not.
        if (rc[k] == 0) {
            EXPECT_TRUE(exact);
        }
    }
}

TEST_F(XyInterop, AsciiToAPlainReaderAndFromAQuietWriter) {
    // The text holds a lone CR, a lone LF, a CRLF and a Ctrl-Z. By default the Ctrl-Z is dropped
    // and the text after it is kept. With --lf crlf only the LF is replaced, so "three\r\n"
    // becomes "three\r\r\n". With --suppress-ctrlz the output ends at the Ctrl-Z.
    const std::string text = "one\rtwo\nthree\r\nfour\x1a" "five\n";
    WriteFile(src.file("t.txt"), text);
    struct Row {
        const char* options;
        std::string line;
    };
    const Row rows[] = {
        {"", "one\rtwo\nthree\r\nfourfive\n"},
        {"--cr strip", "onetwo\nthree\nfourfive\n"},
        {"--lf crlf", "one\rtwo\r\nthree\r\r\nfourfive\r\n"},
        {"--cr crlf --lf strip", "one\r\ntwothree\r\nfourfive"},
        {"--suppress-ctrlz", "one\rtwo\nthree\r\nfour"},
    };
    Parallel jobs(work);
    for (size_t k = 0; k < std::size(rows); ++k)
        jobs.Add(kCli + " send -p ascii " + rows[k].options + " --line " +
                 Q("exec:cat > " + Q(dst.file("line" + std::to_string(k)))) + " " + Q(src.file("t.txt")));
    // The writer stops talking but stays: one quiet second ends the file.
    jobs.Add(kCli + " receive -p ascii --timeout 1 " + Q(dst.file("got")) + " --line " +
             Q("exec:printf 'a\\r\\nb'; sleep 0.3; printf c; sleep 20"));
    const std::vector<int> rc = jobs.Run();
    for (size_t k = 0; k < std::size(rows); ++k) {
        SCOPED_TRACE(rows[k].options);
        EXPECT_EQ(rc[k], 0);
        EXPECT_EQ(ReadFile(dst.file("line" + std::to_string(k))), rows[k].line);
    }
    EXPECT_EQ(rc.back(), 0);
    EXPECT_EQ(ReadFile(dst.file("got")), "a\r\nbc");
}

TEST_F(XyInterop, ReceiveWithoutANameIsAUsageError) {
    // Xmodem and ASCII carry no file name, so receiving without an output path must exit with
    // usage status 2.
    EXPECT_EQ(Sh(kCli + " receive -p xmodem --line 'exec:true' 2>/dev/null"), 2);
    EXPECT_EQ(Sh(kCli + " receive -p ascii --line 'exec:true' 2>/dev/null"), 2);
}

}  // namespace
}  // namespace pellix::test
