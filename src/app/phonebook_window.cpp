// The "Sessions" window.
#include "app/phonebook_window.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSlider>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/connection_control.h"
#include "app/import_dialog.h"
#include "app/main_form.h"
#include "app/main_settings.h"
#include "app/session_properties_dialog.h"
#include "comm/exceptions.h"
#include "platform/profile.h"

namespace pellix {

// A function-local static, so the name outlives each window and is still there at the next
// opening, where Refill reselects it.
std::string& LastSelectedEntry() {
    static std::string name;
    return name;
}

// The default hooks open message boxes on this window; RunPhoneBook replaces both with the main
// form's before the window is shown.
TPhone::TPhone(TConnectionControl& conn, bool showHints, QWidget* parent) : QDialog(parent), Conn_(conn) {
    setWindowTitle("Sessions");
    setObjectName("Sessions");
    ShowMessage = [this](const QString& m) { QMessageBox::information(this, windowTitle(), m); };
    Confirm = [this](const QString& q) {
        return QMessageBox::question(this, windowTitle(), q, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    };

    auto* layout = new QVBoxLayout(this);
    auto* bar = new QToolBar(this);
    // Each tool button gets its caption and the member it runs on click; a tooltip is set only
    // when hints are on.
    auto button = [&](const char* name, const char* text, const char* hint, void (TPhone::*action)()) {
        auto* b = new QToolButton(bar);
        b->setObjectName(name);
        b->setText(text);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        if (showHints) b->setToolTip(hint);
        connect(b, &QToolButton::clicked, this, action);
        bar->addWidget(b);
        return b;
    };
    NewButton = button("New", "&New", "Create a new entry in your phone book.", &TPhone::New);
    DeleteButton = button("Delete", "De&lete", "Delete the currently selected phone book entry", &TPhone::Delete);
    DialButton = button("Dial", "&Dial", "Dial the currently selected entry. Pressing space bar does the same.",
                        &TPhone::Dial);
    PropertiesButton = button("Properties", "&Properties", "Show the properties page for the selected entry.",
                              &TPhone::Properties);
    ImportButton = button("Import", "&Import", "Import sessions from other programs.", &TPhone::Import);
    HelpButton = button("Help", "&Help", "Display help", &TPhone::Refill);
    HelpButton->setEnabled(false);
    layout->addWidget(bar);

    List = new QTreeWidget(this);
    List->setObjectName("List");
    List->setHeaderLabels({"Name", "Phone", "Last Connect"});
    List->setRootIsDecorated(false);
    List->setContextMenuPolicy(Qt::CustomContextMenu);
    List->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    List->setMinimumSize(460, 240);
    // Lets eventFilter take the space bar from the list and dial instead.
    List->installEventFilter(this);
    layout->addWidget(List);
    connect(List, &QTreeWidget::itemDoubleClicked, this, [this] { Dial(); });
    // A new selection records the name for the next opening and loads the entry as the
    // connection's current one. If the book cannot supply it, the exception is dropped and the
    // previous current entry stays. The null check covers clear(), which leaves no current item.
    connect(List, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (!item) return;
        const std::string name = item->text(0).toStdString();
        LastSelectedEntry() = name;
        try {
            Conn_.CurrentEntry() = Conn_.PDB().Get(name);
        } catch (const std::exception&) {
        }
    });
    auto* popup = new QMenu(this);
    popup->addAction("New", this, &TPhone::New);
    popup->addAction("Delete", this, &TPhone::Delete);
    popup->addAction("Properties", this, &TPhone::Properties);
    connect(List, &QWidget::customContextMenuRequested, this,
            [this, popup](const QPoint& p) { popup->popup(List->viewport()->mapToGlobal(p)); });

    // Builds one row of caption, slider and value label. The start value is clamped into the
    // range, so a stored 0 shows as 1. The value connections below are made after setValue, so
    // opening the window writes nothing back.
    auto slider = [&](const char* name, const char* caption, int lo, int hi, int value, QLabel*& label) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(caption, this));
        auto* s = new QSlider(Qt::Horizontal, this);
        s->setObjectName(name);
        s->setRange(lo, hi);
        s->setValue(std::clamp(value, lo, hi));
        row->addWidget(s, 1);
        label = new QLabel(QString::number(s->value()), this);
        label->setMinimumWidth(24);
        row->addWidget(label);
        layout->addLayout(row);
        return s;
    };
    // The ranges 1..50 and 1..60 match kMaxDialRetries and kMaxDialWait, which bound the same
    // settings when they are read.
    Retries = slider("Retries", "Redial Retries", 1, 50, Conn_.Dialer().MaxDialTries(), RetriesLabel_);
    Wait = slider("Wait", "Retry Wait", 1, 60, Conn_.Dialer().RetrySecs(), WaitLabel_);
    layout->addWidget(new QLabel("Seconds", this), 0, Qt::AlignRight);
    // A move takes effect at once on both the dialer and the telephony device, and is written
    // straight to the settings file under "Retries". The uint16_t cast holds any value in 1..50.
    connect(Retries, &QSlider::valueChanged, this, [this](int v) {
        RetriesLabel_->setNum(v);
        Conn_.Dialer().SetMaxDialTries(v);
        Conn_.Tapi().SetMaxAttempts(static_cast<uint16_t>(v));
        TProfile(kSettingsFile, kSettingsSection).WriteInteger("Retries", v);
    });
    // The same as for retries, stored under "WaitTime".
    connect(Wait, &QSlider::valueChanged, this, [this](int v) {
        WaitLabel_->setNum(v);
        Conn_.Dialer().SetRetrySecs(v);
        Conn_.Tapi().SetRetryWait(static_cast<uint16_t>(v));
        TProfile(kSettingsFile, kSettingsSection).WriteInteger("WaitTime", v);
    });

    // Fills the list and selects the last chosen entry, which makes it the connection's current
    // entry.
    Refill();
}

