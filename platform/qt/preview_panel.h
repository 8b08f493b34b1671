// ns::PreviewPanel: the one shared window that shows the current item of a
// list as a preview: a picture, the beginning of a text, or the file's
// icon and facts.
//
//   auto* panel = ns::PreviewPanel::sharedPreviewPanel();
//   panel->takeControl(resultsController);  // it becomes data source and delegate
//   panel->setCurrentPreviewItemIndex(row);
//   panel->makeKeyAndOrderFront();
//
// The panel never opens or runs a file with another program: it reads
// regular files only, without following them into devices or pipes;
// pictures (those Qt's image readers know, icns included) are decoded
// only when they would take at most kImageAllocationLimitMB megabytes;
// text is its first 64 KiB (kTextPreviewBytes) read as UTF-8; anything
// else shows its type's icon, its name, kind, size and modification date.
//
// Keys: the delegate sees each key press first; otherwise Space and Escape
// close the panel, the arrow keys move to the previous or next item. Main
// thread only.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QKeyEvent;
class QLabel;
class QPlainTextEdit;
class QStackedWidget;

namespace ns {

class PreviewPanel;

class PreviewPanelDataSource {
public:
    virtual ~PreviewPanelDataSource() = default;
    virtual long numberOfPreviewItemsInPreviewPanel(PreviewPanel& panel) = 0;
    // The item's path; none for an index out of range.
    virtual std::optional<std::string> previewPanelPreviewItemAtIndex(PreviewPanel& panel, long index) = 0;
};

class PreviewPanelDelegate {
public:
    virtual ~PreviewPanelDelegate() = default;
    // True when the delegate handled the key.
    virtual bool previewPanelHandleEvent(PreviewPanel&, QKeyEvent*) { return false; }
};

// What takes control of the shared panel: it is told when its control
// begins and ends, and sets itself as data source and delegate then.
class PreviewPanelController {
public:
    virtual ~PreviewPanelController() = default;
    virtual bool acceptsPreviewPanelControl(PreviewPanel&) { return true; }
    virtual void beginPreviewPanelControl(PreviewPanel& panel) = 0;
    virtual void endPreviewPanelControl(PreviewPanel& panel) = 0;
};

class PreviewPanel : public QWidget {
public:
    enum class Shown { nothing, image, text, facts };

    static constexpr std::int64_t kTextPreviewBytes = 64 * 1024;
    static constexpr int kImageAllocationLimitMB = 256;

    // The shared panel, made on first use.
    static PreviewPanel* sharedPreviewPanel();
    static bool sharedPreviewPanelExists();

    void setDataSource(std::weak_ptr<PreviewPanelDataSource> source) { dataSource_ = std::move(source); }
    std::shared_ptr<PreviewPanelDataSource> dataSource() const { return dataSource_.lock(); }
    void setDelegate(std::weak_ptr<PreviewPanelDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<PreviewPanelDelegate> delegate() const { return delegate_.lock(); }
    // Ends the control of the one before (when another) and begins that of
    // controller, when it accepts; null ends control.
    void takeControl(const std::shared_ptr<PreviewPanelController>& controller);
    std::shared_ptr<PreviewPanelController> currentController() const { return controller_.lock(); }

    // Asks the data source for its items again and shows the current one.
    void reloadData();
    long currentPreviewItemIndex() const { return index_; }
    // Moves to index (kept within the items) and shows it.
    void setCurrentPreviewItemIndex(long index);
    void refreshCurrentPreviewItem();
    long numberOfPreviewItems() const { return count_; }

    void makeKeyAndOrderFront();
    void orderOut();

    // Shows the file at path (what refreshCurrentPreviewItem does for the
    // current item).
    void showItem(const std::string& path);
    Shown shown() const { return shown_; }
    const std::string& currentPath() const { return path_; }
    // The text shown (text previews) and the facts (every preview).
    QString shownText() const;
    QString factsText() const;
    QImage shownImage() const { return image_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    PreviewPanel();

    std::weak_ptr<PreviewPanelDataSource> dataSource_;
    std::weak_ptr<PreviewPanelDelegate> delegate_;
    std::weak_ptr<PreviewPanelController> controller_;
    long index_ = -1;
    long count_ = 0;
    Shown shown_ = Shown::nothing;
    std::string path_;
    QImage image_;
    QStackedWidget* stack_;
    QLabel* imageView_;
    QPlainTextEdit* textView_;
    QLabel* iconView_;
    QLabel* facts_;
};

} // namespace ns
