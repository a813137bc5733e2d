// Phone-book record layout and store.
#include "phonebook/phone_book.h"

#include <algorithm>
#include <cstring>

#include "platform/paths.h"

namespace pellix {

// The table's order is the record's order, and each Width is the most bytes that string keeps. The
// one entry with Width 0 and no member stands for the integer Protocol, which comes last. The
// function-local static is built once, on the first call.
const std::vector<TPhoneField>& PhoneFields() {
    using E = TPhoneEntry;
    static const std::vector<TPhoneField> fields = {
        {"Name", 20, &E::Name},         {"Phone", 40, &E::Phone},       {"Device", 40, &E::Device},
        {"Port", 1, &E::Port},          {"baud", 1, &E::baud},          {"Parity", 1, &E::Parity},
        {"Data", 1, &E::Data},          {"Stop", 1, &E::Stop},          {"DTRDSR", 1, &E::DTRDSR},
        {"RTSCTS", 1, &E::RTSCTS},      {"SWTrans", 1, &E::SWTrans},    {"SWRec", 1, &E::SWRec},
        {"Xon", 3, &E::Xon},            {"Xoff", 3, &E::Xoff},          {"Hincom", 1, &E::Hincom},
        {"IncOut", 1, &E::IncOut},      {"RtsLow", 1, &E::RtsLow},      {"Abortcd", 1, &E::Abortcd},
        {"NameC", 1, &E::NameC},        {"FileOver", 1, &E::FileOver},  {"SkipNew", 1, &E::SkipNew},
        {"Crash", 1, &E::Crash},        {"Z8K", 1, &E::Z8K},            {"Fileman", 1, &E::Fileman},
        {"KBlock", 5, &E::KBlock},      {"KWindows", 5, &E::KWindows},  {"KTimeout", 5, &E::KTimeout},
        {"CharDelay", 5, &E::CharDelay}, {"Linedelay", 5, &E::Linedelay}, {"EofTo", 5, &E::EofTo},
        {"CRTrans", 1, &E::CRTrans},    {"LFTrans", 1, &E::LFTrans},    {"Script", 80, &E::Script},
        {"AA", 1, &E::AA},              {"Last", 40, &E::Last},         {"Init", 60, &E::Init},
        {"Image", 2, &E::Image},        {"Wip", 40, &E::Wip},           {"WPort", 10, &E::WPort},
        {"Contype", 5, &E::Contype},    {"Wmode", 5, &E::Wmode},        {"Protocol", 0, nullptr},
    };
    return fields;
}

std::vector<TDBFieldInfo> PhoneFieldList() {
    std::vector<TDBFieldInfo> list;
    // Hands the database each field's width, whether it is a string (a member is set) and its
    // name; Protocol goes as width 0, not a string.
    for (const auto& f : PhoneFields()) list.push_back({f.Width, f.Member != nullptr, f.Name});
    return list;
}

TPhoneEntry NewPhoneEntry(const std::string& firstDevice) {
    TPhoneEntry e;
    e.Device = firstDevice;
    e.Port = "0";
    e.baud = "7";  // 38400
    e.Parity = "0";
    e.Data = "0";
    e.Stop = "0";
    e.DTRDSR = "0";
    e.RTSCTS = "1";
    e.SWTrans = "0";
    e.SWRec = "0";
    e.Xon = "17";
    e.Xoff = "19";
    e.Hincom = "0";
    e.IncOut = "0";
    e.RtsLow = "0";
    e.Abortcd = "1";
    e.NameC = "2";
    e.FileOver = "1";
    e.SkipNew = "0";
    e.Crash = "0";
    e.Z8K = "0";
    // "none": a file that is already there is kept and the incoming one takes a
    // free name (the name-collision action); replacing it is the user's choice.
    e.Fileman = "0";
    e.KBlock = "80";
    e.KWindows = "0";
    e.KTimeout = "5";
    e.CharDelay = "0";
    e.Linedelay = "0";
    e.EofTo = "364";
    e.CRTrans = "0";
    e.LFTrans = "0";
    e.AA = "0";
    e.Init = "ATZ";
    e.Wip = "0.0.0.0";
    e.WPort = "telnet";
    e.Contype = "0";
    e.Wmode = "0";
    e.Protocol = kPhoneProtocolZmodem;
    return e;
}

int32_t StoredProtocol(int32_t protocol) {
    // Keeps only the low byte and moves it to the top: 7 becomes 0x07000000, which is 117440512,
    // and 263 (0x107) comes out the same, since its higher bits are dropped.
    return static_cast<int32_t>((static_cast<uint32_t>(protocol) & 0xFF) << 24);
}

int32_t ProtocolFromStored(int32_t stored) {
    uint32_t u = static_cast<uint32_t>(stored);
    // A value with a top byte gives that byte back: 117440512 >> 24 is 7, and -1 gives 255.
    if (u >> 24) return static_cast<int32_t>(u >> 24);
    // A plain number written by hand is taken as it stands.
    return u <= 0xFF ? static_cast<int32_t>(u) : 0;
}

// Each string field becomes one length byte and then exactly Width bytes, the text cut to Width
// and padded with zeros, so every record has the same size; Name "Home" (width 20) takes 21 bytes:
// 4, the four letters, then 16 zeros.
std::vector<uint8_t> PhoneEntryToRecord(const TPhoneEntry& entry) {
    std::vector<uint8_t> rec;
    for (const auto& f : PhoneFields()) {
        if (!f.Member) {
            uint32_t v = static_cast<uint32_t>(StoredProtocol(entry.Protocol));
            // Protocol is written low byte first, whatever the host's byte order.
            for (int b = 0; b < 4; ++b) rec.push_back(static_cast<uint8_t>(v >> (8 * b)));
            continue;
        }
        const std::string& s = entry.*f.Member;
        size_t len = std::min<size_t>(s.size(), f.Width);
        rec.push_back(static_cast<uint8_t>(len));
        rec.insert(rec.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(len));
        rec.insert(rec.end(), f.Width - len, 0);
    }
    return rec;
}

TPhoneEntry PhoneEntryFromRecord(const std::vector<uint8_t>& record) {
    TPhoneEntry e;
    size_t pos = 0;
    for (const auto& f : PhoneFields()) {
        if (!f.Member) {
            uint32_t v = 0;
            // Bytes missing past the end of a short record count as zero.
            for (int b = 0; b < 4 && pos + b < record.size(); ++b) v |= uint32_t(record[pos + b]) << (8 * b);
            e.Protocol = ProtocolFromStored(static_cast<int32_t>(v));
            pos += 4;
            continue;
        }
        // A record too short for the next field ends decoding; that field and all after it,
        // Protocol included, keep their defaults (empty string, 0).
        if (pos + f.Width + 1 > record.size()) break;
        // The length byte is clamped to the width, so a bad byte cannot read into the next field.
        size_t len = std::min<size_t>(record[pos], f.Width);
        (e.*f.Member).assign(reinterpret_cast<const char*>(record.data() + pos + 1), len);
        pos += f.Width + 1u;
    }
    return e;
}

TPhoneBook::TPhoneBook(const std::string& fileName) {
    Db_.SetFieldList(PhoneFieldList());
    Db_.SetIndexedField(kPhoneBookIndex);
    Db_.SetFileName(fileName.empty() ? ApplicationDir() + kPhoneBookFile : fileName);
}

bool TPhoneBook::Exists(const std::string& name) { return Db_.KeyExists(name); }

// The temporary record lives until the end of the full expression, so the pointer stays valid for
// the whole AddRecord call.
void TPhoneBook::Add(const TPhoneEntry& entry) { Db_.AddRecord(PhoneEntryToRecord(entry).data()); }

void TPhoneBook::Update(const std::string& name, const TPhoneEntry& entry) {
    Db_.UpdateRecord(name, PhoneEntryToRecord(entry).data());
}

void TPhoneBook::Delete(const std::string& name) { Db_.DeleteRecord(name); }

TPhoneEntry TPhoneBook::Get(const std::string& name) {
    // The buffer is sized by the database's record size before GetRecord fills it.
    std::vector<uint8_t> rec(Db_.RecordSize());
    Db_.GetRecord(name, rec.data());
    return PhoneEntryFromRecord(rec);
}

const std::vector<std::string>& TPhoneBook::Names() { return Db_.KeyList(); }

int TPhoneBook::Count() { return Db_.NumRecords(); }

std::vector<TPhoneBook::TListed> TPhoneBook::Listing() {
    std::vector<TListed> out;
    // row[0] to row[3] are read as Name, Phone, Last and Image, the order asked for.
    for (auto& row : Db_.FieldValues({"Name", "Phone", "Last", "Image"}))
        out.push_back({std::move(row[0]), std::move(row[1]), std::move(row[2]), std::move(row[3])});
    return out;
}

}  // namespace pellix
