/*
 * Turns a mode string into line settings, in either key=value form or the positional
 * "baud,parity,data,stop" form, after lowercasing it and removing any "com…:" prefix. Each field
 * is checked and stored by Apply on a copy of the caller's image. The image is written back only
 * after every field passes, so a rejected string leaves it unchanged. Fields the string does not
 * give keep their earlier values.
 */
#include "comm/line_mode.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace pellix {

namespace {

// Only the first letter counts, so "n", "no" and "none" all give 0. Empty or unknown text gives
// -1.
int ParityOf(const std::string& v) {
    if (v.empty()) return -1;
    switch (std::tolower(static_cast<unsigned char>(v[0]))) {
    case 'n': return 0;
    case 'o': return 1;
    case 'e': return 2;
    case 'm': return 3;
    case 's': return 4;
    default: return -1;
    }
}

bool Number(const std::string& v, long& out) {
    if (v.empty()) return false;
    char* end = nullptr;
    out = std::strtol(v.c_str(), &end, 10);
    // A value must be all digits, with one exception: "1.5" passes and yields 1. "96x" fails.
    return end && (*end == 0 || (*end == '.' && v == "1.5"));
}

bool Apply(const std::string& key, const std::string& v, LineSettings& img) {
    long n = 0;
    if (key == "baud") {
        if (!Number(v, n) || n <= 0) return false;
        img.BaudRate = static_cast<uint32_t>(n);
    } else if (key == "parity") {
        int p = ParityOf(v);
        if (p < 0) return false;
        img.Parity = static_cast<uint8_t>(p);
    } else if (key == "data") {
        if (!Number(v, n) || n < 5 || n > 8) return false;
        img.ByteSize = static_cast<uint8_t>(n);
    } else if (key == "stop") {
        // Stop bits are stored as a code rather than a count: "1" is 0, "1.5" is 1 and "2" is 2.
        if (v == "1.5") img.StopBits = 1;
        else if (v == "1") img.StopBits = 0;
        else if (v == "2") img.StopBits = 2;
        else return false;
    } else if (key == "xon" || key == "octs" || key == "odsr" || key == "dtr" || key == "rts" || key == "to" ||
               key == "idsr") {
        // Flow settings of the long form: accepted, not applied here.
    } else {
        return false;
    }
    return true;
}

}  // namespace

int ParseLineMode(const char* text, LineSettings& image) {
    if (!text) return -1;
    std::string s(text);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "COM1:9600,n,8,1" becomes "9600,n,8,1". The match works on "COM" because the text was
    // lowercased first.
    if (auto colon = s.find(':'); colon != std::string::npos && s.compare(0, 3, "com") == 0) s = s.substr(colon + 1);
    LineSettings img = image;
    // A single '=' anywhere selects the key=value form, and then every whitespace-separated item
    // must contain one.
    if (s.find('=') != std::string::npos) {
        std::istringstream in(s);
        std::string item;
        while (in >> item) {
            auto eq = item.find('=');
            if (eq == std::string::npos || !Apply(item.substr(0, eq), item.substr(eq + 1), img)) return -1;
        }
    } else {
        // Whitespace is dropped and an empty field skips that setting, so "9600,,7" sets baud and
        // data only. A fifth field is allowed but not parsed.
        std::vector<std::string> parts;
        std::string cur;
        for (char c : s) {
            if (c == ',') {
                parts.push_back(cur);
                cur.clear();
            } else if (!std::isspace(static_cast<unsigned char>(c))) {
                cur += c;
            }
        }
        parts.push_back(cur);
        static const char* const kKeys[] = {"baud", "parity", "data", "stop"};
        if (parts.empty() || parts.size() > 5) return -1;
        for (size_t i = 0; i < parts.size() && i < 4; ++i)
            if (!parts[i].empty() && !Apply(kKeys[i], parts[i], img)) return -1;
    }
    image = img;
    return 0;
}

}  // namespace pellix
