// The script engine over a simulated line in virtual time: waits, branches,
// retries, delays, breaks, the port hook, cancel, INITPORT and the file rules.
#include "script/script_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <filesystem>
#include <thread>
#include <utility>

#include "comm/sim_layer.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

namespace pellix {
namespace {

// Shared name under which SetUp creates the simulated device and the port opens it, so both refer
// to the same line.
const char* const kLineName = "SCRIPTLINE";

// A loop-driven line has no output thread: what it writes is recorded here.
std::string g_sent;
// Replaces the simulated layer's Write. It returns `count` so every write counts as fully
// accepted.
int RecordWrite(int, const uint8_t* bytes, int count) {
    g_sent.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
    return count;
}
// Returns and clears the recorded bytes, so each check sees only what was sent since the previous
// call.
std::string TakeSent() { return std::exchange(g_sent, {}); }

// A line driven from the message loop (as a socket is), over a simulated device.
class SimLinePort : public TPxComPort {
public:
    // With auto-open off, the port is opened only when SetUp calls SetOpen(true), after the
    // simulated device exists.
    SimLinePort() {
        SetAutoOpen(false);
        SetDeviceName(kLineName);
    }

protected:
    // The static table is built on the first activation: the simulated layer with Write swapped
    // for RecordWrite. Later activations install that same table again.
    int ActivateDeviceLayer() override {
        static DeviceLayerTable table = [] {
            DeviceLayerTable t = SimDeviceLayer();
            t.Write = RecordWrite;
            return t;
        }();
        InstallDeviceLayer(table);
        return 0;
    }
    // Opened in socket style, so incoming bytes are handled on the message loop's dispatch timer,
    // which is what Run advances.
    int OpenDevice() override { return OpenSocketPort(kLineName, InSize(), OutSize()); }
};

// Stands in for the terminal. It records what the script writes to the screen, the port it is
// handed, and whether it is active. A transfer switches it off and cancel switches it back on (see
// CancelEndsATransferAtOnce).
struct FakeTerminal : TPxScriptTerminal {
    bool On = true;
    std::string Screen;
    TPxCustomComPort* Port = nullptr;
    bool Active() const override { return On; }
    void SetActive(bool v) override { On = v; }
    void WriteString(const std::string& s) override { Screen += s; }
    void SetComPort(TPxCustomComPort* p) override { Port = p; }
};

class ScriptRun : public ::testing::Test {
protected:
    // ResetSimDevices runs before the line device is created under kLineName. The port is opened
    // before the script is given it. The callbacks record finish codes, DISPLAY texts, and the
    // condition each IF node starts with, which is the value that IF tests.
    void SetUp() override {
        ResetSimDevices();
        g_sent.clear();
        line = std::make_unique<SimDevice>(SimDeviceNamed(kLineName));
        port.SetOpen(true);
        script.SetComPort(&port);
        script.SetTerminal(&terminal);
        script.OnScriptFinish = [this](TPxCustomScript&, int c) { finishes.push_back(c); };
        script.OnScriptDisplay = [this](TPxCustomScript&, const std::string& s) { displays.push_back(s); };
        script.OnScriptCommandStart = [this](TPxCustomScript&, const TPxScriptNode& n, int c) {
            if (n.Command == TScriptCommand::If) seenAtIf.push_back(c);
        };
    }
    // Cancels any script still running before the port is closed, so no wait or trigger outlives
    // the test.
    void TearDown() override {
        script.CancelScript();
        port.SetOpen(false);
    }

    // Writes the lines to a file and compiles them. PrepareScript throws on a compile error (see
    // PrepareReportsTheLineAndText).
    void Load(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        test::WriteFile(dir.file("t.scr"), text);
        script.SetScriptFile(dir.file("t.scr"));
        script.PrepareScript();
    }
    // Draining pending messages after the start lets the script run up to its first wait or the
    // end of its first slice.
    void Start(const std::vector<std::string>& lines) {
        Load(lines);
        script.StartScript();
        loop.ProcessPending();
    }
    // Virtual milliseconds, in steps of the line's dispatch timer.
    void Run(uint32_t ms) {
        // Time moves in whole dispatch steps, rounded up, and pending messages are handled after
        // each step. Timeouts and line reads therefore fire in the order their times fall. The
        // final pass handles whatever the last step posted.
        for (uint32_t t = 0; t < ms; t += kSocketDispatchMs) {
            clock.Advance(kSocketDispatchMs);
            loop.ProcessPending();
        }
        loop.ProcessPending();
    }
    // Puts bytes on the simulated line and allows 200 virtual ms for them to be dispatched to the
    // port and script.
    void Feed(const std::string& s) {
        line->Feed(s);
        Run(200);
    }

