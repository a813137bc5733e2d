// The termios device layer against a real pty pair: the port opens the slave,
// the test plays the remote side on the master.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <ctime>

#include <gmock/gmock.h>

#include "comm/error_codes.h"
#include "comm/serial_layer.h"
#include "dispatch_fixture.h"
#include "platform/private_profile.h"

namespace pellix::test {
namespace {

class PtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slave_ = ptsname(master_);
        InstallSerialLayer();
        port_ = OpenSerial(slave_);
        ASSERT_GT(port_, 0);
        SetPortOptions(port_, 0);
        RegisterTriggerHandler(port_, [this](MessageTarget*, MsgId m, WParam w, LParam l) { rec_.Handle(port_, m, w, l); },
                               &rec_, true);
    }
    void TearDown() override {
        if (port_ > 0 && GetDeviceHandle(port_) >= 0) {
            EXPECT_EQ(ClosePort(port_), 0);
        }
        if (master_ >= 0) close(master_);
        InstallDeviceLayer(StubDeviceLayer());
    }
    static PortHandle OpenSerial(const std::string& name, uint32_t baud = 115200) {
        int h = OpenPort(name, dkThreaded, baud, 0, 8, 1, 4096, 4096);
        return h > 0 ? static_cast<PortHandle>(h) : 0;
    }
    void Remote(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads from the remote side until n bytes came or the limit passed.
    std::string RemoteRead(size_t n, int limitMs = 5000) {
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0) got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    termios SlaveTermios() {
        termios t{};
        tcgetattr(master_, &t);   // mode ioctls on the master act on the slave
        return t;
    }

    int master_ = -1;
    std::string slave_;
    PortHandle port_ = 0;
    Recorder rec_;
};

TEST_F(PtyTest, BytesBothWaysWithATriggerSpanningTwoReads) {
    int h = AddDataTrigger(port_, "CONNECT 9600", false);
    Remote("xxCONN");
    ASSERT_TRUE(Eventually([&] { return InBuffUsed(port_) == 6; }));
    Remote("ECT 9600\r\n");
    ASSERT_TRUE(rec_.WaitCount(1));
    EXPECT_EQ(rec_.Events()[0], Data(h, 12, "xxCONNECT 96"));   // takes from the front

    ASSERT_EQ(PutString(port_, "ATDT5551234\r"), 0);
    EXPECT_EQ(RemoteRead(12), "ATDT5551234\r");
}

TEST_F(PtyTest, EveryByteValuePassesUntranslated) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    ASSERT_EQ(PutString(port_, all), 0);
    EXPECT_EQ(RemoteRead(256), all);
    Remote(all);
    ASSERT_TRUE(Eventually([&] { return InBuffUsed(port_) == 256; }));
    std::string in;
    for (int i = 0; i < 256; ++i) in += static_cast<char>(GetChar(port_));
    EXPECT_EQ(in, all);
}

TEST_F(PtyTest, LargeTransferBothWays) {
    std::string block;
    for (int i = 0; i < 100000; ++i) block += static_cast<char>('a' + i % 26);
    std::thread remoteWriter([&] { Remote(block); });
    std::string in;
    ASSERT_TRUE(Eventually([&] {
        int c;
        while ((c = GetChar(port_)) >= 0) in += static_cast<char>(c);
        return in.size() >= block.size();
    }, 20000));
    remoteWriter.join();
    EXPECT_EQ(in, block);
    std::thread reader([&] { EXPECT_EQ(RemoteRead(block.size(), 20000), block); });
    for (size_t off = 0; off < block.size();) {
        const int n = static_cast<int>(std::min<size_t>(1000, block.size() - off));
        if (PutBlock(port_, block.data() + off, n) == 0) off += n;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
}

TEST_F(PtyTest, PtyLinesReadAsOn) {
    EXPECT_TRUE(CheckCTS(port_));
    EXPECT_TRUE(CheckDSR(port_));
    EXPECT_TRUE(CheckDCD(port_));
    EXPECT_FALSE(CheckRI(port_));
    EXPECT_EQ(SetDtr(port_, false), 0);   // no lines to drive: not an error
}

struct LineCase {
    uint32_t Baud;
    int Parity, Data, Stop;
    tcflag_t Cflag;   // expected within CSIZE|PARENB|PARODD|CMSPAR|CSTOPB
};

TEST_F(PtyTest, LineSettingsReachTheDevice) {
    const LineCase cases[] = {
        {300, 0, 8, 1, CS8},
        {9600, 1, 7, 1, CS7 | PARENB | PARODD},
        {19200, 2, 7, 2, CS7 | PARENB | CSTOPB},
        {115200, 3, 8, 1, CS8 | PARENB | CMSPAR | PARODD},
        {460800, 4, 6, 1, CS6 | PARENB | CMSPAR},
        {4000000, 0, 5, 2, CS5 | CSTOPB},   // 1.5 stop bits
        {250000, 0, 8, 2, CS8 | CSTOPB},    // no standard constant
    };
    // A pty forces 8 bits without parity but keeps the rest.
    const tcflag_t bits = PARODD | CMSPAR | CSTOPB;
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.Baud);
        ASSERT_EQ(SetLine(port_, c.Baud, c.Parity, c.Data, c.Stop), 0);
        EXPECT_EQ(SlaveTermios().c_cflag & bits, c.Cflag & bits);
        uint32_t baud;
        int parity, data, stop;
        ASSERT_EQ(GetLine(port_, baud, parity, data, stop), 0);
        EXPECT_EQ(baud, c.Baud);
        EXPECT_EQ(parity, c.Parity);
        EXPECT_EQ(data, c.Data);
        EXPECT_EQ(stop, c.Stop);
    }
    EXPECT_EQ(SetLine(port_, 0, kKeepParity, 4, kKeepStopBits), ecNotSupported);
    EXPECT_EQ(SetLine(port_, 0, kKeepParity, 8, kKeepStopBits), 0);

    ASSERT_EQ(HWFlowOn(port_, 3686, 1638, hfUseRts | hfRequireCts), 0);
    EXPECT_TRUE(SlaveTermios().c_cflag & CRTSCTS);
    ASSERT_EQ(HWFlowOff(port_), 0);
    EXPECT_FALSE(SlaveTermios().c_cflag & CRTSCTS);
    ASSERT_EQ(SetFlowChars(port_, 0x11, 0x13), 0);
    ASSERT_EQ(SWFlowOn(port_, 3000, 100, sfTransmit), 0);
    ASSERT_EQ(SetFlowChars(port_, 0x01, 0x02), 0);
    termios t = SlaveTermios();
    EXPECT_TRUE(t.c_iflag & IXON);
    EXPECT_FALSE(t.c_iflag & IXOFF);
    EXPECT_EQ(t.c_cc[VSTART], 0x01);
    EXPECT_EQ(t.c_cc[VSTOP], 0x02);
    // Raw: no echo, no signals, no output processing.
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
}

