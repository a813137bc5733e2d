// The output ring, the output thread and output status triggers.
#include <gmock/gmock.h>

#include "comm/error_codes.h"
#include "dispatch_fixture.h"

namespace pellix::test {
namespace {

using ::testing::ElementsAre;

// Adds a second simulated port whose output ring holds only kRing (16) bytes, so tests can fill,
// wrap and overflow it; its trigger events are recorded in rec_ under small_.
class OutputTest : public SimPortTest {
protected:
    void SetUp() override {
        SimPortTest::SetUp();
        out_ = std::make_unique<SimDevice>(SimDeviceNamed("OUT"));
        small_ = Open("OUT", 64, kRing);
        ASSERT_GT(small_, 0);
        // The handler passes small_, not the base fixture's port, so recorded events name the port
        // that raised them.
        RegisterTriggerHandler(small_, [this](MessageTarget*, MsgId m, WParam w, LParam l) { rec_.Handle(small_, m, w, l); },
                               &rec_, true);
    }
    void TearDown() override {
        ClosePort(small_);
        SimPortTest::TearDown();
    }
    // Polls, because the output thread writes to the device after the put has returned.
    bool OutputIs(const std::string& s) {
        return Eventually([&] { return out_->Output() == s; });
    }
    static constexpr uint16_t kRing = 16;
    std::unique_ptr<SimDevice> out_;
    PortHandle small_ = 0;
};

// With device writes blocked nothing drains, so 10 + 6 bytes fill the 16-byte ring exactly and
// leave 0 free.
TEST_F(OutputTest, PutBlockUpToExactlyTheFreeSpace) {
    out_->SetWriteBlocked(true);
    ASSERT_EQ(PutString(small_, "0123456789"), 0);
    // Rejected as a whole: the 6-byte put after it still fits, so none of these 7 bytes was
    // queued.
    EXPECT_EQ(PutString(small_, "abcdefg"), ecOutputBufferTooSmall);   // one byte too many
    ASSERT_EQ(PutString(small_, "ABCDEF"), 0);                         // exactly the rest
    EXPECT_EQ(OutBuffUsed(small_), kRing);
    EXPECT_EQ(OutBuffFree(small_), 0);
    EXPECT_EQ(PutChar(small_, 'x'), ecOutputBufferTooSmall);
    EXPECT_EQ(PutBlock(small_, "", 0), 0);
    out_->SetWriteBlocked(false);
    EXPECT_TRUE(OutputIs("0123456789ABCDEF"));
    EXPECT_TRUE(Eventually([&] { return OutBuffUsed(small_) == 0; }));
}

TEST_F(OutputTest, WrappedBlockGoesOutInTwoChunks) {
    ASSERT_EQ(PutString(small_, "0123456789"), 0);
    ASSERT_TRUE(OutputIs("0123456789"));
    // The device has the bytes a moment before the ring lets go of them.
    ASSERT_TRUE(Eventually([&] { return OutBuffUsed(small_) == 0; }));
    ASSERT_EQ(PutString(small_, "abcdefghijklmnop"), 0);   // fills the ring, wrapping at 6
    ASSERT_TRUE(OutputIs("0123456789abcdefghijklmnop"));
    // The first put goes out in one write; the second starts at ring offset 10, so 6 bytes reach
    // the ring's end and the other 10 follow from offset 0.
    EXPECT_THAT(out_->WriteSizes(), ElementsAre(10, 6, 10));
    EXPECT_EQ(OutBuffUsed(small_), 0);
}

TEST_F(OutputTest, PartialDeviceWritesKeepOrder) {
    // The device takes at most 3 bytes per write, so the rest of each chunk must be retried in
    // order.
    out_->SetWriteChunk(3);
    ASSERT_EQ(PutString(small_, "0123456789"), 0);
    ASSERT_EQ(PutString(small_, "abcdef"), 0);
    EXPECT_TRUE(OutputIs("0123456789abcdef"));
}

// A flush while the output thread waits in a device write empties the ring and purges the device's
// output once, and the abandoned bytes are not written once the device unblocks.
TEST_F(OutputTest, FlushAbandonsAPendingWrite) {
    out_->SetWriteBlocked(true);
    ASSERT_EQ(PutString(small_, "abc"), 0);
    ASSERT_TRUE(Eventually([&] { return out_->WriterWaits() > 0; }));   // the output thread waits on the device
    ASSERT_EQ(FlushOutBuffer(small_), 0);
    EXPECT_EQ(OutBuffUsed(small_), 0);
    EXPECT_EQ(out_->OutputPurges(), 1);
    out_->SetWriteBlocked(false);
    Settle(small_);
    EXPECT_EQ(out_->Output(), "");
    ASSERT_EQ(PutString(small_, "z"), 0);   // and it still writes afterwards
    EXPECT_TRUE(OutputIs("z"));
}

TEST_F(OutputTest, CtsLowHoldsOutputInTheRing) {
    ASSERT_EQ(HWFlowOn(small_, 50, 10, hfRequireCts), 0);
    // CTS stays low, so with CTS required the output thread must leave all 5 bytes in the ring.
    out_->SetLines(msDsr | msDcd);
    ASSERT_EQ(PutString(small_, "hello"), 0);
    Settle(small_);
    EXPECT_EQ(out_->Output(), "");
    EXPECT_EQ(OutBuffUsed(small_), 5);
    int drained = AddStatusTrigger(small_, stOutBuffUsed);
    // Armed for a used count of 0; it must not fire while the 5 bytes are held.
    ASSERT_EQ(SetStatusTrigger(small_, drained, 0, true), 0);
    Settle(small_);
    EXPECT_TRUE(rec_.Events().empty());
    out_->SetLines(msCts | msDsr | msDcd);
    EXPECT_TRUE(OutputIs("hello"));
    ASSERT_TRUE(rec_.WaitCount(1));
    EXPECT_EQ(rec_.Events()[0], (TriggerEvent{TriggerStatusMsg, uint16_t(drained), 0, ""}));
}

TEST_F(OutputTest, OutBuffFreeAndOutSentTriggers) {
    out_->SetWriteBlocked(true);
    // With 10 of 16 bytes queued only 6 are free, below the threshold of 12, so the free trigger
    // waits for the writes to resume while the sent trigger fires first.
    int free = AddStatusTrigger(small_, stOutBuffFree);
    int sent = AddStatusTrigger(small_, stOutSent);
    ASSERT_EQ(PutString(small_, "0123456789"), 0);   // written before arming: still reported
    ASSERT_EQ(SetStatusTrigger(small_, free, 12, true), 0);
    ASSERT_EQ(SetStatusTrigger(small_, sent, 0, true), 0);
    ASSERT_TRUE(rec_.WaitCount(1));
    Settle(small_);
    EXPECT_THAT(rec_.Events(), ElementsAre(TriggerEvent{TriggerStatusMsg, uint16_t(sent), 0, ""}));
    out_->SetWriteBlocked(false);
    ASSERT_TRUE(rec_.WaitCount(2));
    EXPECT_EQ(rec_.Events()[1].W, free);
    EXPECT_GE(rec_.Events()[1].Value, 12);
}

}  // namespace
}  // namespace pellix::test
