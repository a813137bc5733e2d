#include "script/script_recorder.h"

namespace pellix {

namespace {

constexpr char kEnter = 13;
constexpr char kQuote = '\'';
constexpr char kEscape = '^';
constexpr char kControlOffset = 64;

// One character inside a text parameter; an unquoted one also writes its
// blank as an escape, as a blank would end it.
std::string Escaped(char c, bool bare) {
    const auto u = static_cast<unsigned char>(c);
    if (c == kEscape) return "^^";
    if (u < 32) return std::string(1, kEscape) + static_cast<char>(u + kControlOffset);
    if (bare && c == ' ') return "^`";
    return std::string(1, c);
}

// What an unquoted parameter can hold (escaped where needed).
bool Bare(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 127 && c != ',';
}

}  // namespace

std::string RecordedPrompt(const std::string& cursorLine) {
    std::string t = cursorLine;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
    if (t.size() > kRecordPromptLength) return t.substr(t.size() - kRecordPromptLength - 1, kRecordPromptLength);
    return t.substr(0, kRecordPromptLength);
}

std::vector<std::string> ScriptTextParameters(const std::string& text) {
    std::vector<std::string> out;
    std::string quoted;   // raw characters of the current quoted run
    auto flush = [&] {
        if (quoted.empty()) return;
        std::string q;
        for (char c : quoted) q += Escaped(c, false);
        out.push_back("'" + q + "'");
        quoted.clear();
    };
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != kQuote) {
            quoted += text[i++];
            continue;
        }
        // An unquoted parameter may hold apostrophes, but not start with one:
        // the character before it goes along.
        if (quoted.empty() || !Bare(quoted.back()) || quoted.back() == kQuote) {
            ++i;   // nothing can carry it
            continue;
        }
        const char lead = quoted.back();
        quoted.pop_back();
        flush();
        std::string bare = Escaped(lead, true);
        while (i < text.size() && Bare(text[i])) bare += Escaped(text[i++], true);
        out.push_back(bare);
    }
    flush();
    if (out.empty()) out.push_back("''");
    return out;
}

void TScriptRecorder::Start() {
    Recording_ = true;
    LineStarted_ = false;
    Prompt_.clear();
    Typed_.clear();
    Lines_.clear();
}

void TScriptRecorder::Key(char key, const std::function<std::string()>& cursorLine) {
    if (!Recording_) return;
    if (!LineStarted_) {
        Prompt_ = RecordedPrompt(cursorLine ? cursorLine() : std::string());
        LineStarted_ = true;
    }
    if (key != kEnter) {
        Typed_ += key;
        return;
    }
    // A wait for the tail after an apostrophe still finds the prompt.
    const size_t quote = Prompt_.find_last_of(kQuote);
    const std::string prompt = quote == std::string::npos ? Prompt_ : Prompt_.substr(quote + 1);
    // An empty wait does not compile: a line typed at a blank screen line is just sent.
    if (!prompt.empty()) {
        Lines_.push_back("Wait " + ScriptTextParameters(prompt).front() + " " + std::to_string(kRecordWaitTicks));
        Lines_.push_back("If Timeout End");
    }
    for (const std::string& p : ScriptTextParameters(Typed_ + "\r")) Lines_.push_back("Send " + p);
    Typed_.clear();
    LineStarted_ = false;
}

std::vector<std::string> TScriptRecorder::Script() const {
    std::vector<std::string> s = Lines_;
    s.push_back(":End");
    return s;
}

}  // namespace pellix
