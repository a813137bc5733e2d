// "Import sessions": reads another program's session list, shows what will
// be imported (and what is skipped, and why), and adds the chosen entries.
#pragma once
#include <QDialog>
#include <string>
#include <vector>

#include "phonebook/import_sessions.h"

class QTreeWidget;
class QLabel;

namespace pellix {

enum class TImportSource { Putty, Syncterm, Minicom };

class TImportForm : public QDialog {
    Q_OBJECT
public:
    TImportForm(TPhoneBook& pdb, QWidget* parent = nullptr);

    // Reads a source: PuTTY's sessions folder, a syncterm.lst, or minicom files.
    void Load(TImportSource source, const std::vector<std::string>& paths);
    // Adds the checked sessions; the number added.
    int Apply();
    const std::vector<TImportedSession>& Sessions() const { return Sessions_; }

    QTreeWidget* List = nullptr;

private:
    void Show();
    TPhoneBook& PDB_;
    std::vector<TImportedSession> Sessions_;
    QLabel* Summary_ = nullptr;
};

// The COM number whose "Ports" mapping is `path`; a free number is mapped to
// it when there is none (0 when all are taken).
int ComForDevice(const std::string& path);
// Where the three programs keep their lists for this user.
std::vector<std::string> DefaultImportPaths(TImportSource source);

}  // namespace pellix
