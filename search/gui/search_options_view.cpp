/*
 * Builds the search options form and keeps it in step with the stored settings. A change in a spin
 * box or option check box is written to the user defaults, a language box goes through the options
 * controller, and refresh() reads all of it back into the controls and the plan descriptions.
 * refreshing_ is raised during that read, so that setting a control from the program is not taken
 * for a user's change. The display text observer also leads to refresh(), and the destructor takes
 * it off again. Two small helper views paint the plans' background and size a view inside a scroll
 * area.
 */
#include "search/gui/search_options_view.h"

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSpinBox>
#include <QVBoxLayout>

#include "platform/foundation/user_defaults.h"
#include "search/search_controller.h"
#include "search/search_options_controller.h"

// --- the plans view ---------------------------------------------------------------

QNPlansView::QNPlansView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QNPlansView"));
}

void QNPlansView::setSearchControllers(std::vector<std::weak_ptr<QNSearchController>> controllers)
{
    controllers_ = std::move(controllers);
    update();
}

// Controllers are held weakly, so this view does not keep them alive; those already gone are
// skipped, and the returned pointers hold the rest while the caller uses them.
std::vector<std::shared_ptr<QNSearchController>> QNPlansView::searchControllers() const
{
    std::vector<std::shared_ptr<QNSearchController>> out;
    for (const auto& weak : controllers_)
        if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
}

QRectF QNPlansView::boundsOffsetByBorder() const
{
    return QRectF(rect()).adjusted(1, 1, -1, -1);
}

void QNPlansView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    // A one-pixel line on the pixel grid along the bounds.
    p.setPen(QPen(borderColor(), 1));
    // The half pixel puts the pen's centre in the middle of the edge pixels: in a widget 200 by
    // 100 the rectangle runs from 0.5 to 199.5 across and the line fills columns 0 and 199
    // exactly.
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

// --- the top-anchored view ------------------------------------------------------------

TopAnchoredView::TopAnchoredView(int height, QWidget* parent) : QWidget(parent), maxHeight_(height)
{
    resize(width(), height);
}

// The height in the frame is ignored. maxHeight_ works as the least height, and the view grows to
// fill the viewport of the nearest scroll area around it: with 300, a viewport of 500 gives 500,
// while one of 200 or no scroll area gives 300.
void TopAnchoredView::setFrame(const QRect& frame)
{
    int visible = 0;
    for (QWidget* up = parentWidget(); up; up = up->parentWidget())
        if (auto* scroll = qobject_cast<QAbstractScrollArea*>(up)) {
            visible = scroll->viewport()->height();
            break;
        }
    setGeometry(frame.x(), frame.y(), frame.width(), std::max(maxHeight_, visible));
}

// --- the options view -------------------------------------------------------------------

