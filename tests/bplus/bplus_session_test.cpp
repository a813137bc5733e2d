// pellix-cli receive/send -p bplus against the host simulator over exec:
// pipes: downloads and uploads of each size with each check and block size,
// quote masks, resume, a host that misbehaves, failures on either side, a
// dying line, the idle time-out and a noisy line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/random_payload.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

// Each path comes from a compile-time definition and is pasted into shell command lines without Q,
// unlike the file paths the tests build.
const std::string kCli = PELLIX_CLI;
const std::string kHost = BPLUS_HOST;
const std::string kRelay = NOISY_RELAY;

// Status is whatever Sh returns for the whole pipeline and stays -1 only if it is never set; Secs
// covers only the Sh call, so reading the err and report files is not timed.
struct Result {
    int Status = -1;
    std::string Err;      // pellix-cli's stderr
    std::string Report;   // the host's lines
    double Secs = 0;
};

struct BPlus : ::testing::Test {
    // src holds the files made by Put, dst is the directory receives write into, and work holds
    // the report and stderr files, upload targets and per-row scratch files.
    TempDir src, dst, work;

    // Runs pellix-cli (receive, or send with `files`) against bplus_host
    // with `hostArgs`; `relay` goes in front of the host (noise).
    Result Run(const std::string& hostArgs, const std::string& cliArgs = "", bool send = false,
               const std::string& files = "", const std::string& relay = "") {
        // The same report and err paths serve every Run in a test, so each call overwrites the
        // previous one's files.
        const std::string report = work.file("report");
        const std::string err = work.file("err");
        ::unlink(report.c_str());
        // The relay, when given, ends with "--" and a space, so the host command and its --report
        // option follow as the relay's own arguments, as in kRelay + " 0.0001 1 c -- " + kHost.
        const std::string host = relay + kHost + " --report " + Q(report) + " " + hostArgs;
        // The whole host command goes into one quoted exec: argument; only a receive gets -d dst,
        // and cliArgs come after the fixed --timeout 2 --idle 20, followed by the files to send
        // and the stderr redirection.
        const std::string cmd = kCli + (send ? " send" : " receive") + " -p bplus --line " + Q("exec:" + host) +
                                (send ? "" : " -d " + Q(dst.path())) + " --timeout 2 --idle 20 " + cliArgs + " " +
                                files + " 2>" + Q(err);
        const auto t0 = std::chrono::steady_clock::now();
        Result r;
        r.Status = Sh(cmd);
        r.Secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        r.Err = ReadFile(err);
        r.Report = ReadFile(report);
        return r;
    }
    // The returned full path is what tests pass as a down: source or as a file for pellix-cli to
    // send.
    std::string Put(const std::string& name, const std::string& bytes) {
        WriteFile(src.file(name), bytes);
        return src.file(name);
    }
};

// stat succeeds for directories and follows symlinks, so this only says something exists at the
// path.
bool Exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Empty, one byte, the three sizes either side of 512, and 1 MiB, the only size that can fill a
// 2048-byte packet.
const size_t kSizes[] = {0, 1, 511, 512, 513, 1 << 20};

struct Setting {
    int crc, block;
};
// Each pair is the host's --crc flag and its --block count; the upload test expects packets of
// block times 128 bytes, so blocks 1, 4, 8 and 16 give 128, 512, 1024 and 2048.
const Setting kSettings[] = {{0, 1}, {1, 1}, {0, 4}, {1, 8}, {0, 16}, {1, 16}};

// For example {1, 8} gives "--crc 1 --block 8".
std::string HostSettings(const Setting& s) {
    return "--crc " + std::to_string(s.crc) + " --block " + std::to_string(s.block);
}

TEST_F(BPlus, DownloadsEverySizeWithEachCheckAndBlock) {
    std::string actions;
    // Each file is seeded with its own size, so the contents differ per size and repeat from run
    // to run; the action list is built once and reused for every setting.
    for (size_t n : kSizes) actions += " down:" + Q(Put("f" + std::to_string(n), RandomPayload(n, uint32_t(n))));
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(HostSettings(s));
        // Emptying dst between settings means every compared file was written by this setting's
        // run and none is left over to meet the next run.
        Sh("rm -f " + Q(dst.path()) + "/*");
        const Result r = Run(HostSettings(s) + actions);
        EXPECT_EQ(r.Status, 0) << r.Err << r.Report;
        for (size_t n : kSizes) {
            const std::string name = "f" + std::to_string(n);
            // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing megabyte-sized
            // strings; only the name is streamed.
            EXPECT_TRUE(ReadFile(dst.file(name)) == ReadFile(src.file(name))) << name;
        }
    }
}

