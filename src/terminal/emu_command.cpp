// Mnemonics of the emulator's command codes, for traces and test output.
#include "terminal/emu_command.h"

namespace pellix {

const char* Mnemonic(TEmuCmd cmd) {
    switch (cmd) {
        // "-" marks a byte that produced nothing, kept apart from "?" for unknown codes.
        case TEmuCmd::None: return "-";
        // Char, WriteString and Rejected print lower-case words rather than mnemonics, since none
        // of them stands for one control sequence.
        case TEmuCmd::Char: return "char";
        // A code that several sequences produce prints only its first mnemonic: GotoXY shows "CUP"
        // for HVP too, and CursorDown shows "CUD" for VPR and IND.
        case TEmuCmd::GotoXY: return "CUP";
        case TEmuCmd::CursorUp: return "CUU";
        case TEmuCmd::CursorDown: return "CUD";
        case TEmuCmd::CursorRight: return "CUF";
        case TEmuCmd::CursorLeft: return "CUB";
        // Codes 7 and 8 print "ED", the same as 50, and 10 to 12 print "EL" like 52, so a trace
        // needs the numeric code to tell them apart.
        case TEmuCmd::EraseDisplayAlt7: return "ED";
        case TEmuCmd::EraseDisplayAlt8: return "ED";
        // FormFeed keeps its own name in traces although it carries X = 2 like a full ED.
        case TEmuCmd::FormFeed: return "FF";
        case TEmuCmd::EraseLineAlt10: return "EL";
        case TEmuCmd::EraseLineAlt11: return "EL";
        case TEmuCmd::EraseLineAlt12: return "EL";
        // SetModeAnsi (13) and ResetModeAnsi (90) print SM and RM, and the mode number travels in
        // X.
        case TEmuCmd::SetModeAnsi: return "SM";
        case TEmuCmd::SetAttr: return "SGR";
        case TEmuCmd::SaveCursor: return "SCP";
        case TEmuCmd::RestoreCursor: return "RCP";
        // DSR is the request that DeviceStatus carries; CursorReport below prints CPR for a
        // position report arriving from the remote side.
        case TEmuCmd::DeviceStatus: return "DSR";
        case TEmuCmd::WriteString: return "string";
        case TEmuCmd::Tab: return "HT";
        case TEmuCmd::BackTab: return "CBT";
        case TEmuCmd::CancelChar: return "CCH";
        case TEmuCmd::Column: return "CHA";
        case TEmuCmd::ForwardTab: return "CHT";
        case TEmuCmd::NextLineDown: return "CNL";
        case TEmuCmd::PrevLineUp: return "CPL";
        case TEmuCmd::CursorReport: return "CPR";
        case TEmuCmd::ControlRepresentation: return "CRM";
        case TEmuCmd::TabControl: return "CTC";
        case TEmuCmd::VTabDown: return "CVT";
        // Identify prints "DA" also when it comes from VT52 or VT100 ESC Z, whose Y differs.
        case TEmuCmd::Identify: return "DA";
        case TEmuCmd::DefineArea: return "DAQ";
        case TEmuCmd::DeleteChars: return "DCH";
        case TEmuCmd::DeviceControl: return "DCS";
        case TEmuCmd::DeleteLines: return "DL";
        case TEmuCmd::EraseArea: return "EA";
        case TEmuCmd::EraseChars: return "ECH";
        case TEmuCmd::EraseDisplay: return "ED";
        case TEmuCmd::EraseField: return "EF";
        case TEmuCmd::EraseLine: return "EL";
        case TEmuCmd::EnableManualInput: return "EMI";
        case TEmuCmd::EndProtectedArea: return "EPA";
        case TEmuCmd::EndSelectedArea: return "ESA";
        case TEmuCmd::InsertToTab: return "HTJ";
        case TEmuCmd::SetTabHere: return "HTS";
        case TEmuCmd::InsertChars: return "ICH";
        case TEmuCmd::InsertLines: return "IL";
        case TEmuCmd::Interrupt: return "INT";
        case TEmuCmd::InsertMode: return "IRM";
        case TEmuCmd::KeyboardAction: return "KAM";
        case TEmuCmd::LineFeedMode: return "LNM";
        case TEmuCmd::MediaCopy: return "MC";
        case TEmuCmd::MessageWaiting: return "MW";
        case TEmuCmd::NextLine: return "NEL";
        case TEmuCmd::NextPage: return "NP";
        case TEmuCmd::PartialLineDown: return "PLD";
        case TEmuCmd::PartialLineUp: return "PLU";
        case TEmuCmd::PrivacyMessage: return "PM";
        case TEmuCmd::PrecedingPage: return "PP";
        case TEmuCmd::PrivateUse1: return "PU1";
        case TEmuCmd::PrivateUse2: return "PU2";
        case TEmuCmd::Repeat: return "REP";
        case TEmuCmd::ReverseIndex: return "RI";
        case TEmuCmd::Reset: return "RIS";
        case TEmuCmd::ResetModeAnsi: return "RM";
        case TEmuCmd::ScrollDown: return "SD";
        case TEmuCmd::SelectEditingExtent: return "SEE";
        case TEmuCmd::StartProtectedArea: return "SPA";
        case TEmuCmd::SingleShift2: return "SS2";
        case TEmuCmd::SingleShift3: return "SS3";
        case TEmuCmd::StartSelectedArea: return "SSA";
        case TEmuCmd::StringTerminator: return "ST";
        case TEmuCmd::SetTransmitState: return "STS";
        case TEmuCmd::ScrollUp: return "SU";
        case TEmuCmd::ClearTabs: return "TBC";
        case TEmuCmd::Row: return "VPA";
        case TEmuCmd::SetVTabHere: return "VTS";
        // DECSTBM prints for ScrollRegion, which only VT100 sequences produce, with X as the top
        // and Y as the bottom row.
        case TEmuCmd::ScrollRegion: return "DECSTBM";
        // Set and reset both print "DECSET"; X (1 set, 0 reset) tells which.
        case TEmuCmd::PrivateMode: return "DECSET";
        // The mnemonic alone does not show which bytes were refused; Other holds the start of the
        // malformed sequence.
        case TEmuCmd::Rejected: return "rejected";
    }
    // Reached only for values that name no enumerator, such as 14, 46 or 200, which an application
    // parser may send and the buffer accepts and ignores.
    return "?";
}

}  // namespace pellix