QNSearchOptionsView::QNSearchOptionsView(std::shared_ptr<QNSearchOptionsController> options, QWidget* parent)
    : QWidget(parent), options_(std::move(options))
{
    setObjectName(QString::fromStdString(options_->nibName()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* controls = new QWidget(this);
    // addSpin and addCheck put their rows into this layout, and addSpin casts it to QVBoxLayout
    // unchecked, so it must exist before them and keep that type.
    auto* grid = new QVBoxLayout(controls);
    grid->setContentsMargins(0, 0, 0, 0);
    const bool full = options_->nibName() != "TNLargeFilesOptions";

    addSpin(QNLargeFileThresholdKey, 1'000'000, QStringLiteral("Large files: larger than"),
            QString::fromStdString(QNSearchOptionsController::megabyteUnitName()), controls);
    addSpin(QNLargeFileLastAccessedThresholdKey, 36'500, QStringLiteral("and not accessed in the last"),
            QStringLiteral("days"), controls);
    if (full) {
        addSpin(QNCacheFileLastAccessedThresholdKey, 36'500,
                QStringLiteral("Cache and temporary items: not accessed in the last"), QStringLiteral("days"), controls);
        addSpin(QNDuplicateFileThresholdKey, 1'000'000, QStringLiteral("Duplicates: larger than"),
                QString::fromStdString(QNSearchOptionsController::megabyteUnitName()), controls);
    }
    addCheck(QNIncludeHiddenItemsKey, QStringLiteral("Include hidden items"), controls);
    addCheck(QNDuplicateCreateAliasesKey, QStringLiteral("Replace removed duplicates with links to the kept copy"),
             controls);
    if (full) {
        addCheck(QNKeep64BitKey, QStringLiteral("Keep 64-bit Intel code"), controls);
        addCheck(QNKeep32BitKey, QStringLiteral("Keep 32-bit Intel code"), controls);
        auto* title = new QLabel(QStringLiteral("Languages to keep:"), controls);
        grid->addWidget(title);
        // A box is tied to its language by position, here and in refresh(), so the controller's
        // list must keep its order and length while this view exists.
        for (std::size_t i = 0; i < options_->localizations().size(); ++i) {
            auto* box = new QCheckBox(QString::fromStdString(options_->localizations()[i].name), controls);
            connect(box, &QCheckBox::toggled, this, [this, i](bool on) {
                if (refreshing_) return;
                options_->setLocalizationEnabled(i, on);
                refresh();
            });
            grid->addWidget(box);
            languages_.push_back(box);
        }
    }
    layout->addWidget(controls);

    plans_ = new QNPlansView(this);
    std::vector<std::weak_ptr<QNSearchController>> weak;
    for (const auto& c : options_->searchControllers()) weak.push_back(c);
    plans_->setSearchControllers(std::move(weak));
    auto* plansLayout = new QVBoxLayout(plans_);
    plansLayout->setContentsMargins(8, 6, 8, 6);
    // The plans view paints itself white in any theme, so its text is set to black instead of
    // following the palette.
    QPalette dark = plans_->palette();
    dark.setColor(QPalette::WindowText, Qt::black);
    for (const auto& c : options_->searchControllers()) {
        auto* label = new QLabel(plans_);
        label->setWordWrap(true);
        label->setPalette(dark);
        label->setProperty("tag", c->tag());
        plansLayout->addWidget(label);
        descriptions_.push_back(label);
    }
    layout->addWidget(plans_);
    options_->setDisplayTextObserver([this](const std::string&) { refresh(); });
    refresh();
}

QNSearchOptionsView::~QNSearchOptionsView()
{
    // The controller is shared and may outlive this view; a callback left behind would call
    // refresh() on a destroyed object.
    options_->setDisplayTextObserver({});
    plans_->setSearchControllers({});
}

QSpinBox* QNSearchOptionsView::addSpin(const char* key, int maximum, const QString& before, const QString& after,
                                       QWidget* into)
{
    auto* row = new QHBoxLayout;
    auto* lead = new QLabel(before, into);
    auto* spin = new QSpinBox(into);
    spin->setRange(0, maximum);
    spin->setAccessibleName(before + QLatin1Char(' ') + after);
    lead->setBuddy(spin);
    row->addWidget(lead);
    row->addWidget(spin);
    row->addWidget(new QLabel(after, into));
    row->addStretch(1);
    static_cast<QVBoxLayout*>(into->layout())->addLayout(row);
    // The handler keeps the key as a pointer, so the string must live as long as the spin box.
    // With Qt's default keyboard tracking, typing 250 stores 2, 25 and 250 in turn.
    connect(spin, &QSpinBox::valueChanged, this, [this, key](int value) {
        if (!refreshing_) options_->userDefaults().setObject(key, ns::Value(value));
    });
    spins_.emplace_back(key, spin);
    return spin;
}

QCheckBox* QNSearchOptionsView::addCheck(const char* key, const QString& title, QWidget* into)
{
    auto* box = new QCheckBox(title, into);
    into->layout()->addWidget(box);
    connect(box, &QCheckBox::toggled, this, [this, key](bool on) {
        if (refreshing_) return;
        options_->userDefaults().setObject(key, ns::Value(on));
        refresh();
    });
    checks_.emplace_back(key, box);
    return box;
}

// Keys are compared by text, not by address. A control the short form leaves out, such as the
// duplicate threshold, gives a null pointer.
QSpinBox* QNSearchOptionsView::spinBoxForKey(const char* key) const
{
    for (const auto& [k, spin] : spins_)
        if (std::string(k) == key) return spin;
    return nullptr;
}

QCheckBox* QNSearchOptionsView::checkBoxForKey(const char* key) const
{
    for (const auto& [k, box] : checks_)
        if (std::string(k) == key) return box;
    return nullptr;
}

void QNSearchOptionsView::refresh()
{
    refreshing_ = true;
    const ns::UserDefaults& d = options_->userDefaults();
    // A stored value beyond the range is shown clamped, such as 2000000 as 1000000, and the stored
    // one stays, since the handler is silent during the refresh.
    for (const auto& [key, spin] : spins_) spin->setValue(static_cast<int>(d.integerForKey(key)));
    for (const auto& [key, box] : checks_) box->setChecked(d.boolForKey(key));
    for (std::size_t i = 0; i < languages_.size(); ++i) {
        languages_[i]->setChecked(options_->localizations()[i].enabled);
        languages_[i]->setEnabled(options_->localizations()[i].uienabled);
    }
    // The tag set when the label was made picks the text, and a tag without a description empties
    // the label.
    for (auto* label : descriptions_)
        label->setText(QString::fromStdString(options_->descriptionForTag(label->property("tag").toInt()).value_or("")));
    refreshing_ = false;
}