TEST_F(BPlus, UploadsEverySizeWithEachCheckAndBlock) {
    std::string files;
    // Seeds are offset by 7 so these payloads differ from the download test's.
    for (size_t n : kSizes) files += " " + Q(Put("f" + std::to_string(n), RandomPayload(n, uint32_t(n) + 7)));
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(HostSettings(s));
        std::string actions;
        // Each up: action names the file as the host asks for it, then the path where the host
        // writes what it gets.
        for (size_t n : kSizes) actions += " up:f" + std::to_string(n) + ":" + Q(dst.file("f" + std::to_string(n)));
        // --bp2k asks pellix-cli for 2048-byte packets, but the report check below still expects
        // only what the host's block setting allows.
        const Result r = Run(HostSettings(s) + actions, "--bp2k", true, files);
        EXPECT_EQ(r.Status, 0) << r.Err << r.Report;
        for (size_t n : kSizes) {
            const std::string name = "f" + std::to_string(n);
            EXPECT_TRUE(ReadFile(dst.file(name)) == ReadFile(src.file(name))) << name;
        }
        // 2048-byte packets only when asked for and negotiated.
        const std::string maxBlock = "max=" + std::to_string(s.block * 128);
        // For {0, 4} this looks for "ok f1048576 max=512", so the 2048-byte size only shows up
        // when the host's block 16 allows it.
        EXPECT_NE(r.Report.find("ok f1048576 " + maxBlock), std::string::npos) << r.Report;
    }
}

TEST_F(BPlus, UploadsKeepTo1024WithoutBP2K) {
    const std::string f = Put("big", RandomPayload(100000, 3));
    // The host allows block 16, but without --bp2k the 100000-byte upload must still report
    // packets of at most 1024 bytes.
    const Result r = Run("--block 16 up:big:" + Q(dst.file("big")), "", true, Q(f));
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_NE(r.Report.find("ok big max=1024"), std::string::npos) << r.Report;
    EXPECT_TRUE(ReadFile(dst.file("big")) == ReadFile(f));
}

TEST_F(BPlus, MasksThatQuoteEverythingAndNothing) {
    std::string all;
    // Two copies of every byte value from 0 to 255, so each value, control bytes included, crosses
    // the line under both masks.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    const std::string a = Put("all256", all + all), big = Put("big", RandomPayload(300000, 9));
    for (const char* mask : {"FFFFFFFFFFFFFFFF", "0000000000000000"}) {
        SCOPED_TRACE(mask);
        const std::string m = std::string("--mask ") + mask;
        Result r = Run(m + " down:" + Q(a) + " down:" + Q(big));
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_TRUE(ReadFile(dst.file("all256")) == ReadFile(a));
        EXPECT_TRUE(ReadFile(dst.file("big")) == ReadFile(big));
        // Both directions run under the same mask, and uploads land in work as u1 and u2 so they
        // do not touch the downloaded copies in dst.
        r = Run(m + " up:all256:" + Q(work.file("u1")) + " up:big:" + Q(work.file("u2")), "", true,
                Q(a) + " " + Q(big));
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_TRUE(ReadFile(work.file("u1")) == ReadFile(a));
        EXPECT_TRUE(ReadFile(work.file("u2")) == ReadFile(big));
    }
}

TEST_F(BPlus, ResumeContinuesAPartialFile) {
    const std::string content = RandomPayload(100000, 5);
    const std::string f = Put("part", content);
    // The local file holds the first 30000 bytes of the same content, so the download should
    // continue from there and say so on stderr.
    WriteFile(dst.file("part"), content.substr(0, 30000));
    const Result r = Run("down:" + Q(f));
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_NE(r.Err.find("resumed at 30000"), std::string::npos) << r.Err;
    EXPECT_TRUE(ReadFile(dst.file("part")) == content);
}