// Rebuilds the list from the book and reselects the last entry. If the listing fails, its message
// is shown and the list stays empty.
void TPhone::Refill() {
    List->clear();
    try {
        // Read in one go and added at once: a large book opens without a file
        // lookup per field or a relayout per item.
        QList<QTreeWidgetItem*> items;
        for (const TPhoneBook::TListed& e : Conn_.PDB().Listing()) {
            auto* item = new QTreeWidgetItem({QString::fromStdString(e.Name), QString::fromStdString(e.Phone),
                                              QString::fromStdString(e.Last)});
            item->setIcon(0, PhoneIcon(e.Image));
            items.push_back(item);
        }
        List->addTopLevelItems(items);
    } catch (const std::exception& e) {
        ShowMessage(e.what());
    }
    // Setting the current item fires currentItemChanged, which updates LastSelectedEntry and the
    // current entry.
    Select(LastSelectedEntry());
}

void TPhone::ReportOverLimit() {
    const int count = Conn_.PDB().Count();
    // Says nothing while the count is at or under the limit.
    if (count <= kIniMaxRecords) return;
    ShowMessage(QString("The phone book holds %1 entries, more than the %2 it can take: all are listed, "
                        "but no new entry can be added until some are deleted")
                    .arg(count)
                    .arg(kIniMaxRecords));
}

void TPhone::Select(const std::string& name) {
    // MatchFixedString compares the whole text without regard to case. An absent name, as after a
    // delete, falls back to the first row; an empty list selects nothing.
    const auto found = List->findItems(QString::fromStdString(name), Qt::MatchFixedString);
    if (!found.isEmpty()) List->setCurrentItem(found.front());
    else if (List->topLevelItemCount()) List->setCurrentItem(List->topLevelItem(0));
}

bool TPhone::Selected() const { return List->currentItem() != nullptr; }

bool TPhone::Edit(TPhoneEntry& entry, bool withProtocol) {
    // The editor is told whether the modem's COM port exists and is open. When its device list
    // comes out empty, a message is shown, but the editor still runs.
    TPhoneNum editor(entry, Conn_.DeviceList(), Conn_.Modem().ComPort() && Conn_.Modem().ComPort()->Open(), this);
    if (editor.Device->count() == 0) ShowMessage("You have changed your modem settings. Please reboot Windows");
    // On cancel the entry is left untouched.
    if (editor.exec() != QDialog::Accepted) return false;
    entry = editor.Result(withProtocol);
    return true;
}

