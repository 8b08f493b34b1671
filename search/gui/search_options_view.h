// The options view of a file search, made from its QNSearchOptionsController,
// and the two small views it uses: QNPlansView (the sentences of the
// searches in a white box with a grey border) and TopAnchoredView (a
// scroll area's content that fills the visible height and never gets lower
// than it was made).
//
//   auto options = QNSearchOptionsController::initWithSearchControllers({results}, "TNLargeFilesOptions");
//   auto* view = new QNSearchOptionsView(options, page);   // at the top of the tool view
//
// "TNLargeFilesOptions": the large-file size and days, hidden items, the
// links in place of removed duplicates. "QNSearchOptions" adds the cache
// days, the languages to keep and the two architecture options. Every
// control is bound to its settings key both ways; the sentences follow.
// Main thread only.
#pragma once

#include <QWidget>

#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QSpinBox;
class QNSearchController;
class QNSearchOptionsController;

class QNPlansView : public QWidget {
public:
    explicit QNPlansView(QWidget* parent = nullptr);
    void setSearchControllers(std::vector<std::weak_ptr<QNSearchController>> controllers);
    std::vector<std::shared_ptr<QNSearchController>> searchControllers() const;
    // The bounds less 1 on every side.
    QRectF boundsOffsetByBorder() const;
    static QColor borderColor() { return QColor::fromRgbF(0.4f, 0.4f, 0.4f, 1.0f); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<std::weak_ptr<QNSearchController>> controllers_;
};

class TopAnchoredView : public QWidget {
public:
    explicit TopAnchoredView(int height, QWidget* parent = nullptr);
    int maxHeight() const { return maxHeight_; }
    // Keeps the origin and width; the height is the larger of maxHeight and
    // the height of the enclosing scroll area's viewport (0 without one).
    void setFrame(const QRect& frame);

private:
    int maxHeight_;
};

class QNSearchOptionsView : public QWidget {
public:
    QNSearchOptionsView(std::shared_ptr<QNSearchOptionsController> options, QWidget* parent = nullptr);
    ~QNSearchOptionsView() override;

    QNSearchOptionsController& options() const { return *options_; }
    QNPlansView* plansView() const { return plans_; }
    // The sentence labels, one per search controller, in order.
    const std::vector<QLabel*>& descriptionLabels() const { return descriptions_; }
    QSpinBox* spinBoxForKey(const char* key) const;
    QCheckBox* checkBoxForKey(const char* key) const;
    const std::vector<QCheckBox*>& languageBoxes() const { return languages_; }
    // Reads every control's value from the settings again.
    void refresh();

private:
    QSpinBox* addSpin(const char* key, int maximum, const QString& before, const QString& after, QWidget* into);
    QCheckBox* addCheck(const char* key, const QString& title, QWidget* into);

    std::shared_ptr<QNSearchOptionsController> options_;
    QNPlansView* plans_ = nullptr;
    std::vector<QLabel*> descriptions_;
    std::vector<std::pair<const char*, QSpinBox*>> spins_;
    std::vector<std::pair<const char*, QCheckBox*>> checks_;
    std::vector<QCheckBox*> languages_;
    bool refreshing_ = false;
};