// A resume the host refuses starts over under a free name: the file here may
// be another one of that name, and stays as it was.
TEST_F(BPlus, RefusedOrMismatchedResumeStartsOver) {
    const std::string content = RandomPayload(100000, 6);
    const std::string f = Put("part", content);
    struct Row {
        const char* name;
        std::string partial;
        const char* host;
        const char* lands;
    };
    // Flipping the lowest bit of byte 100 keeps the partial at 30000 bytes while its contents no
    // longer match the start of the file.
    std::string wrong = content.substr(0, 30000);
    wrong[100] ^= 1;
    // In every row the whole file must land under part(1) with no "resumed at" message: the host
    // refuses, the bytes differ, the partial is 5 bytes longer than the 100000-byte file, or the
    // host offers no resume.
    const Row rows[] = {{"host refuses", content.substr(0, 30000), "--refuse-resume ", "part(1)"},
                        {"partial differs", wrong, "", "part(1)"},
                        {"partial longer", content + "extra", "", "part(1)"},
                        {"host offers no resume", content.substr(0, 30000), "--resume 0 ", "part(1)"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink(dst.file("part(1)").c_str());
        // Each row rewrites the local part with its own partial, which the last check requires to
        // be unchanged after the run.
        WriteFile(dst.file("part"), row.partial);
        const Result r = Run(row.host + std::string("down:") + Q(f));
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Err.find("resumed at"), std::string::npos) << r.Err;
        EXPECT_TRUE(ReadFile(dst.file(row.lands)) == content);
        EXPECT_TRUE(ReadFile(dst.file("part")) == row.partial) << "the file here stays";
    }
}

TEST_F(BPlus, ExistingFileKeptOrReplacedWhenAsked) {
    const std::string f = Put("keep", RandomPayload(5000, 2));
    WriteFile(dst.file("keep"), "mine");
    // With protect the run exits 1, the local four-byte file survives, and the host's report must
    // show the failure packet it received.
    Result r = Run("down:" + Q(f), "--existing protect");
    EXPECT_EQ(r.Status, 1) << r.Err;
    EXPECT_EQ(ReadFile(dst.file("keep")), "mine");
    EXPECT_NE(r.Report.find("AFile rejected"), std::string::npos) << r.Report;
    // With clobber the same download replaces "mine" with the host's 5000 bytes and exits 0.
    r = Run("down:" + Q(f), "--existing clobber");
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(ReadFile(dst.file("keep")) == ReadFile(f));
}

// A host that drops, repeats, damages or interrupts a packet, or pauses:
// the file still arrives whole.
TEST_F(BPlus, DownloadSurvivesAMisbehavingHost) {
    const std::string f = Put("data", RandomPayload(40000, 4));
    // Each row adds one fault to the host's --block 4, some of them also with a window of 1 or
    // with the check flag off.
    const char* rows[] = {"--drop 3",    "--dup 3",        "--corrupt 3", "--enq-mid 3",
                          "--stall 3:1500", "--window 1 --drop 2", "--crc 0 --corrupt 5"};
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        ::unlink(dst.file("data").c_str());
        const Result r = Run(std::string("--block 4 ") + row + " down:" + Q(f));
        EXPECT_EQ(r.Status, 0) << r.Err << r.Report;
        EXPECT_TRUE(ReadFile(dst.file("data")) == ReadFile(f));
    }
}

TEST_F(BPlus, UploadSurvivesNaksAndLostAnswers) {
    const std::string f = Put("data", RandomPayload(40000, 8));
    // The upload rows set the host to refuse or leave unanswered a packet, alone or with a window
    // of 1.
    for (const char* row : {"--nak 3", "--noack 3", "--window 1 --nak 2", "--noack 1"}) {
        SCOPED_TRACE(row);
        const Result r = Run(std::string("--block 4 ") + row + " up:data:" + Q(work.file("up")), "", true, Q(f));
        EXPECT_EQ(r.Status, 0) << r.Err << r.Report;
        EXPECT_TRUE(ReadFile(work.file("up")) == ReadFile(f));
    }
}

TEST_F(BPlus, HostFailurePacketEndsTheTransferAndKeepsThePartialFile) {
    const std::string f = Put("data", RandomPayload(40000, 10));
    // The host sends a failure packet partway through; pellix-cli must exit 1 and name the file as
    // failed on stderr.
    Result r = Run("--block 4 --fail 3 down:" + Q(f));
    EXPECT_EQ(r.Status, 1) << r.Err;
    EXPECT_NE(r.Err.find("data: failed"), std::string::npos) << r.Err;
    EXPECT_TRUE(Exists(dst.file("data")));   // kept for a resume
    // The same host fault during an upload must also end with exit status 1.
    r = Run("--block 4 --fail 3 up:data:" + Q(work.file("up")), "", true, Q(f));
    EXPECT_EQ(r.Status, 1) << r.Err;
}