TEST_F(PtyTest, InUseAndMissingDevices) {
    EXPECT_EQ(OpenPort(slave_, dkThreaded, 9600, 0, 8, 1, 64, 64), ecAccessDenied);
    EXPECT_EQ(OpenPort("/dev/pellix-no-such-tty", dkThreaded, 9600, 0, 8, 1, 64, 64), ecFileNotFound);
    // Something that is there but is no line.
    const std::string file = std::string(std::getenv("PELLIX_HOME")) + "/PELLIX66.INI";
    std::fclose(std::fopen(file.c_str(), "a"));
    for (const std::string& notALine : {std::string("/dev/null"), std::string(std::getenv("PELLIX_HOME")), file})
        EXPECT_EQ(OpenPort(notALine, dkThreaded, 9600, 0, 8, 1, 64, 64), ecNotSerialDevice) << notALine;
}

TEST_F(PtyTest, ComNumbersMapThroughTheSettingsFile) {
    EXPECT_EQ(ResolveSerialName("COM1"), "/dev/ttyS0");
    EXPECT_EQ(ResolveSerialName("COM12"), "/dev/ttyS11");
    EXPECT_EQ(ResolveSerialName("/dev/ttyUSB0"), "/dev/ttyUSB0");
    ASSERT_TRUE(WritePrivateProfileString("Ports", "Com3", slave_, "PELLIX66.INI"));
    EXPECT_EQ(ResolveSerialName("com3"), slave_);
    EXPECT_THAT(ExistingComPorts(), ::testing::Contains(3));
    ASSERT_EQ(ClosePort(port_), 0);
    port_ = OpenSerial("COM3");
    ASSERT_GT(port_, 0);
    ASSERT_EQ(PutString(port_, "via COM3"), 0);
    EXPECT_EQ(RemoteRead(8), "via COM3");
}

double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Closing right after a write still sends what was written (the last answer of
// a transfer), while the line takes it; a line that takes nothing, or is gone,
// lets the close go on within a short while.
TEST_F(PtyTest, CloseSendsWhatIsQueuedFirst) {
    std::string block;
    for (int i = 0; i < 3000; ++i) block += static_cast<char>('A' + i % 26);
    ASSERT_EQ(PutBlock(port_, block.data(), static_cast<int>(block.size())), 0);
    EXPECT_EQ(ClosePort(port_), 0);
    port_ = 0;
    const std::string got = RemoteRead(block.size(), 1000);
    EXPECT_TRUE(got == block) << got.size() << " of " << block.size() << " bytes";
}

TEST_F(PtyTest, CloseGivesUpOnALineThatTakesNothing) {
    // The remote side never reads: the pty fills, the ring holds the rest.
    const std::string chunk(1000, 'x');
    for (int i = 0; i < 1000 && OutBuffUsed(port_) < 3000; ++i) {
        PutBlock(port_, chunk.data(), static_cast<int>(chunk.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(OutBuffUsed(port_), 3000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ClosePort(port_), 0);
    port_ = 0;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The other end going away (an unplugged adapter; here the pty master closing)
// reads as carrier, CTS and DSR dropping; the threads then rest and the port
// still closes.
TEST_F(PtyTest, VanishingDeviceDropsTheLinesAndIdles) {
    int dcd = AddStatusTrigger(port_, stModem);
    ASSERT_EQ(SetStatusTrigger(port_, dcd, msDcd | msCts | msDsr, true), 0);
    close(master_);
    master_ = -1;
    ASSERT_TRUE(rec_.WaitCount(1));
    EXPECT_EQ(rec_.Events()[0].Msg, TriggerStatusMsg);
    EXPECT_FALSE(CheckDCD(port_));
    EXPECT_FALSE(CheckCTS(port_));
    EXPECT_FALSE(CheckDSR(port_));
    EXPECT_EQ(PutString(port_, "lost"), 0);   // kept, not spun on
    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(CpuSeconds() - before, 0.25);
    EXPECT_EQ(OutBuffUsed(port_), 4);
    EXPECT_EQ(ClosePort(port_), 0);
    EXPECT_EQ(GetDeviceHandle(port_), ecBadHandle);
}

}  // namespace
}  // namespace pellix::test
