/*
 * Shows one item of a data source at a time, as a picture, as text or as an icon, with facts below
 * it. reloadData() and setCurrentPreviewItemIndex() ask the source for the count and settle the
 * index; refreshCurrentPreviewItem() then fetches the path, and showItem() reads the file and
 * picks the page. The arrow keys take the same route. With no items the index is -1 and the panel
 * is blank.
 */
#include "platform/qt/preview_panel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace ns {

namespace {

// A QPointer turns null when the panel is deleted, so sharedPreviewPanel() then makes a new one
// instead of returning a dangling pointer.
QPointer<PreviewPanel>& sharedSlot()
{
    static QPointer<PreviewPanel> panel;
    return panel;
}

QIcon iconFor(const QMimeType& type, bool folder, const QStyle* style)
{
    // Tries the theme's icon for the exact type, then for its general kind, then the style's own;
    // a folder skips the second step.
    QIcon icon = QIcon::fromTheme(folder ? QStringLiteral("folder") : type.iconName());
    if (icon.isNull() && !folder) icon = QIcon::fromTheme(type.genericIconName());
    if (icon.isNull()) icon = style->standardIcon(folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon);
    return icon;
}

// Opens path for reading only when it is a regular file (a pipe or a
// device is never waited on); -1 otherwise.
int openRegularFile(const std::string& path, struct stat& info)
{
    // O_NONBLOCK keeps open() from waiting on a pipe without a writer; it is cleared again once
    // the file is known to be regular. O_NOCTTY keeps a terminal from becoming the controlling
    // one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    // fstat() looks at the opened descriptor, so what is checked is what is read later, even if
    // the path changes. A folder can be opened too and is turned away here.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace

PreviewPanel* PreviewPanel::sharedPreviewPanel()
{
    if (!sharedSlot()) sharedSlot() = new PreviewPanel;
    return sharedSlot();
}

bool PreviewPanel::sharedPreviewPanelExists() { return !sharedSlot().isNull(); }

PreviewPanel::PreviewPanel()
    : QWidget(nullptr, Qt::Tool),
      stack_(new QStackedWidget(this)),
      imageView_(new QLabel),
      textView_(new QPlainTextEdit),
      iconView_(new QLabel),
      facts_(new QLabel(this))
{
    setObjectName(QStringLiteral("previewPanel"));
    setAccessibleName(QStringLiteral("Preview"));
    setWindowTitle(QStringLiteral("Preview"));
    resize(560, 480);
    imageView_->setObjectName(QStringLiteral("previewImage"));
    imageView_->setAccessibleName(QStringLiteral("Picture"));
    imageView_->setAlignment(Qt::AlignCenter);
    textView_->setObjectName(QStringLiteral("previewText"));
    textView_->setAccessibleName(QStringLiteral("Text"));
    textView_->setReadOnly(true);
    iconView_->setObjectName(QStringLiteral("previewIcon"));
    iconView_->setAccessibleName(QStringLiteral("Icon"));
    iconView_->setAlignment(Qt::AlignCenter);
    facts_->setObjectName(QStringLiteral("previewFacts"));
    facts_->setTextFormat(Qt::PlainText);
    facts_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    facts_->setWordWrap(true);
    // The empty page must stay first: refreshCurrentPreviewItem() shows index 0 when there is no
    // item.
    stack_->addWidget(new QWidget);
    stack_->addWidget(imageView_);
    stack_->addWidget(textView_);
    stack_->addWidget(iconView_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(stack_, 1);
    layout->addWidget(facts_);
}

// The old controller is ended before the new one is asked, so when the new one declines or is null
// the panel is left with none. A controller already in charge is neither ended nor begun again.
void PreviewPanel::takeControl(const std::shared_ptr<PreviewPanelController>& controller)
{
    const auto previous = controller_.lock();
    if (previous == controller) return;
    if (previous) previous->endPreviewPanelControl(*this);
    controller_.reset();
    if (controller && controller->acceptsPreviewPanelControl(*this)) {
        controller_ = controller;
        controller->beginPreviewPanelControl(*this);
    }
}

void PreviewPanel::reloadData()
{
    const auto source = dataSource();
    count_ = source ? std::max(0L, source->numberOfPreviewItemsInPreviewPanel(*this)) : 0;
    // Keeps the index within the new count: 4 becomes 2 when 3 items are left and -1 when none
    // are; -1 becomes 0 once there are items.
    if (index_ >= count_) index_ = count_ - 1;
    if (index_ < 0 && count_ > 0) index_ = 0;
    refreshCurrentPreviewItem();
}

void PreviewPanel::setCurrentPreviewItemIndex(long index)
{
    const auto source = dataSource();
    count_ = source ? std::max(0L, source->numberOfPreviewItemsInPreviewPanel(*this)) : 0;
    // An index out of range goes to the nearest end: with 3 items, 7 becomes 2 and -5 becomes 0.
    // Zero items are handled apart because std::clamp needs an upper bound no lower than 0.
    index_ = count_ == 0 ? -1 : std::clamp(index, 0L, count_ - 1);
    refreshCurrentPreviewItem();
}

void PreviewPanel::refreshCurrentPreviewItem()
{
    const auto source = dataSource();
    std::optional<std::string> path;
    if (source && index_ >= 0) path = source->previewPanelPreviewItemAtIndex(*this, index_);
    if (!path) {
        path_.clear();
        image_ = QImage();
        shown_ = Shown::nothing;
        stack_->setCurrentIndex(0);
        facts_->clear();
        return;
    }
    showItem(*path);
}

void PreviewPanel::showItem(const std::string& path)
{
    path_ = path;
    image_ = QImage();
    const QString qpath = QString::fromStdString(path);
    const QFileInfo info(qpath);
    QMimeDatabase mimes;
    QStringList facts;
    facts << info.fileName();
    struct stat st {};
    const int fd = openRegularFile(path, st);
    QMimeType type;
    QString note;
    bool text = false;
    if (fd >= 0) {
        QFile file;
        // The descriptor now belongs to file, which closes it on leaving the block.
        file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
        type = mimes.mimeTypeForFileNameAndData(qpath, &file);
        // Type detection has read from the file, so the reader needs it back at the start.
        file.seek(0);
        QImageReader reader(&file);
        reader.setDecideFormatFromContent(true);
        if (reader.canRead()) {
            const QSize size = reader.size();
            const qint64 limit = static_cast<qint64>(kImageAllocationLimitMB) * 1024 * 1024;
            if (size.isValid()) facts << QStringLiteral("%1 × %2 pixels").arg(size.width()).arg(size.height());
            // Counts 4 bytes a pixel in 64 bits: 30000 × 30000 × 4 is 3,600,000,000, more than a
            // 32-bit int holds. The test comes before read(), so a picture known to be too large
            // is not decoded.
            if (size.isValid() && static_cast<qint64>(size.width()) * size.height() * 4 > limit) {
                note = QStringLiteral("This picture is too large to preview.");
            } else {
                // Covers pictures whose size was not known beforehand. The limit is static in
                // QImageReader and so holds for the whole program.
                reader.setAllocationLimit(kImageAllocationLimitMB);
                image_ = reader.read();
                if (image_.isNull()) note = QStringLiteral("This picture cannot be shown: ") + reader.errorString();
            }
        } else if (type.inherits(QStringLiteral("text/plain"))) {
            // Only the first kTextPreviewBytes are read, so a longer file is shown cut off.
            file.seek(0);
            const QByteArray bytes = file.read(kTextPreviewBytes);
            textView_->setPlainText(QString::fromUtf8(bytes));
            text = true;
        }
    } else {
        type = mimes.mimeTypeForFile(info, QMimeDatabase::MatchExtension);
    }
    const bool folder = info.isDir();
    facts << (folder ? QStringLiteral("Folder") : type.comment());
    if (!folder && info.exists()) facts << QLocale().toString(static_cast<qlonglong>(info.size())) + QStringLiteral(" bytes");
    if (info.exists()) facts << QStringLiteral("Modified ") + QLocale().toString(info.lastModified(), QLocale::LongFormat);
    if (!info.exists()) facts << QStringLiteral("The item is not there any more.");
    if (!note.isEmpty()) facts << note;
    facts_->setText(facts.join(QLatin1Char('\n')));

    if (!image_.isNull()) {
        QPixmap pixmap = QPixmap::fromImage(image_);
        // An empty stack has no room to measure, so a fixed one is used. Pictures are only made
        // smaller: 4000 × 3000 in a room of 560 × 400 becomes 533 × 400, while image_ keeps the
        // full size.
        const QSize room = stack_->size().isEmpty() ? QSize(512, 384) : stack_->size();
        if (pixmap.width() > room.width() || pixmap.height() > room.height())
            pixmap = pixmap.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        imageView_->setPixmap(pixmap);
        shown_ = Shown::image;
        stack_->setCurrentWidget(imageView_);
    } else if (text) {
        shown_ = Shown::text;
        stack_->setCurrentWidget(textView_);
    } else {
        iconView_->setPixmap(iconFor(type, folder, style()).pixmap(128, 128));
        shown_ = Shown::facts;
        stack_->setCurrentWidget(iconView_);
    }
    setWindowTitle(info.fileName());
}

// The text widget keeps its last text when another page is shown, so shown_ is asked first.
QString PreviewPanel::shownText() const { return shown_ == Shown::text ? textView_->toPlainText() : QString(); }

QString PreviewPanel::factsText() const { return facts_->text(); }

void PreviewPanel::makeKeyAndOrderFront()
{
    show();
    raise();
    activateWindow();
}

void PreviewPanel::orderOut() { hide(); }

void PreviewPanel::keyPressEvent(QKeyEvent* event)
{
    // The delegate is asked first and can take a key from the panel, Escape included.
    if (const auto d = delegate(); d && d->previewPanelHandleEvent(*this, event)) {
        event->accept();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Escape:
        orderOut();
        break;
    case Qt::Key_Left:
    case Qt::Key_Up:
        // Stops at the ends without wrapping; the key counts as handled there too.
        if (index_ > 0) setCurrentPreviewItemIndex(index_ - 1);
        break;
    case Qt::Key_Right:
    case Qt::Key_Down:
        if (index_ + 1 < count_) setCurrentPreviewItemIndex(index_ + 1);
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

} // namespace ns
