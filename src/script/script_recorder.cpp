#include "script/script_recorder.h"

#include "script/script_language.h"

namespace pellix {

namespace {

constexpr char kEnter = 13;
constexpr char kQuote = '\'';
constexpr char kEscape = '^';
constexpr char kControlOffset = 64;
// Ctrl-^ would be written "^^", which reads back as "^": it has no escape.
constexpr char kNoEscape = 0x1E;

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
    struct Run {
        bool Bare = false;
        std::string Raw;
        size_t Escaped = 0;
    };
    std::vector<Run> runs(1);
    auto room = [](const Run& r, char c) { return r.Escaped + Escaped(c, r.Bare).size() <= kMaxScriptToken; };
    auto add = [](Run& r, char c) {
        r.Raw += c;
        r.Escaped += Escaped(c, r.Bare).size();
    };
    for (char c : text) {
        if (c == kNoEscape) continue;
        Run* r = &runs.back();
        if (c != kQuote) {
            if (r->Bare && !Bare(c)) r = &runs.emplace_back();
            if (!room(*r, c)) {
                const bool bare = r->Bare;
                r = &runs.emplace_back();
                r->Bare = bare;
            }
            add(*r, c);
            continue;
        }
        // An unquoted run may hold apostrophes but not start with one: the
        // character before it goes along.
        if (!r->Bare || !room(*r, c)) {
            if (r->Raw.empty() || r->Raw.back() == kQuote || !Bare(r->Raw.back())) continue;  // nothing can carry it
            const char lead = r->Raw.back();
            r->Raw.pop_back();
            r->Escaped -= Escaped(lead, r->Bare).size();
            r = &runs.emplace_back();
            r->Bare = true;
            add(*r, lead);
        }
        add(*r, c);
    }
    std::vector<std::string> out;
    for (const Run& r : runs) {
        if (r.Raw.empty()) continue;
        std::string e;
        for (char c : r.Raw) e += Escaped(c, r.Bare);
        out.push_back(r.Bare ? e : "'" + e + "'");
    }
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
    // A wait for the tail after what cannot be written still finds the prompt.
    const size_t quote = Prompt_.find_last_of(std::string{kQuote, kNoEscape});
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