TEST_F(BPlus, RefusedTransfersSendTheirFailurePackets) {
    const std::string f = Put("data", "x");
    struct Row {
        std::string host;
        bool send;
        std::string files;
        std::string text;
        std::string args = "";
    };
    // A destination so deep that no file name fits below it.
    std::string deep = dst.file("deep");
    // Twenty levels of 200-character names make the path over 4000 characters; the ASSERT stops
    // the test if mkdir -p cannot build it.
    for (int i = 0; i < 20; ++i) deep += "/" + std::string(200, 'd');
    ASSERT_EQ(Sh("mkdir -p " + Q(deep)), 0);
    // The 120-character name is the file the deep-directory row downloads.
    const std::string longName = Put(std::string(120, 'n'), "x");
    // For each row with text, the host's report must show a failure together with that packet
    // text; the deep row's -d comes from args, and the missing-file row checks only the non-zero
    // exit.
    const Row rows[] = {
        {"--dir X down:" + Q(f), false, "", "NUnimplemented Transfer Function"},
        {"--ftype Z down:" + Q(f), false, "", "NUnimplemented File Type"},
        {"down:" + Q(longName), false, "", "CCannot create file", "-d " + Q(deep)},
        {"--odd 1:X:junk down:" + Q(f), false, "", "NUnknown packet type"},
        {"--odd 1:T:Q down:" + Q(f), false, "", "NInvalid T Packet"},
        // Only files named to pellix-cli go up, whatever the host asks for.
        {"up:/etc/passwd:" + Q(work.file("x")), true, Q(f), "AFile rejected"},
        {"up:missing:" + Q(work.file("x")), true, Q(src.file("missing")), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        ::unlink(dst.file("data").c_str());   // no resume of the last row's part
        const Result r = Run(row.host, row.args, row.send, row.files);
        EXPECT_NE(r.Status, 0) << r.Err;
        if (!row.text.empty()) {
            EXPECT_NE(r.Report.find("fail"), std::string::npos) << r.Report;
            EXPECT_NE(r.Report.find(row.text), std::string::npos) << r.Report;
        }
    }
    // Neither /etc/passwd nor the missing file may have reached the host's target path.
    EXPECT_FALSE(Exists(work.file("x")));
}

// A receive hands the host no file, a send takes none from it: asked the
// other way round, each refuses with the failure packet and the session goes on.
TEST_F(BPlus, AReceiveSendsNothingAndASendWritesNothing) {
    const std::string theirs = Put("theirs", RandomPayload(3000, 16));
    WriteFile(dst.file("secret"), "the user's own");
    // In a receive the host first asks for dst's "secret", which must be refused with exit 1, and
    // then still delivers "theirs".
    Result r = Run("up:secret:" + Q(work.file("taken")) + " down:" + Q(theirs));
    EXPECT_EQ(r.Status, 1) << r.Err;
    EXPECT_FALSE(Exists(work.file("taken")));
    EXPECT_NE(r.Report.find("fail secret terminal failed: AFile rejected"), std::string::npos) << r.Report;
    EXPECT_NE(r.Err.find("secret: the host asked for this file; refused"), std::string::npos) << r.Err;
    EXPECT_TRUE(ReadFile(dst.file("theirs")) == ReadFile(theirs)) << "the session goes on";

    // The host offers a file named like the one being sent, then asks for it.
    const std::string mine = Put("mine", "the user's own");
    // In a send the host offers theirs under the name mine, which must be refused and leave the
    // local mine unchanged, then asks for mine and gets the user's content.
    r = Run("down:" + Q(theirs) + ":mine up:mine:" + Q(work.file("got")), "", true, Q(mine));
    EXPECT_EQ(r.Status, 1) << r.Err;
    EXPECT_TRUE(ReadFile(mine) == "the user's own");
    EXPECT_NE(r.Report.find("fail mine terminal failed: AFile rejected"), std::string::npos) << r.Report;
    EXPECT_TRUE(ReadFile(work.file("got")) == "the user's own");
}

TEST_F(BPlus, ReceivedNamesStayInTheDirectory) {
    const std::string f = Put("data", "inside");
    // Each name tries to leave dst by a parent step or an absolute path, yet every one must land
    // as dst/escape; removing it after each row gives the next row a free name.
    for (const char* name : {"../../escape", "/tmp/escape", "sub/../../escape"}) {
        SCOPED_TRACE(name);
        const Result r = Run("down:" + Q(f) + ":" + Q(name));
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(ReadFile(dst.file("escape")), "inside");
        ::unlink(dst.file("escape").c_str());
    }
    // This also checks that nothing named escape was written in the directory above work.
    EXPECT_FALSE(Exists(work.path() + "/../escape"));
}

TEST_F(BPlus, LocalCancelSendsAbortedByUser) {
    const std::string f = Put("data", RandomPayload(400000, 11));
    const std::string report = work.file("report");
    // This runs outside Run so pellix-cli can be started in the background and sent SIGINT after
    // two seconds, while the host is stalled, writing 128-byte blocks.
    const std::string cmd = kCli + " receive -p bplus -d " + Q(dst.path()) + " --line " +
                            Q("exec:" + kHost + " --report " + Q(report) + " --block 1 --stall 2:4000 down:" + Q(f)) +
                            " 2>/dev/null & pid=$!; sleep 2; kill -INT $pid; wait $pid";
    // 130 is 128 plus SIGINT's number 2, the status a shell reports for a command ended by that
    // signal.
    EXPECT_EQ(Sh(cmd), 130);
    EXPECT_NE(ReadFile(report).find("AAborted by user"), std::string::npos) << ReadFile(report);
}

TEST_F(BPlus, ADeadLineIsNoticedAtOnce) {
    const std::string f = Put("data", RandomPayload(200000, 12));
    // The host hangs up partway through; pellix-cli must exit 3 in under 5 seconds, well before
    // its --idle 20 could apply.
    Result r = Run("--block 4 --hangup 5 down:" + Q(f));
    EXPECT_EQ(r.Status, 3) << r.Err;
    EXPECT_LT(r.Secs, 5);
    r = Run("--block 4 --hangup 5 up:data:" + Q(work.file("up")), "", true, Q(f));
    EXPECT_EQ(r.Status, 3) << r.Err;
    EXPECT_LT(r.Secs, 5);
}

// A host that stops mid-transfer with the line up: the transfer ends when
// nothing moved for --no-progress seconds (and the failure packet had its
// wait), well before eleven time-outs would end it.
TEST_F(BPlus, AHostThatStopsIsGivenUpOn) {
    const std::string f = Put("data", RandomPayload(40000, 15));
    // The 30000 given to --stall keeps the host quiet far longer than the test allows; with
    // --no-progress 2 the run must fail with exit 1 in under 10 seconds.
    const Result r = Run("--block 4 --stall 3:30000 down:" + Q(f), "--timeout 3 --no-progress 2 --idle 1");
    EXPECT_EQ(r.Status, 1) << r.Err;
    EXPECT_LT(r.Secs, 10);
    EXPECT_NE(r.Err.find("data: failed"), std::string::npos) << r.Err;
}

// A host that floods the line with what is no progress, or goes silent,
// before or during a transfer: pellix-cli ends after the idle or
// no-progress time (one second here), however long the host keeps it up,
// and says why. The rows run at once.
TEST_F(BPlus, StormsAndSilencesEndAtTheNoProgressTime) {
    const std::string f = Put("data", RandomPayload(40000, 17));
    struct Row {
        std::string host;
        bool send;
        const char* said;
    };
    // Rows that break down before any transfer starts expect the idle message, and rows that break
    // down during one expect the time-out message.
    const char* idle = "no B+ transfer started (idle time-out)";
    const char* stopped = "the host stopped answering (time-out)";
    const std::string down = " --block 4 down:" + Q(f), up = " --block 4 up:data:" + Q(work.file("up"));
    const std::vector<Row> rows = {
        {"--storm garbage@start" + down, false, idle}, {"--storm enq@plus" + down, false, idle},
        {"--silent plus" + down, false, idle},         {"--storm nak@t" + down, false, stopped},
        {"--storm garbage@3" + down, false, stopped},  {"--storm enq@3" + down, false, stopped},
        {"--silent 3" + down, false, stopped},         {"--storm enq@t" + up, true, stopped},
        {"--storm C@3" + up, true, stopped},
    };
    std::string script;
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string n = std::to_string(i), dir = work.file("d" + n);
        // Each host gets --hold 20 and --storm-pace 4 before the row's own options.
        const std::string host = kHost + " --hold 20 --storm-pace 4 " + rows[i].host;
        // Every row runs in the background in a subshell, receives into its own d<n> so parallel
        // rows never share a directory, and writes its exit status and elapsed milliseconds to
        // rc<n>.
        script += "mkdir " + Q(dir) + "; (s=$(date +%s%N); " + kCli + (rows[i].send ? " send" : " receive -d " + Q(dir)) +
                  " -p bplus --line " + Q("exec:" + host) + " --idle 1 --no-progress 1" +
                  (rows[i].send ? " " + Q(f) : "") + " 2>" + Q(work.file("err" + n)) + "; echo $? $(( ($(date +%s%N) - s) / 1000000 )) >" +
                  Q(work.file("rc" + n)) + ") &\n";
    }
    // The trailing wait returns only when every background row has finished.
    Sh(script + "wait");
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].host);
        // Both start at -1 so a missing or unreadable rc file fails the status check.
        int status = -1, ms = -1;
        std::sscanf(ReadFile(work.file("rc" + std::to_string(i))).c_str(), "%d %d", &status, &ms);
        const std::string err = ReadFile(work.file("err" + std::to_string(i)));
        EXPECT_EQ(status, 1) << err;
        // The 8000 ms limit applies to each row even though all of them run at the same time.
        EXPECT_LT(ms, 8000) << err;
        EXPECT_NE(err.find(rows[i].said), std::string::npos) << err;
    }
}

