// man_page: builds a manual page from a program's --help text and a roff
// template kept beside the program's sources, so the page lists exactly the
// commands and options the program itself prints.
//
//   man_page TEMPLATE OUTPUT VERSION DATE PROGRAM [ARG...]
//
// PROGRAM ARG... is run and its standard output read as the help text:
//   "Usage: NAME ..." and indented lines after it   -> @SYNOPSIS@
//   a paragraph at column 0                           -> @DESCRIPTION@
//   "Title:" and the indented items under it          -> @OPTIONS@ (one .SS each)
// An item is a line indented by two spaces: its term, then (after a gap of
// two or more spaces, or on deeper-indented lines) what it does. Deeper lines
// that start with '[' before any description continue the term.
// @VERSION@ and @DATE@ are replaced as given.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    return out;
}

// A text line must not start with a control character of roff.
std::string TextLine(const std::string& text) { return "\\&" + text + "\n"; }

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsUpper(c) || IsLower(c) || IsDigit(c); }

// Commands, option names and keywords bold; metavariables (FILE, PORT) italic.
std::string FormatTerm(const std::string& term) {
    std::string out;
    size_t i = 0;
    auto run = [&](auto pred) {
        size_t j = i;
        while (j < term.size() && pred(term[j])) ++j;
        return j;
    };
    while (i < term.size()) {
        const char c = term[i];
        const bool tokenStart = i == 0 || std::strchr(" [|,", term[i - 1]) != nullptr;
        const bool wordStart = i == 0 || !IsAlnum(term[i - 1]);
        if (tokenStart && c == '-' && i + 1 < term.size() && (IsAlnum(term[i + 1]) || term[i + 1] == '-')) {
            const size_t j = run([](char x) { return IsAlnum(x) || x == '-'; });
            out += "\\fB" + Escape(term.substr(i, j - i)) + "\\fR";
            i = j;
        } else if (tokenStart && IsLower(c)) {
            const size_t j = run([](char x) { return IsLower(x) || IsDigit(x) || x == '-'; });
            out += "\\fB" + Escape(term.substr(i, j - i)) + "\\fR";
            i = j;
        } else if (wordStart && IsUpper(c)) {
            const size_t j = run([](char x) { return IsUpper(x) || IsDigit(x) || x == '_'; });
            const bool metavariable = j == term.size() || !IsLower(term[j]);
            const std::string word = Escape(term.substr(i, j - i));
            out += metavariable ? "\\fI" + word + "\\fR" : word;
            i = j;
        } else {
            out += Escape(std::string(1, c));
            ++i;
        }
    }
    return out;
}

size_t Indent(const std::string& line) {
    const size_t n = line.find_first_not_of(' ');
    return n == std::string::npos ? line.size() : n;
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

struct Item {
    std::string Raw, Term, Text;
};

bool StartsTerm(const std::string& text) { return text[0] == '-' || text[0] == '['; }

std::string CollapseBlanks(const std::string& text) {
    std::string out;
    for (char c : text)  // the gaps that aligned the columns
        if (c != ' ' || out.empty() || out.back() != ' ') out += c;
    return Trim(out);
}

struct Pages {
    std::string Synopsis, Description, Options;
};

Pages Convert(const std::string& help) {
    std::vector<std::string> lines;
    std::istringstream in(help);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    Pages out;
    size_t i = 0;
    while (i < lines.size()) {
        if (Trim(lines[i]).empty()) {
            ++i;
            continue;
        }
        // One block: up to the next blank line.
        size_t end = i;
        while (end < lines.size() && !Trim(lines[end]).empty()) ++end;
        const std::string& head = lines[i];
        if (head.rfind("Usage: ", 0) == 0) {
            out.Synopsis += ".SH SYNOPSIS\n";
            for (size_t k = i; k < end; ++k) {
                const std::string entry = k == i ? Trim(head.substr(7)) : Trim(lines[k]);
                if (k > i) out.Synopsis += ".br\n";
                out.Synopsis += TextLine(FormatTerm(entry));
            }
        } else if (Indent(head) == 0 && head.back() == ':') {
            out.Options += ".SS " + Escape(head.substr(0, head.size() - 1)) + "\n";
            std::vector<Item> items;
            for (size_t k = i + 1; k < end; ++k) {
                const std::string& l = lines[k];
                if (Indent(l) <= 2 || items.empty()) {
                    std::string t = Trim(l), text;
                    // A wide gap before a description (not before more of the term) ends the term.
                    for (size_t gap = t.find("  "); gap != std::string::npos; gap = t.find("  ", gap + 1)) {
                        const std::string rest = Trim(t.substr(gap));
                        if (StartsTerm(rest)) continue;
                        text = rest;
                        t = t.substr(0, gap);
                        break;
                    }
                    items.push_back({l, CollapseBlanks(t), text});
                    continue;
                }
                Item& it = items.back();
                const std::string t = Trim(l);
                const size_t column = Indent(l);
                if (it.Text.empty() && t[0] == '[') {
                    it.Term += " " + t;
                } else {
                    // A term as wide as its column leaves one blank before the description.
                    if (it.Text.empty() && it.Raw.size() > column && it.Raw[column - 1] == ' ' &&
                        it.Raw[column] != ' ' && !StartsTerm(it.Raw.substr(column))) {
                        it.Term = CollapseBlanks(it.Raw.substr(0, column));
                        it.Text = Trim(it.Raw.substr(column));
                    }
                    // "Kermit: ..." and the like begin a line of their own.
                    const size_t space = t.find(' ');
                    const bool label = space != std::string::npos && space > 0 && t[space - 1] == ':';
                    it.Text += it.Text.empty() ? t : (label ? "\n" : " ") + t;
                }
            }
            for (const Item& it : items) {
                out.Options += ".TP\n" + TextLine(FormatTerm(it.Term));
                std::istringstream text(it.Text);
                bool first = true;
                for (std::string part; std::getline(text, part); first = false)
                    out.Options += (first ? "" : ".br\n") + TextLine(Escape(part));
            }
        } else {
            std::string text;
            for (size_t k = i; k < end; ++k) text += (text.empty() ? "" : " ") + Trim(lines[k]);
            out.Description += ".PP\n" + TextLine(Escape(text));
        }
        i = end;
    }
    return out;
}

std::string Quote(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void Replace(std::string& text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fputs("usage: man_page TEMPLATE OUTPUT VERSION DATE PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    std::ifstream tin(argv[1]);
    if (!tin) {
        std::fprintf(stderr, "man_page: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string page((std::istreambuf_iterator<char>(tin)), std::istreambuf_iterator<char>());

    std::string command;
    for (int k = 5; k < argc; ++k) command += (command.empty() ? "" : " ") + Quote(argv[k]);
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) {
        std::perror("man_page: popen");
        return 1;
    }
    std::string help;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) help.append(buf, n);
    if (pclose(p) != 0 || help.rfind("Usage: ", 0) != 0) {
        std::fprintf(stderr, "man_page: %s gave no help text\n", command.c_str());
        return 1;
    }
    const Pages pages = Convert(help);
    Replace(page, "@VERSION@", argv[3]);
    Replace(page, "@DATE@", argv[4]);
    Replace(page, "@SYNOPSIS@\n", pages.Synopsis);
    Replace(page, "@DESCRIPTION@\n", pages.Description);
    Replace(page, "@OPTIONS@\n", pages.Options);
    std::ofstream out(argv[2]);
    out << page;
    return out.good() ? 0 : 1;
}