void TPhone::New() {
    const std::vector<std::string> devices = Conn_.DeviceList();
    // A new entry starts on the first listed device, or on none when the list is empty. It becomes
    // current before editing, so a cancel still leaves it current.
    TPhoneEntry e = NewPhoneEntry(devices.empty() ? std::string() : devices.front());
    Conn_.CurrentEntry() = e;
    // A cancelled or unnamed entry is not stored.
    if (!Edit(e, false) || e.Name.empty()) return;
    Save("", e);
}

void TPhone::Delete() {
    if (!Selected()) {
        ShowMessage("No record selected to delete");
        return;
    }
    if (!Confirm("Are you sure you want to delete this item?")) return;
    const std::string name = List->currentItem()->text(0).toStdString();
    try {
        // Exists is checked first, so a name already gone from the book is not deleted. The list
        // is refilled even after a failure.
        if (Conn_.PDB().Exists(name)) Conn_.PDB().Delete(name);
    } catch (const std::exception& ex) {
        ShowMessage(ex.what());
    }
    Refill();
}

void TPhone::Properties() {
    if (!Selected()) {
        ShowMessage("No Item selected to modify");
        return;
    }
    // The entry is read back from the book by its listed name. `old` keeps that name so that Save
    // updates the right record after a rename.
    const std::string old = List->currentItem()->text(0).toStdString();
    TPhoneEntry e;
    try {
        e = Conn_.PDB().Get(old);
    } catch (const std::exception& ex) {
        ShowMessage(ex.what());
        return;
    }
    if (!Edit(e, true) || e.Name.empty()) return;
    Save(old, e);
}

// Adds (`old` empty) or updates an entry. A name taken by another entry is
// refused, also when renaming: that would silently replace the other one.
void TPhone::Save(const std::string& old, const TPhoneEntry& e) {
    try {
        // The comparison ignores case, so renaming "Home" to "HOME" counts as the same name and
        // updates the record. Any other name already in the book is refused before the book is
        // touched, whether it comes from a new entry or a rename.
        const bool sameName = !old.empty() &&
            QString::fromStdString(e.Name).compare(QString::fromStdString(old), Qt::CaseInsensitive) == 0;
        if (!sameName && Conn_.PDB().Exists(e.Name)) {
            ShowMessage("Phone Record Allready Exists");
            return;
        }
        if (old.empty()) Conn_.PDB().Add(e);
        else Conn_.PDB().Update(old, e);
    } catch (const std::exception& ex) {
        ShowMessage(ex.what());
        return;
    }
    // Only a stored entry becomes current and the one to reselect; Refill then lists and selects
    // it.
    Conn_.CurrentEntry() = e;
    LastSelectedEntry() = e.Name;
    Refill();
}

void TPhone::Dial() {
    if (!Selected()) {
        ShowMessage("No Entry selected to dial");
        return;
    }
    TPhoneEntry e;
    try {
        // The entry is read fresh from the book rather than from the current entry.
        e = Conn_.PDB().Get(List->currentItem()->text(0).toStdString());
    } catch (const std::exception& ex) {
        ShowMessage(ex.what());
        return;
    }
    // An entry with no device is not dialled, and the window stays open.
    if (e.Device.empty()) {
        ShowMessage("You need to specify a modem device in the properties page");
        return;
    }
    Conn_.CurrentEntry() = e;
    // Closing with kConnectResult (10) is what tells RunPhoneBook to connect.
    done(kConnectResult);
}

void TPhone::Import() {
    TImportForm dlg(Conn_.PDB(), this);
    // The list is refilled only after an accepted import.
    if (dlg.exec() == QDialog::Accepted) Refill();
}

bool TPhone::eventFilter(QObject* o, QEvent* e) {
    // The list would take the space bar for selecting.
    if (o == List && e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Space) {
        Dial();
        return true;
    }
    return QDialog::eventFilter(o, e);
}

void RunPhoneBook(TMainform& form) {
    TConnectionControl& conn = form.Connection();
    TPhone dlg(conn, form.Settings().ShowHint, &form);
    // The form's hooks replace the window's defaults before anything is said.
    dlg.ShowMessage = form.ShowMessage;
    dlg.Confirm = form.Confirm;
    dlg.ReportOverLimit();
    // Any other close, or a current entry without a name, connects nothing.
    if (dlg.exec() != TPhone::kConnectResult || conn.CurrentEntry().Name.empty()) return;
    conn.ConnectEntry(conn.CurrentEntry());
}

}  // namespace pellix