    // Members are built in declaration order, so `clock` exists before `scoped` installs it as the
    // clock in use.
    ManualClock clock{100000};
    ScopedClock scoped{clock};
    MessageLoop loop;
    test::TempDir dir;
    std::unique_ptr<SimDevice> line;
    SimLinePort port;
    FakeTerminal terminal;
    // Declared after the port and terminal it points at, so it is destroyed before them.
    TPxScript script;
    std::vector<int> finishes;
    std::vector<std::string> displays;
    std::vector<int> seenAtIf;
};

// WAITMULTI sets the condition to the 1-based index of the text that arrived, and "IF 1/2/3"
// branch on it. Any other result falls through to "GOTO failed".
const std::vector<std::string> kLogin = {
    "; log in, then pick a branch by what the host answers",
    "WAIT 'Name:' 182",
    "IF TIMEOUT failed",
    "SEND 'guest^M'",
    "WAIT 'password:' 182",
    "SEND 'secret^M'",
    "WAITMULTI 'bad password|main menu|more?' 182",
    "IF 1 failed",
    "IF 2 menu",
    "IF 3 more",
    "GOTO failed",
    ":menu",
    "DISPLAY 'menu^M^J'",
    "SEND 'G^M'",
    "GOTO end",
    ":more",
    "DISPLAY 'more'",
    "GOTO end",
    ":failed",
    "DISPLAY 'failed'",
    ":end",
};

// Matching ignores case: "PASSWORD: " answers 'password:', and "Bad Password" is text 1. Each case
// restarts the same script. Only the menu branch sends "G\r", and every branch ends by reaching
// ":end", which finishes with success.
TEST_F(ScriptRun, LogsInAndWaitMultiPicksTheBranchOfTheTextThatArrived) {
    const std::pair<std::string, std::string> cases[] = {
        {"Bad Password", "failed"}, {"== MAIN MENU ==", "menu\r\n"}, {"more? [Y/n]", "more"}};
    for (const auto& [answer, branch] : cases) {
        SCOPED_TRACE(answer);
        displays.clear();
        finishes.clear();
        terminal.Screen.clear();
        Start(kLogin);
        Feed("Welcome to the board\r\nName: ");
        EXPECT_EQ(TakeSent(), "guest\r");
        Feed("PASSWORD: ");
        EXPECT_EQ(TakeSent(), "secret\r");
        EXPECT_TRUE(finishes.empty());
        Feed(answer);
        EXPECT_EQ(displays, std::vector<std::string>{branch});
        EXPECT_EQ(terminal.Screen, branch);
        EXPECT_EQ(finishes, std::vector<int>{kCondSuccess});
        EXPECT_EQ(TakeSent(), branch == "menu\r\n" ? "G\r" : "");
    }
}

// An 18-tick WAIT lasts 990 ms, so each Run(1100) produces one timeout. A success resets the
// count, and both IFs then see success. With the default limit, the third timeout in a row is
// reported as FAIL to both IFs, and the jump to ":gaveup" reaches the end, which finishes with
// success.
TEST_F(ScriptRun, TimeOutsCountUpToTheRetryLimitAndDataResetsTheCount) {
    Start({":again", "WAIT 'Name:' 18", "IF TIMEOUT again", "IF FAIL gaveup", "GOTO again", ":gaveup"});
    Run(1100);
    Run(1100);
    EXPECT_EQ(seenAtIf, (std::vector<int>{kCondTimeout, kCondTimeout}));
    Feed("name:");   // success resets the count
    Run(1100);
    Run(1100);
    Run(1100);
    EXPECT_EQ(seenAtIf, (std::vector<int>{kCondTimeout, kCondTimeout, kCondSuccess, kCondSuccess, kCondTimeout,
                                          kCondTimeout, kCondFail, kCondFail}));
    EXPECT_EQ(finishes, std::vector<int>{kCondSuccess});
}

// With RETRY 1, the first timeout of the 1-tick (55 ms) WAIT is already reported as FAIL, so the
// DISPLAY is skipped.
TEST_F(ScriptRun, RetryLimitIsSetByScript) {
    Start({"SET RETRY 1", "WAIT 'x' 1", "IF FAIL out", "DISPLAY 'not reached'", ":out"});
    Run(200);
    EXPECT_EQ(seenAtIf, std::vector<int>{kCondFail});
    EXPECT_TRUE(displays.empty());
}

// A tick is 55 ms, so DELAY 36 ends at 1980 ms: after 1700 ms it has not ended, and by 2000 ms it
// has. DELAY leaves the WAIT's success in place for the IF.
TEST_F(ScriptRun, DelayWaitsItsTicksAndLeavesTheCondition) {
    Start({"WAIT 'go' 18", "DELAY 36", "IF SUCCESS ok", ":ok", "DISPLAY 'done'"});
    Feed("go");
    Run(1700);   // 36 ticks are 1980 ms
    EXPECT_TRUE(displays.empty());
    Run(300);
    EXPECT_EQ(displays, std::vector<std::string>{"done"});
    EXPECT_EQ(seenAtIf, std::vector<int>{kCondSuccess});
}

// The script does not finish when the last line is reached. It finishes only when that WAIT is
// answered.
TEST_F(ScriptRun, AWaitAsLastLineStillWaits) {
    Start({"SEND 'hi'", "WAIT 'bye' 18"});
    EXPECT_TRUE(finishes.empty());
    Feed("bye");
    EXPECT_EQ(finishes, std::vector<int>{kCondSuccess});
}

// With no wait, StartScript runs the whole script and reports the finish before it returns. The
// sent bytes reach the line only once the loop dispatches them in Run.
TEST_F(ScriptRun, WithoutWaitsRunsToTheEndAtOnce) {
    Load({"SEND 'a'", "DISPLAY 'b'"});
    script.StartScript();
    EXPECT_EQ(finishes, std::vector<int>{kCondSuccess});
    EXPECT_FALSE(script.Running());
    Run(100);
    EXPECT_EQ(TakeSent(), "a");
}

// PrepareScript was never called, so there is nothing to run and the start reports FAIL.
TEST_F(ScriptRun, NothingCompiledFailsAtStart) {
    script.StartScript();
    EXPECT_EQ(finishes, std::vector<int>{kCondFail});
}

// A 26-character WAIT text fails at that WAIT and ends the script, so the next line never runs.
TEST_F(ScriptRun, WaitTextLongerThanATriggerEndsTheScriptAsFailed) {
    Start({"WAIT 'abcdefghijklmnopqrstuvwxyz' 18", "DISPLAY 'no'"});
    EXPECT_EQ(finishes, std::vector<int>{kCondFail});
    EXPECT_TRUE(displays.empty());
}

// What the terminal read before a WAIT was armed: its trigger never sees those
// bytes, the record does. The bytes are read at the start of `readAt` (before
// the script starts when none), never passing the line's triggers.
TEST_F(ScriptRun, AWaitTakesTextReadBeforeItWasArmed) {
    // Each case's lines are followed by this tail. It shows which WAITMULTI index (or WAIT
    // success, as 1) answered, or "none" on a timeout.
    const std::vector<std::string> branch = {"IF 1 one", "IF 2 two", "DISPLAY 'none'", "GOTO e", ":one",
                                             "DISPLAY 'one'", "GOTO e", ":two", "DISPLAY 'two'", ":e"};
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::optional<TScriptCommand> readAt;
        std::string bytes, shown;
    } cases[] = {
        {"banner before the first WAIT", {"WAIT 'name:' 18"}, {}, "Welcome\r\nNAME: ", "one"},
        {"fast answer to a SEND", {"SEND 'G^M'", "WAITMULTI 'more?|goodbye' 18"}, TScriptCommand::WaitMulti,
         "G\r\nGoodbye\r\n", "two"},
        {"answer during a DELAY", {"SEND 'S^M'", "DELAY 1", "WAIT 'Ready>' 18"}, TScriptCommand::Delay, "Ready> ",
         "one"},
        {"the first text to arrive", {"WAITMULTI 'menu|bad password' 18"}, {}, "Bad password\r\nmenu", "two"},
        {"text from before a SEND", {"SEND 'x^M'", "WAIT 'name:' 18"}, {}, "Name: ", "none"},
        {"text from before INITPORT", {"INITPORT COM1 2400", "WAIT 'name:' 18"}, {}, "Name: ", "none"},
    };
    // `readAt` empty means the bytes are noted before StartScript. Otherwise they are noted when
    // that command starts. A SEND or INITPORT drops what came before, so those WAITs time out
    // ("none"). Of two texts, the one that arrived first wins: "Bad password" precedes "menu",
    // giving 2.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPxScript s;
        s.SetComPort(&port);
        // A do-nothing opener lets INITPORT succeed without touching a device.
        s.SetLineOpener([](TPxCustomComPort&, const std::string&, uint32_t) {});
        std::vector<std::string> shown;
        s.OnScriptDisplay = [&](TPxCustomScript&, const std::string& t) { shown.push_back(t); };
        s.OnScriptCommandStart = [&](TPxCustomScript& sc, const TPxScriptNode& n, int) {
            if (c.readAt == n.Command) sc.NoteReceived(c.bytes.data(), c.bytes.size());
        };
        std::string text;
        for (const auto& l : c.lines) text += l + "\n";
        for (const auto& l : branch) text += l + "\n";
        test::WriteFile(dir.file("r.scr"), text);
        s.SetScriptFile(dir.file("r.scr"));
        s.PrepareScript();
        if (!c.readAt) s.NoteReceived(c.bytes.data(), c.bytes.size());
        s.StartScript();
        // A case expecting "none" needs the 18-tick WAIT (990 ms) to time out. The other cases are
        // answered at once.
        Run(c.shown == "none" ? 1100 : 100);   // 18 ticks are 990 ms
        EXPECT_EQ(shown, std::vector<std::string>{c.shown});
        EXPECT_FALSE(s.Running());
        // Discards this case's sent bytes, so they do not carry over into later checks.
        TakeSent();
    }
}

