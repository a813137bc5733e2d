/*
 * Builds a list of absolute file paths for a batch send. Two file-system models feed a directory
 * tree and a file list. Clicking a directory shows its files. Double-clicking a directory, or
 * dropping one, adds every file below it. Double-clicking or dropping a single file adds just that
 * file. AddFile keeps the outgoing list free of duplicates, and UpdateOk enables OK only while the
 * list has entries. ScanDirectory runs on the GUI thread and lets pending events run every
 * kScanSlice files, which is how a click on "Cancel scan" can stop it partway.
 */
#include "app/batch_send_dialog.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QTreeView>
#include <QUrl>

namespace pellix {

namespace {
// Let the window breathe (and the cancel button work) every so many files.
constexpr int kScanSlice = 64;
}

TBatchUploadForm::TBatchUploadForm(QWidget* parent, const QString& directory) : QDialog(parent) {
    setObjectName("BatchUploadForm");
    setWindowTitle("Send Files");
    setAcceptDrops(true);
    auto* grid = new QGridLayout(this);

    // The tree lists directories only and is rooted at "/", so the whole file system can be
    // browsed; the columns after the name are hidden below.
    Dirs_ = new QFileSystemModel(this);
    Dirs_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    Dirs_->setRootPath("/");
    DirView_ = new QTreeView(this);
    DirView_->setModel(Dirs_);
    for (int c = 1; c < Dirs_->columnCount(); ++c) DirView_->hideColumn(c);
    DirView_->setHeaderHidden(true);
    DirView_->setDragEnabled(true);

    // The file list shows plain files only; its root follows SetDirectory.
    Files_ = new QFileSystemModel(this);
    Files_->setFilter(QDir::Files);
    FileView_ = new QListView(this);
    FileView_->setModel(Files_);
    FileView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    FileView_->setDragEnabled(true);

    Out_ = new QListWidget(this);
    Out_->setObjectName("Outgoing");
    DirLabel_ = new QLabel(this);
    ScanLabel_ = new QLabel(this);

    grid->addWidget(new QLabel("Directory:", this), 0, 0);
    grid->addWidget(DirLabel_, 0, 1, 1, 2);
    grid->addWidget(DirView_, 1, 0);
    grid->addWidget(FileView_, 1, 1);
    auto* outBox = new QVBoxLayout;
    outBox->addWidget(new QLabel("Outgoing Files:", this));
    outBox->addWidget(Out_);
    grid->addLayout(outBox, 1, 2);
    auto* scanRow = new QHBoxLayout;
    scanRow->addWidget(new QLabel("Scanning directory:", this));
    scanRow->addWidget(ScanLabel_, 1);
    grid->addLayout(scanRow, 2, 0, 1, 3);

    auto* buttons = new QHBoxLayout;
    Ok_ = new QPushButton("OK", this);
    auto* cancel = new QPushButton("Cancel", this);
    auto* clear = new QPushButton("Clear", this);
    auto* explorer = new QPushButton("Explorer", this);
    CancelScan_ = new QPushButton("Cancel scan", this);
    CancelScan_->setEnabled(false);
    for (QPushButton* b : {Ok_, cancel, clear, explorer, CancelScan_}) buttons->addWidget(b);
    grid->addLayout(buttons, 3, 0, 1, 3);

    connect(Ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(clear, &QPushButton::clicked, this, &TBatchUploadForm::Clear);
    connect(explorer, &QPushButton::clicked, this, [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(Dir_)); });
    connect(CancelScan_, &QPushButton::clicked, this, &TBatchUploadForm::CancelScan);
    connect(DirView_, &QTreeView::clicked, this, [this](const QModelIndex& i) { SetDirectory(Dirs_->filePath(i)); });
    connect(DirView_, &QTreeView::doubleClicked, this, [this](const QModelIndex& i) { ScanDirectory(Dirs_->filePath(i)); });
    connect(FileView_, &QListView::doubleClicked, this, [this](const QModelIndex& i) { AddFile(Files_->filePath(i)); });
    // Double-clicking an outgoing entry deletes the item, which removes it from the list widget;
    // OK is then checked again because the list may now be empty.
    connect(Out_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        delete item;
        UpdateOk();
    });
    // The dialog starts in the given directory with an empty list, so OK stays disabled until a
    // file is added.
    SetDirectory(directory);
    UpdateOk();
    resize(720, 420);
}

void TBatchUploadForm::SetDirectory(const QString& dir) {
    Dir_ = dir;
    DirLabel_->setText(dir);
    DirView_->setCurrentIndex(Dirs_->index(dir));
    // setRootPath returns the model index of dir, and the file view uses it as its root so only
    // that directory's files appear.
    FileView_->setRootIndex(Files_->setRootPath(dir));
}

QStringList TBatchUploadForm::Outgoing() const {
    QStringList l;
    for (int i = 0; i < Out_->count(); ++i) l << Out_->item(i)->text();
    return l;
}

void TBatchUploadForm::AddFile(const QString& path) {
    // Names keep their case: on this host it tells files apart.
    const QString full = QFileInfo(path).absoluteFilePath();
    // A relative path is made absolute against the current directory before the exact,
    // case-sensitive match. The same file given relative and absolute is therefore one entry,
    // while "A.TXT" and "a.txt" stay two.
    if (!Out_->findItems(full, Qt::MatchExactly).isEmpty()) return;
    Out_->addItem(full);
    UpdateOk();
}

bool TBatchUploadForm::ScanDirectory(const QString& dir) {
    // processEvents below can re-enter through a drop or a double-click during a walk; a second
    // scan is refused with false and adds nothing.
    if (Scanning_) return false;
    Scanning_ = true;
    ScanCancel_ = false;
    CancelScan_->setEnabled(true);
    // "*" together with Hidden includes dot-files, and Subdirectories walks the whole tree;
    // directories themselves are never added.
    QDirIterator it(dir, {"*"}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int n = 0;
    while (it.hasNext() && !ScanCancel_) {
        AddFile(it.next());
        // On every 64th file the label shows the directory being walked and pending events run; a
        // click on "Cancel scan" sets ScanCancel_ there, and the loop condition then ends the
        // walk.
        if (++n % kScanSlice == 0) {
            ScanLabel_->setText(it.fileInfo().absolutePath());
            QCoreApplication::processEvents();
        }
    }
    ScanLabel_->clear();
    CancelScan_->setEnabled(false);
    Scanning_ = false;
    // Files added before a cancel stay in the list; the result is false only when the walk was
    // cancelled.
    return !ScanCancel_;
}

void TBatchUploadForm::Clear() {
    Out_->clear();
    UpdateOk();
}

void TBatchUploadForm::UpdateOk() { Ok_->setEnabled(Out_->count() > 0); }

void TBatchUploadForm::dragEnterEvent(QDragEnterEvent* e) {
    // Only drags that carry URLs are accepted; dropEvent then keeps the local files among them.
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void TBatchUploadForm::dropEvent(QDropEvent* e) {
    for (const QUrl& u : e->mimeData()->urls()) {
        if (!u.isLocalFile()) continue;
        const QString path = u.toLocalFile();
        // A dropped directory is scanned whole, and a regular file is added alone; anything else
        // is ignored. A directory dropped while a scan is running is silently refused by
        // ScanDirectory.
        if (QFileInfo(path).isDir()) ScanDirectory(path);
        else if (QFileInfo(path).isFile()) AddFile(path);
    }
    e->acceptProposedAction();
}

}  // namespace pellix