TEST_F(BPlus, QuietLineEndsAtTheIdleTimeOut) {
    const auto t0 = std::chrono::steady_clock::now();
    // The line is a command that sleeps without writing, so only --idle 1 can end the receive,
    // which must exit 1 in under 5 seconds.
    const int status = Sh(kCli + " receive -p bplus -d " + Q(dst.path()) +
                          " --line 'exec:sleep 30' --idle 1 2>/dev/null");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(status, 1);
    EXPECT_LT(secs, 5);
}

TEST_F(BPlus, IdentificationAndTextBeforeTheStart) {
    const std::string f = Put("data", RandomPayload(3000, 13));
    // The text before the start holds CR LF line ends and terminal escape sequences, which must
    // not stop the download.
    const Result r = Run("--ident --text " + Q("Welcome\r\n\x1b[1mhost\x1b[0m\r\n") + " down:" + Q(f));
    EXPECT_EQ(r.Status, 0) << r.Err << r.Report;
    EXPECT_TRUE(ReadFile(dst.file("data")) == ReadFile(f));
}

// One byte in 10,000 damaged both ways: the file arrives whole, or the
// transfer fails; never a damaged file reported as received.
TEST_F(BPlus, NoisyLineGivesTheFileOrACleanFailure) {
    const std::string content = RandomPayload(1 << 20, 14);
    const std::string f = Put("noisy", content);
    int whole = 0;
    for (const char* seed : {"1", "2"}) {
        for (bool send : {false, true}) {
            SCOPED_TRACE(std::string(seed) + (send ? " up" : " down"));
            // The relay gets the rate of damage, the seed and the option c, and passes bytes
            // between pellix-cli and the host command that follows "--".
            const std::string relay = kRelay + " 0.0001 " + seed + " c -- ";
            const std::string out = send ? work.file("up") : dst.file("noisy");
            ::unlink(out.c_str());
            // Short waits on both sides: a packet damaged twice costs one time-out.
            const std::string host = "--timeout 300 --block 8 ";
            const Result r = send ? Run(host + "up:noisy:" + Q(out), "--timeout 1", true, Q(f), relay)
                                  : Run(host + "down:" + Q(f), "--timeout 1", false, "", relay);
            // A zero exit must come with exactly the original content, so success is counted only
            // for a whole file.
            if (r.Status == 0) {
                EXPECT_TRUE(ReadFile(out) == content) << r.Err;
                ++whole;
            }
            // A failed download must name the file on stderr; a failed upload is only left out of
            // the count.
            if (!send && r.Status != 0) {
                EXPECT_NE(r.Err.find("noisy: failed"), std::string::npos) << r.Err;
            }
        }
    }
    // Two seeds in two directions make four runs, of which at least three must bring the file
    // across whole.
    EXPECT_GE(whole, 3);
}

}  // namespace
}  // namespace pellix::test
