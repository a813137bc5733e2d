// The batch window "Send Files": pick files (or whole directory trees) into
// the outgoing list of a batch send.
#pragma once
#include <QDialog>
#include <QStringList>

class QFileSystemModel;
class QLabel;
class QListView;
class QListWidget;
class QPushButton;
class QTreeView;

namespace pellix {

class TBatchUploadForm : public QDialog {
    Q_OBJECT
public:
    TBatchUploadForm(QWidget* parent, const QString& directory);

    QStringList Outgoing() const;
    QString Directory() const { return Dir_; }
    void SetDirectory(const QString& dir);
    // Full path, never twice.
    void AddFile(const QString& path);
    // Every file below `dir`; false when cancelled.
    bool ScanDirectory(const QString& dir);
    void CancelScan() { ScanCancel_ = true; }
    void Clear();
    bool Scanning() const { return Scanning_; }
    QListWidget& OutgoingList() { return *Out_; }
    QPushButton& OkButton() { return *Ok_; }

protected:
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    void UpdateOk();

    QString Dir_;
    QFileSystemModel* Dirs_;
    QFileSystemModel* Files_;
    QTreeView* DirView_;
    QListView* FileView_;
    QListWidget* Out_;
    QLabel* DirLabel_;
    QLabel* ScanLabel_;
    QPushButton* Ok_;
    QPushButton* CancelScan_;
    bool Scanning_ = false;
    bool ScanCancel_ = false;
};

}  // namespace pellix