// A trigger answers before the terminal reads the bytes it matched: once read
// they are used up, and only a second "ok" answers the second WAIT.
TEST_F(ScriptRun, TextATriggerAnsweredDoesNotAnswerTheNextWait) {
    // The trigger answers the first WAIT. The terminal then reads the same "ok", which is used up,
    // so 'OK' times out and "once" is shown. In the second run the read bytes "xok ok" hold a
    // further "ok" beyond the one matched, which answers the second WAIT at once.
    Start({"WAIT 'ok' 182", "WAIT 'OK' 18", "IF TIMEOUT late", "DISPLAY 'twice'", "GOTO e", ":late",
           "DISPLAY 'once'", ":e"});
    Feed("ok");
    script.NoteReceived("ok", 2);
    Run(1100);
    EXPECT_EQ(displays, std::vector<std::string>{"once"});
    displays.clear();
    Start({"WAIT 'ok' 182", "WAIT 'ok' 18", "IF TIMEOUT late", "DISPLAY 'twice'", "GOTO e", ":late",
           "DISPLAY 'once'", ":e"});
    Feed("ok");
    script.NoteReceived("xok ok", 6);
    Run(100);
    EXPECT_EQ(displays, std::vector<std::string>{"twice"});
}

TEST_F(ScriptRun, GotoLoopWithoutWaitsLetsTheMessageLoopRun) {
    // A loop of jumps alone still yields between slices. The posted user message is handled within
    // five passes, and a cancel ends the loop with FAIL.
    Start({":top", "GOTO top"});
    bool other = false;
    MessageTarget t(loop, [&](const Message&) -> LResult {
        other = true;
        return 0;
    });
    t.Post(kUserMessage);
    for (int i = 0; i < 5; ++i) loop.ProcessPending();
    EXPECT_TRUE(other);
    EXPECT_TRUE(script.Running());
    script.CancelScript();
    EXPECT_EQ(finishes, std::vector<int>{kCondFail});
}

