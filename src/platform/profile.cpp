// TProfile over the private-profile functions.
#include "platform/profile.h"

#include <cctype>
#include <charconv>

#include "platform/private_profile.h"

namespace pellix {

namespace {
// The cast keeps bytes above 0x7F from reaching toupper as negative values.
std::string Upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

bool TProfile::TextIsTrue(const std::string& text) {
    std::string u = Upper(text);
    return u == "TRUE" || u == "YES" || text == "1";
}

std::string TProfile::ReadString(const std::string& key) {
    Entry_ = key;
    // Any empty name gives "" without consulting the file, and DefaultText_ is not used; Entry_
    // still records the key.
    if (Section_.empty() || Entry_.empty() || FileName_.empty()) {
        Value_.clear();
        return Value_;
    }
    Value_ = GetPrivateProfileString(Section_, Entry_, DefaultText_, FileName_);
    return Value_;
}

// A key present with an empty value counts as absent, and a missing key counts as present when
// DefaultText_ is non-empty.
bool TProfile::ValueExists(const std::string& key) { return !ReadString(key).empty(); }

// The whole text must be a decimal int: "+12" gives 12, while "12abc", "" or an out-of-range
// number give 0, and "Yes" gives 1.
int TProfile::ReadInteger(const std::string& key) {
    std::string text = ReadString(key);
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') ++b;  // from_chars takes '-' but not '+'
    int v = 0;
    auto [end, ec] = std::from_chars(b, e, v);
    if (b != e && ec == std::errc() && end == e) return v;
    return TextIsTrue(text) ? 1 : 0;
}

bool TProfile::ReadBoolean(const std::string& key) { return TextIsTrue(ReadString(key)); }

bool TProfile::WriteString(const std::string& key, const std::string& value) {
    Entry_ = key;
    if (Section_.empty() || Entry_.empty() || FileName_.empty()) return false;
    if (!WritePrivateProfileString(Section_, Entry_, value, FileName_)) return false;
    // Value_ changes only after the file write succeeds.
    Value_ = value;
    return true;
}

bool TProfile::WriteInteger(const std::string& key, int value) {
    return WriteString(key, std::to_string(value));
}

// Written as words that TextIsTrue reads back as true and false.
bool TProfile::WriteBoolean(const std::string& key, bool value) {
    return WriteString(key, value ? "True" : "False");
}

}  // namespace pellix
