// The script recorder: turns what the user types into a script that waits
// for each line's prompt and sends what was typed on it.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace pellix {

constexpr int kRecordWaitTicks = 300;
constexpr size_t kRecordPromptLength = 5;

// The prompt a recorded line waits for: the line without trailing blanks,
// then the five characters before its last one (a prompt ends in ':', '>' or
// the like, which may not have arrived when the wait starts); a shorter text
// gives its first five.
std::string RecordedPrompt(const std::string& cursorLine);

// `text` as script text parameters that compile back to the same bytes, one
// command each: quoted runs, with "^" doubled and control characters as "^X".
// An apostrophe cannot be quoted; it goes into an unquoted run after the
// character before it (one that leads its line has no way to be written, nor
// has Ctrl-^).
std::vector<std::string> ScriptTextParameters(const std::string& text);

class TScriptRecorder {
public:
    // Afresh: the lines of an earlier recording are gone.
    void Start();
    void Stop() { Recording_ = false; }
    bool Recording() const { return Recording_; }
    // One typed key (13 = Enter). `cursorLine` reads the terminal's line at
    // the cursor; it is asked at the first key of each line only.
    void Key(char key, const std::function<std::string()>& cursorLine);
    const std::vector<std::string>& Lines() const { return Lines_; }
    // The lines to save: the recorded ones and ":End".
    std::vector<std::string> Script() const;

private:
    bool Recording_ = false;
    bool LineStarted_ = false;
    std::string Prompt_;
    std::string Typed_;
    std::vector<std::string> Lines_;
};

}  // namespace pellix