// A loop of jumps alone can never end by itself: it rests between slices, so
// with no time passing the message loop runs dry instead of spinning, and
// with time passing it goes on (and cancels) as before. A loop that does
// something keeps its pace.
TEST_F(ScriptRun, EndlessJumpLoopRestsBetweenSlicesInsteadOfSpinning) {
    // A loop made only of labels, jumps and IFs makes no progress over 50 passes with no time
    // passing; one with a DISPLAY keeps going. In every case, advancing time resumes the loop, and
    // cancel stops it.
    struct Case {
        std::vector<std::string> lines;
        bool rests;
    } cases[] = {
        {{":a", "GOTO a"}, true},
        {{":a", "IF SUCCESS b", "GOTO a", ":b", "GOTO a"}, true},
        {{":a", ":b", "GOTO c", ":c", "GOTO a"}, true},
        {{":a", "DISPLAY ''", "GOTO a"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.back());
        int nodes = 0;
        script.OnScriptCommandStart = [&](TPxCustomScript&, const TPxScriptNode&, int) { ++nodes; };
        Start(c.lines);
        for (int i = 0; i < 50; ++i) loop.ProcessPending();
        const int still = nodes;
        for (int i = 0; i < 50; ++i) loop.ProcessPending();
        EXPECT_EQ(nodes == still, c.rests) << nodes;
        Run(1000);
        EXPECT_GT(nodes, still);
        EXPECT_TRUE(script.Running());
        script.CancelScript();
        EXPECT_FALSE(script.Running());
    }
}

// 100,000 labels to walk through: the start returns after one slice and the
// message loop carries the rest.
TEST_F(ScriptRun, LongRunsGoInSlices) {
    // Walking 100,000 labels takes many slices: StartScript returns while the script is still
    // running. More than 100 passes are needed, and the 10,000 cap keeps the test from spinning
    // forever if the script never finishes.
    std::vector<std::string> lines{"GOTO L0"};
    for (int i = 0; i < 100000; ++i) lines.push_back(":L" + std::to_string(i));
    lines.push_back("DISPLAY 'end'");
    Load(lines);
    script.StartScript();
    EXPECT_TRUE(script.Running());
    int rounds = 0;
    while (finishes.empty() && rounds < 10000) {
        loop.ProcessPending();
        ++rounds;
    }
    EXPECT_EQ(finishes, std::vector<int>{kCondSuccess});
    EXPECT_EQ(displays, std::vector<std::string>{"end"});
    EXPECT_GT(rounds, 100);
}

TEST_F(ScriptRun, CancelEndsAWaitAndUnhooksThePortKeepingThePreviousHook) {
    // The script hooks OnTrigger while it runs and calls the hook it replaced. After cancel, no
    // data trigger reaches that hook, and the port's OnTrigger is the test's own function again.
    std::vector<MsgId> seen;
    port.OnTrigger = [&](TPxCustomComPort&, MsgId m, uint16_t, uint16_t) { seen.push_back(m); };
    Start({"WAIT 'x' 1000", "DISPLAY 'no'"});
    Feed("a");
    EXPECT_FALSE(seen.empty());   // the old hook is called while the script runs
    script.CancelScript();
    EXPECT_EQ(finishes, std::vector<int>{kCondFail});
    seen.clear();
    Feed("x");
    EXPECT_TRUE(displays.empty());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), TriggerDataMsg), 0);   // the trigger is gone
    ASSERT_TRUE(port.OnTrigger);
    port.OnTrigger(port, TriggerAvailMsg, 0, 0);   // the hook is the old one again
    EXPECT_EQ(seen.back(), TriggerAvailMsg);
}

