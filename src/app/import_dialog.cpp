// The import dialog.
#include "app/import_dialog.h"

#include <dirent.h>
#include <unistd.h>

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/main_settings.h"
#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "comm/serial_layer.h"
#include "platform/private_profile.h"
#include "tapi/tapi_device.h"

namespace pellix {

namespace {

constexpr int kMaxMappedCom = 9;   // "Port" holds one digit

// Returns an empty string when HOME is unset, so the default paths become root-relative, such as
// "/.putty/sessions".
std::string Home() {
    const char* h = std::getenv("HOME");
    return h ? h : "";
}

// Returns full paths of the entries whose names start with prefix, sorted. A directory that cannot
// be opened gives an empty list.
std::vector<std::string> MinicomFiles(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind(prefix, 0) == 0) out.push_back(dir + "/" + n);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Checked in order: a TCP entry (Contype "1") shows host:port, then a serial path, then a phone
// number. Otherwise only Wip is shown.
QString Describe(const TImportedSession& s) {
    if (s.Entry.Contype == "1") return QString::fromStdString("TCP/IP " + s.Entry.Wip + ":" + s.Entry.WPort);
    if (!s.SerialPath.empty()) return QString::fromStdString("Serial " + s.SerialPath);
    if (!s.Entry.Phone.empty()) return QString::fromStdString("Modem " + s.Entry.Phone);
    return QString::fromStdString(s.Entry.Wip);
}

}  // namespace

// First reuses any number from 1..9 whose device path already equals path. Otherwise it takes the
// first number that has no "Ports" key and whose device path does not exist, writes the mapping to
// the settings file and returns it. For example, if Com1 is unmapped but its device exists and
// Com2 is unmapped and absent, the result is 2.
int ComForDevice(const std::string& path) {
    for (int n = 1; n <= kMaxMappedCom; ++n)
        if (ComDevicePath(n) == path) return n;
    for (int n = 1; n <= kMaxMappedCom; ++n) {
        const std::string key = "Com" + std::to_string(n);
        if (!GetPrivateProfileString("Ports", key, "", kSettingsFile).empty()) continue;
        if (::access(ComDevicePath(n).c_str(), F_OK) == 0) continue;   // a real default port
        WritePrivateProfileString("Ports", key, path, kSettingsFile);
        return n;
    }
    return 0;
}

std::vector<std::string> DefaultImportPaths(TImportSource source) {
    switch (source) {
    case TImportSource::Putty: return {Home() + "/.putty/sessions"};
    case TImportSource::Syncterm: return {Home() + "/.syncterm/syncterm.lst"};
    // The user's ~/.minirc.* files come first, each group sorted, then the system-wide
    // /etc/minicom/minirc.* files.
    case TImportSource::Minicom: {
        std::vector<std::string> files = MinicomFiles(Home(), ".minirc.");
        for (const auto& f : MinicomFiles("/etc/minicom", "minirc.")) files.push_back(f);
        return files;
    }
    }
    return {};
}

TImportForm::TImportForm(TPhoneBook& pdb, QWidget* parent) : QDialog(parent), PDB_(pdb) {
    setWindowTitle("Import sessions");
    setObjectName("ImportSessions");
    auto* layout = new QVBoxLayout(this);
    auto* sources = new QHBoxLayout;
    // PuTTY picks a folder, minicom picks several files, and SyncTERM picks one file. Each chooser
    // opens at the first default path, or at home when there is none. Cancelling leaves the
    // current list untouched.
    auto source = [&](const char* text, TImportSource which, bool folder, bool many) {
        auto* b = new QPushButton(text, this);
        sources->addWidget(b);
        connect(b, &QPushButton::clicked, this, [this, which, folder, many] {
            std::vector<std::string> paths = DefaultImportPaths(which);
            const QString start = QString::fromStdString(paths.empty() ? Home() : paths.front());
            if (folder) {
                const QString d = QFileDialog::getExistingDirectory(this, "PuTTY sessions", start);
                if (d.isEmpty()) return;
                paths = {d.toStdString()};
            } else if (many) {
                const QStringList fs = QFileDialog::getOpenFileNames(this, "minicom configuration", start);
                if (fs.isEmpty()) return;
                paths.clear();
                for (const QString& f : fs) paths.push_back(f.toStdString());
            } else {
                const QString f = QFileDialog::getOpenFileName(this, "SyncTERM list", start, "syncterm.lst (*.lst);;All Files (*)");
                if (f.isEmpty()) return;
                paths = {f.toStdString()};
            }
            Load(which, paths);
        });
    };
    source("PuTTY sessions...", TImportSource::Putty, true, false);
    source("SyncTERM list...", TImportSource::Syncterm, false, false);
    source("minicom configurations...", TImportSource::Minicom, false, true);
    layout->addLayout(sources);

    List = new QTreeWidget(this);
    List->setHeaderLabels({"Name", "Connection", "Note"});
    List->setRootIsDecorated(false);
    List->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    List->setMinimumSize(520, 240);
    layout->addWidget(List);
    Summary_ = new QLabel(this);
    Summary_->setObjectName("Summary");
    layout->addWidget(Summary_);

    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton("Import", QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        Apply();
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void TImportForm::Load(TImportSource source, const std::vector<std::string>& paths) {
    // Imported sessions are built on a fresh entry from NewPhoneEntry(""). PuTTY and SyncTERM read
    // only the first path, and no path at all gives an empty list.
    TPhoneEntry base = NewPhoneEntry("");
    switch (source) {
    case TImportSource::Putty:
        Sessions_ = paths.empty() ? std::vector<TImportedSession>{} : ImportPuttySessions(paths.front(), base);
        break;
    case TImportSource::Syncterm:
        Sessions_ = paths.empty() ? std::vector<TImportedSession>{} : ImportSynctermList(paths.front(), base);
        break;
    case TImportSource::Minicom: Sessions_ = ImportMinicomConfigs(paths, base); break;
    }
    // Names already in the phone book are marked before the room count, so duplicates use none of
    // the free records.
    MarkDuplicates(Sessions_, [this](const std::string& name) { return PDB_.Exists(name); });
    // What the record limit leaves no room for is said now, not after the promise.
    int room = kIniMaxRecords - PDB_.Count();
    for (TImportedSession& s : Sessions_)
        if (s.Skip.empty() && room-- <= 0) s.Skip = "the phone book is full (999 entries)";
    Show();
}

// Usable sessions are checked and counted. Skipped ones are disabled so they cannot be chosen. The
// summary reports usable sessions out of all sessions.
void TImportForm::Show() {
    List->clear();
    int usable = 0;
    for (const TImportedSession& s : Sessions_) {
        auto* item = new QTreeWidgetItem(List, {QString::fromStdString(s.Entry.Name), Describe(s),
                                                QString::fromStdString(s.Skip)});
        if (s.Skip.empty()) {
            item->setCheckState(0, Qt::Checked);
            ++usable;
        } else {
            item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
        }
    }
    Summary_->setText(QString("%1 of %2 sessions will be imported").arg(usable).arg(Sessions_.size()));
}

int TImportForm::Apply() {
    int added = 0;
    // Walks the items and sessions by the same index, relying on Show having made one item per
    // session in order.
    for (int i = 0; i < List->topLevelItemCount() && i < static_cast<int>(Sessions_.size()); ++i) {
        TImportedSession& s = Sessions_[static_cast<size_t>(i)];
        QTreeWidgetItem* item = List->topLevelItem(i);
        if (!s.Skip.empty() || item->checkState(0) != Qt::Checked) continue;
        TPhoneEntry e = s.Entry;
        // The serial device gets a COM number through ComForDevice, which may write a new mapping.
        // With none free, the reason goes into the Note column.
        if (!s.SerialPath.empty()) {
            const int com = ComForDevice(s.SerialPath);
            if (com == 0) {
                s.Skip = "no free COM port for " + s.SerialPath;
                item->setText(2, QString::fromStdString(s.Skip));
                continue;
            }
            e.Device = kDirectToCom + std::to_string(com);
            e.Port = std::to_string(com);
        } else if (e.Contype == "1" && e.Device.empty()) {
            e.Device = std::string(kDirectToCom) + "1";   // a TCP entry still needs one to be dialled
        }
        try {
            // Also catches two imported sessions with the same name: the later one is passed over
            // silently and not counted.
            if (PDB_.Exists(e.Name)) continue;
            PDB_.Add(e);
            ++added;
        } catch (const std::exception& ex) {
            s.Skip = ex.what();
            item->setText(2, QString::fromStdString(s.Skip));
            // Only the record limit stops the rest; one entry the store refuses does not.
            const auto* px = dynamic_cast<const EPxException*>(&ex);
            if (px && px->ErrorCode() == ecDatabaseFull) break;
        }
    }
    return added;
}

}  // namespace pellix
