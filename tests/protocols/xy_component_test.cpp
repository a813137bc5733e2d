// TPxProtocol with the Xmodem, Ymodem and ASCII engines: what selecting each
// type sets, the check-method switch, and settings cached until selection.
#include <gtest/gtest.h>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "protocols/ascii.h"
#include "protocols/protocol_component.h"
#include "protocols/xmodem.h"

namespace pellix::test {
namespace {

// loop is declared before p, so it is built first and destroyed last.
struct XyComponent : ::testing::Test {
    MessageLoop loop;
    TPxProtocol p;
};

TEST_F(XyComponent, EachTypeSelectsItsEngine) {
    struct Row {
        TProtocolType type;
        uint16_t blockLen;
        TBlockCheckMethod check;
        uint16_t turnDelay;
    };
    // Only the G variants and ASCII have turn delay 0; ASCII has 60-byte blocks and no check.
    const Row rows[] = {
        {ptXmodem, 128, bcmChecksum, 1000}, {ptXmodemCRC, 128, bcmCrc16, 1000}, {ptXmodem1K, 1024, bcmCrc16, 1000},
        {ptXmodem1KG, 1024, bcmCrc16, 0},   {ptYmodem, 1024, bcmCrc16, 1000},   {ptYmodemG, 1024, bcmCrc16, 0},
        {ptAscii, 60, bcmNone, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(ProtocolName(r.type));
        // One component is switched through every type in turn, without a fresh start between
        // rows.
        p.SetProtocolType(r.type);
        EXPECT_EQ(p.ProtocolType(), r.type);
        EXPECT_EQ(p.Record().ProtocolType, r.type);
        EXPECT_EQ(p.Record().BlockLen, r.blockLen);
        EXPECT_EQ(p.BlockCheckMethod(), r.check);
        EXPECT_EQ(p.TurnDelay(), r.turnDelay);
        // Every non-ASCII type starts with FinishWait 0.
        if (r.type != ptAscii) {
            EXPECT_EQ(p.FinishWait(), 0);
        }
    }
}

TEST_F(XyComponent, CheckMethodSwitchesXmodemAndSettingsWaitForTheirEngine) {
    p.SetProtocolType(ptXmodem);
    p.SetBlockCheckMethod(bcmCrc16);
    // On Xmodem the check method chooses between ptXmodemCRC and ptXmodem; CRC-32 changes nothing.
    EXPECT_EQ(p.ProtocolType(), ptXmodemCRC);
    p.SetBlockCheckMethod(bcmChecksum);
    EXPECT_EQ(p.ProtocolType(), ptXmodem);
    p.SetBlockCheckMethod(bcmCrc32);   // no such Xmodem
    EXPECT_EQ(p.ProtocolType(), ptXmodem);

    p.SetXYmodemBlockWait(30);
    EXPECT_EQ(XArea(p.Record()).BlockWait, 30);
    p.SetAsciiCharDelay(10);   // kept while Xmodem is selected
    p.SetAsciiLineDelay(300);
    p.SetAsciiCRTranslation(aetStrip);
    p.SetAsciiEOFTimeout(18);
    p.SetProtocolType(ptAscii);
    const AsciiArea& a = AArea(p.Record());
    EXPECT_EQ(a.CharDelay, 10);
    // A line delay given as 300 is stored as 6 LineDelayTicks.
    EXPECT_EQ(a.LineDelayTicks, 6);
    EXPECT_EQ(a.CRTrans, aetStrip);
    EXPECT_EQ(a.EofTimeout, 18);
    p.SetProtocolType(ptYmodemG);
    // The block wait set under Xmodem survives the switch through ASCII to YmodemG.
    EXPECT_EQ(XArea(p.Record()).BlockWait, 30);
    EXPECT_EQ(SetXmodem1K(p.Record(), false), 0);   // G needs 1K: it goes too
    EXPECT_FALSE(XArea(p.Record()).G);
    p.SetProtocolType(ptZmodem);
    // With Zmodem selected the Xmodem and ASCII setters refuse with ecBadProtocolFunction.
    EXPECT_EQ(SetXmodemG(p.Record(), true), ecBadProtocolFunction);
    EXPECT_EQ(SetAsciiEOFTimeout(p.Record(), 1), ecBadProtocolFunction);
}

}  // namespace
}  // namespace pellix::test