// The previous hook runs first and may cancel the script from inside the
// notification; the port's handler is put back once that has returned.
TEST_F(ScriptRun, PreviousHookMayCancelTheScript) {
    // The previous hook cancels the script from inside the trigger call. Afterward, calling
    // OnTrigger directly raises `calls` by exactly one, which shows that the test's own hook is
    // back in place.
    int calls = 0;
    port.OnTrigger = [&](TPxCustomComPort&, MsgId m, uint16_t, uint16_t) {
        ++calls;
        if (m == TriggerDataMsg) script.CancelScript();
    };
    Start({"WAIT 'x' 100", "DISPLAY 'no'"});
    Feed("x");
    EXPECT_EQ(finishes, std::vector<int>{kCondFail});
    EXPECT_TRUE(displays.empty());
    const int before = calls;
    port.OnTrigger(port, TriggerAvailMsg, 0, 0);
    EXPECT_EQ(calls, before + 1);
}

TEST_F(ScriptRun, SendBreakReachesTheLine) {
    // The break is timed on the virtual clock and holds the line while StartScript runs. The
    // thread supplies time, 5 virtual ms per real ms, until Start has returned.
    std::atomic<bool> done{false};
    std::thread ticker([&] {   // virtual time moves while the break holds the line
        while (!done) {
            clock.Advance(5);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Start({"SENDBREAK 3", "DISPLAY 'after'"});
    done = true;
    ticker.join();
    EXPECT_EQ(line->BreakCount(), 1);
    EXPECT_FALSE(line->BreakOn());
    EXPECT_EQ(displays, std::vector<std::string>{"after"});
}

TEST_F(ScriptRun, InitPortOpensWithAFullBaudAndFinishingRestoresThePort) {
    // A separate, closed port on the simulated layer. INITPORT opens COM3 at the full 115200
    // during the script, and the port is closed again after the script finishes.
    SimDevice com3 = SimDeviceNamed("COM3");
    TPxComPort serial;
    serial.SetDeviceLayer(dlOther);
    serial.SetActivateLayerHook([] { return &SimDeviceLayer(); });
    serial.SetAutoOpen(false);
    script.SetComPort(&serial);
    bool openAtDisplay = false;
    script.OnScriptDisplay = [&](TPxCustomScript&, const std::string&) { openAtDisplay = com3.IsOpen(); };
    Start({"INITPORT com3 115200", "DISPLAY 'x'"});
    EXPECT_TRUE(openAtDisplay);
    EXPECT_EQ(com3.State().BaudRate, 115200u);
    EXPECT_FALSE(serial.Open());   // it was closed before the script
    EXPECT_EQ(finishes, std::vector<int>{kCondSuccess});
}

TEST_F(ScriptRun, InitPortGoesThroughTheOpenerWhenOneIsSet) {
    // Without an opener, a non-COM line cannot be opened, so INITPORT ends the script with FAIL.
    // With an opener, the quoted spec is passed whole with baud 0, and "Com4" arrives uppercased
    // with its baud.
    Start({"INITPORT tcp:localhost:2323"});
    EXPECT_EQ(finishes, std::vector<int>{kCondFail});   // no opener: it cannot be opened
    std::string opened;
    script.SetLineOpener([&](TPxCustomComPort&, const std::string& l, uint32_t baud) {
        if (opened.empty()) {
            EXPECT_EQ(l + "@" + std::to_string(baud), "serial:/dev/ttyUSB0,230400@0");
        }
        opened = l + "@" + std::to_string(baud);
    });
    Start({"INITPORT 'serial:/dev/ttyUSB0,230400'", "INITPORT Com4 230400"});
    EXPECT_EQ(opened, "COM4@230400");
    EXPECT_EQ(finishes.back(), kCondSuccess);
}

TEST_F(ScriptRun, SetOptionsReachTheProtocolItCreatesAndFrees) {
    // The SET options go to a protocol the script creates itself. It is read during the DISPLAY,
    // and after the finish Protocol() is null.
    TPxProtocol* seen = nullptr;
    std::string dirSeen;
    script.OnScriptDisplay = [&](TPxCustomScript& s, const std::string&) {
        seen = static_cast<TPxProtocol*>(s.Protocol());
        dirSeen = s.Protocol()->DestinationDirectory() + "|" + s.Protocol()->FileMask();
    };
    Start({"SET DIRECTORY /srv/In", "SET FILEMASK *.Txt", "SET ZWRITECLOBBER", "DISPLAY 'x'"});
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(dirSeen, "/srv/In|*.Txt");
    EXPECT_EQ(script.Protocol(), nullptr);   // created by the script, freed at its end
}

// A transfer pauses the terminal; cancel ends it at once and restores it.
TEST_F(ScriptRun, CancelEndsATransferAtOnce) {
    // The protocol is supplied by the test, not created by the script. The terminal is switched
    // off while the download runs, turned back on by cancel, and the transfer has stopped within
    // 3000 virtual ms.
    TPxProtocol protocol;
    script.SetProtocol(&protocol);
    Start({"DOWNLOAD ZMODEM", "DISPLAY 'no'"});
    Run(200);
    EXPECT_TRUE(protocol.InProgress());
    EXPECT_FALSE(terminal.On);
    script.CancelScript();
    EXPECT_EQ(finishes, std::vector<int>{kCondFail});
    EXPECT_TRUE(terminal.On);
    Run(3000);
    EXPECT_FALSE(protocol.InProgress());
    EXPECT_TRUE(displays.empty());
}

TEST_F(ScriptRun, ChdirKeepsCaseAndItsFailureIsIgnored) {
    // The failed CHDIR does not stop the script. The quoted path keeps its case and its space. The
    // working directory is restored before the checks, so a failed expectation does not leave the
    // process in the temporary directory.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::create_directory(dir.file("Mixed"));
    Start({"CHDIR /no/such/dir", "CHDIR '" + dir.file("Mixed") + "'", "DISPLAY x"});
    const auto now = std::filesystem::current_path();
    std::filesystem::current_path(cwd);
    EXPECT_EQ(now, std::filesystem::path(dir.file("Mixed")));
    EXPECT_EQ(finishes, std::vector<int>{kCondSuccess});
}

// Matching is case-sensitive, so B.TMP survives "*.tmp". The link is removed but its target is
// not. The directory sub.tmp matches both patterns but is never removed, nor are the files inside
// it. The return value is the count of entries removed.
TEST(ScriptDelete, MatchesOnlyInItsDirectoryAndNeverFollowsOrRemovesDirectories) {
    test::TempDir d;
    std::filesystem::create_directory(d.file("in"));
    std::filesystem::create_directory(d.file("in/sub.tmp"));
    for (const char* f : {"in/a.tmp", "in/B.TMP", "in/keep.txt", "in/sub.tmp/deep.tmp", "outside.tmp"})
        test::WriteFile(d.file(f), "x");
    std::filesystem::create_symlink(d.file("outside.tmp"), d.file("in/link.tmp"));
    EXPECT_EQ(DeleteMatching(d.file("in/*.tmp")), 2);   // a.tmp and the link itself
    EXPECT_FALSE(std::filesystem::exists(d.file("in/a.tmp")));
    EXPECT_FALSE(std::filesystem::is_symlink(d.file("in/link.tmp")));
    for (const char* f : {"in/B.TMP", "in/keep.txt", "in/sub.tmp/deep.tmp", "outside.tmp"})
        EXPECT_TRUE(std::filesystem::exists(d.file(f))) << f;
    EXPECT_EQ(DeleteMatching(d.file("in/*.*")), 2);   // every file, no directory
    EXPECT_TRUE(std::filesystem::exists(d.file("in/sub.tmp/deep.tmp")));
}

TEST_F(ScriptRun, ScriptFileSavesChangedLinesAndLoadsTheNewFile) {
    // Changing files writes the edited lines back to the old file and then loads the new one,
    // splitting CRLF lines with the CR removed. a.scr and A.scr are separate files on a
    // case-sensitive filesystem. A missing file keeps the current lines and creates nothing.
    test::WriteFile(dir.file("a.scr"), "SEND 'a'\n");
    test::WriteFile(dir.file("A.scr"), "SEND 'upper'\r\nDISPLAY x\n");
    script.SetScriptFile(dir.file("a.scr"));
    EXPECT_EQ(script.ScriptCommands(), std::vector<std::string>{"SEND 'a'"});
    script.SetScriptCommands({"SEND 'changed'"});
    script.SetScriptFile(dir.file("A.scr"));   // another file on this host
    EXPECT_EQ(test::ReadFile(dir.file("a.scr")), "SEND 'changed'\n");
    EXPECT_EQ(script.ScriptCommands(), (std::vector<std::string>{"SEND 'upper'", "DISPLAY x"}));
    script.SetScriptFile(dir.file("b.scr"));   // missing: the lines stay, nothing is written
    EXPECT_FALSE(std::filesystem::exists(dir.file("b.scr")));
    EXPECT_EQ(script.ScriptCommands().size(), 2u);
}

TEST_F(ScriptRun, PrepareReportsTheLineAndText) {
    // PrepareScript throws Eerror naming the 1-based line and keeps the line number and
    // description. A missing file reports OS error 2 through the same description.
    test::WriteFile(dir.file("bad.scr"), "; x\n\nGOTO nowhere\n");
    script.SetScriptFile(dir.file("bad.scr"));
    try {
        script.PrepareScript();
        FAIL() << "no exception";
    } catch (const Eerror& e) {
        EXPECT_STREQ(e.what(), "Bad statement at line: 3");
    }
    EXPECT_EQ(script.ErrLineNum(), 3u);
    EXPECT_EQ(script.ErrDesc(), "Label is referenced but never defined");
    script.SetScriptFile(dir.file("missing.scr"));
    EXPECT_THROW(script.PrepareScript(), Eerror);
    EXPECT_EQ(script.ErrDesc(), "DOS error 2 while processing script");
}

}  // namespace
}  // namespace pellix
