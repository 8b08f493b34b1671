// The tool frame: the data view's margins by theme offset and layout style
// (and following a change of style), the header's heights with and without
// description, the footer, the tool view's width limit, the window
// notices, and the progress proxy's forwarding to the footer and the
// round button.
#include <gtest/gtest.h>

#include <QApplication>

#include <string>
#include <vector>

#include "app/presentation/content_layout_manager.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tool_container_view.h"
#include "app/views/progress_button.h"
#include "tasks/tool_registry.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "uikit/progress_view.h"
#include "uikit/theme.h"

namespace {

using namespace toolpage_test;

// A sibling that records what reaches it, and what the footer's progress
// view showed at that moment (to see which of the two heard first).
class RecordingSibling : public QWidget, public VLProgressVocabulary {
public:
    // The size is fixed at 128 by 128 because the proxy test checks where this widget lands and
    // that the footer's spacer is as wide. The footer may be null; it is only read, never owned.
    explicit RecordingSibling(KTProgressView* footer = nullptr) : footer_(footer) { resize(128, 128); }
    // Every message is accepted except setStyle, which depends on answersStyle, so a test can
    // switch off that single message and watch where a style goes then.
    bool respondsTo(Message m) const override { return m != Message::setStyle || answersStyle; }
    // The overrides pass their argument on as a double, so one Call type holds them all: a bool
    // arrives as 0 or 1, and the two animation messages, which have no argument, store 0.
    void setStyle(std::uint64_t s) override { record("setStyle", static_cast<double>(s)); }
    void setIndeterminate(bool i) override { record("setIndeterminate", i); }
    void setDoubleValue(double v) override { record("setDoubleValue", v); }
    void setMinValue(double v) override { record("setMinValue", v); }
    void setMaxValue(double v) override { record("setMaxValue", v); }
    void setNormalizedValue(double v) override { record("setNormalizedValue", v); }
    void startAnimation() override { record("startAnimation", 0); }
    void stopAnimation() override { record("stopAnimation", 0); }

    struct Call {
        std::string name;
        double value;
        double footerValue; // the footer's value when the call came
    };
    std::vector<Call> calls;
    bool answersStyle = true;
    KTProgressView* footer_;

private:
    // Reads the footer at the moment of the call, not afterwards. If the footer already shows the
    // new value, it was told before this sibling. Without a footer the entry holds -1.
    void record(const char* name, double v) { calls.push_back({name, v, footer_ ? footer_->doubleValue() : -1}); }
};

class ToolContainer : public testing::Test {
protected:
    // Qt needs its application object before the first QWidget is constructed, and each test body
    // starts by making one.
    void SetUp() override { velmora_test::testApplication(); }
    // A container in a window of the given style, under theme.
    VLToolContainerView* inWindow(QWidget& window, long style, const std::shared_ptr<KTUITheme>& theme)
    {
        // The header is made with the theme current then.
        KTUIThemeScope scope(theme);
        window.resize(1000, 700);
        // The style is set before the container exists, so the first layout it builds in this
        // window already uses it.
        VLContentLayoutManager::setLayoutStyle(style, &window);
        // The constructor adds the header's height to the frame it gets: 564 + 136 = 700, the
        // window's height. The window is the parent and deletes the container.
        auto* c = new VLToolContainerView(QRect(0, 0, 1000, 564), &window);
        c->setTheme(theme);
        // Sets the height to 700 even under a theme whose header is not 136 high, so the tests can
        // count bottom edges from 700.
        c->setGeometry(0, 0, 1000, 700);
        window.show();
        // Lets the pending show and layout events run, since the tests read geometry as soon as
        // this returns.
        QApplication::processEvents();
        return c;
    }
    // Tests that need other theme values change a copy() of this one and pass the copy to
    // inWindow().
    std::shared_ptr<KTUITheme> theme = mainWindowTheme();
};

TEST_F(ToolContainer, TheDataViewKeepsItsMarginsByOffsetAndStyle)
{
    // Expected margins for an offset (w, h): left and top are h. The right margin is floor(w / 2)
    // - h in style 0, so 364 / 2 - 20 = 162, and w - h in style 1, so 364 - 20 = 344. For w = 365
    // and h = 10, style 0 gives 182 - 10 = 172. Where that would be negative, or the style is
    // another one, the data view runs to the right edge and has no trailing constraint.
    struct Case {
        const char* name;
        long style;
        std::optional<QSizeF> offset; // none: the theme has no offset
        int left, right, top;
        bool trailing;
    } cases[] = {
        {"main window, style 0", 0, QSizeF(364, 20), 20, 162, 20, true},
        {"main window, style 1", 1, QSizeF(364, 20), 20, 344, 20, true},
        {"style 0, offset below twice the margin", 0, QSizeF(30, 20), 20, 0, 20, false},
        {"style 1, offset below the margin", 1, QSizeF(15, 20), 20, 0, 20, false},
        {"a style other than 0 and 1", 2, QSizeF(364, 20), 20, 0, 20, false},
        {"no offset in the theme", 0, std::nullopt, 0, 0, 0, true},
        {"an odd offset is floored", 0, QSizeF(365, 10), 10, 172, 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes its offset into its own copy, so no value carries over to the next case
        // or into the fixture's theme.
        auto t = theme->copy();
        t->setThemeValue(c.offset ? QVariant(*c.offset) : QVariant(), VL4UIContentOffset);
        QWidget window;
        VLToolContainerView* container = inWindow(window, c.style, t);
        ASSERT_TRUE(container->dataViewConstraintsBuilt());
        const QRect data = container->dataView()->geometry();
        EXPECT_EQ(data.left(), c.left);
        // QRect::right() is the last column inside the rectangle, hence the extra -1. With a data
        // view from 20 to 837 in a width of 1000, the margin is 1000 - 837 - 1 = 162.
        EXPECT_EQ(container->width() - data.right() - 1, c.right);
        EXPECT_EQ(data.top(), c.top);
        EXPECT_EQ(container->height() - data.bottom() - 1, c.top) << "without a footer the bottom margin is h";
        // A right margin of 0 does not settle this flag: without an offset in the theme the
        // constraint exists with the value 0, while an offset that is too small leaves it out.
        EXPECT_EQ(container->hasTrailingConstraint(), c.trailing);

        // With a footer the data view ends at its top.
        container->progressView();
        // Asking for the progress view is what creates the footer, so the margins above had to be
        // checked before that call.
        ASSERT_TRUE(container->footerView());
        EXPECT_EQ(container->footerView()->geometry(), QRect(0, 700 - 72, 1000, 72));
        // The bottom margin gives way to the footer: with h = 20 the data view ended at 680, now
        // it ends at 628.
        EXPECT_EQ(container->dataView()->geometry().bottom() + 1, 700 - 72);
        // These are the footer's own coordinates. Its top row stays free and the progress view
        // takes the remaining 71 of the 72.
        EXPECT_EQ(container->realProgressView()->geometry(), QRect(0, 1, 1000, 71));
    }
}

TEST_F(ToolContainer, AChangeOfTheWindowsStyleMovesTheDataView)
{
    QWidget window;
    VLToolContainerView* container = inWindow(window, 0, theme);
    EXPECT_EQ(container->width() - container->dataView()->geometry().right() - 1, 162);
    VLContentLayoutManager::setLayoutStyle(1, &window);
    // No events are processed between the change of style and this check, so the container has to
    // lay itself out again within setLayoutStyle().
    EXPECT_EQ(container->width() - container->dataView()->geometry().right() - 1, 344);
}

TEST_F(ToolContainer, AContainerOutsideAnyWindowBuildsNoDataViewLayout)
{
    KTUIThemeScope scope(theme);
    VLToolContainerView container(QRect(0, 0, 800, 400));
    EXPECT_EQ(container.height(), 400 + 136) << "the header's height is added to the frame";
    EXPECT_FALSE(container.isInWindow());
    // The margins depend on the layout style, which belongs to a window, so the constraints wait
    // until the container is in one.
    EXPECT_FALSE(container.dataViewConstraintsBuilt());
}

TEST_F(ToolContainer, TheHeaderIs136HighWithADescriptionAnd72Without)
{
    QWidget window;
    VLToolContainerView* container = inWindow(window, 0, theme);
    // The identifier has to be set before the default texts are asked for, as they are looked up
    // by it. The title checked below comes from the registry; no setTitle() call has been made
    // yet.
    container->setIdentifier(QString::fromLatin1(kPhysicalCheck));
    container->setDefaultDescriptionUsingItem();
    EXPECT_EQ(container->headerView()->height(), 136);
    EXPECT_TRUE(container->descriptionView()->isVisible());
    EXPECT_EQ(container->titleView()->stringValue().toStdString(), VLToolRegistry::nameOfTool(kPhysicalCheck));
    // The title starts at 75 and ends one point before the header's right edge: 75 + (width - 76)
    // = width - 1. With a data view 818 wide that makes it 742.
    EXPECT_EQ(container->titleView()->geometry(), QRect(75, 1, container->dataView()->width() - 76, 64));
    EXPECT_EQ(container->headerSeparator()->geometry().top(), 67);
    EXPECT_EQ(container->headerSeparator()->height(), 2);
    EXPECT_EQ(container->descriptionView()->geometry().top(), 71);
    EXPECT_LE(container->descriptionView()->width(), VLToolContainerView::kDescriptionMaxWidth);

    auto* form = new QWidget;
    container->setToolView(form);
    EXPECT_EQ(form->geometry().top(), 136 + 4) << "the tool view starts 4 points below the header";
    EXPECT_EQ(form->width(), container->dataView()->width());

    // An empty description hides its view and lowers the header from 136 to 72, and the tool view
    // has to move up with it, from 140 to 76. The second setTitle() checks the way back.
    container->setTitle(QStringLiteral("Tool"), QString());
    EXPECT_EQ(container->headerView()->height(), 72);
    EXPECT_FALSE(container->descriptionView()->isVisible());
    EXPECT_EQ(form->geometry().top(), 72 + 4);
    container->setTitle(QStringLiteral("Tool"), QStringLiteral("Back again"));
    EXPECT_EQ(container->headerView()->height(), 136);
    EXPECT_TRUE(container->descriptionView()->isVisible());

    // The ancillary view sits in the header's corner, level with the title's
    // bottom.
    auto* help = new QWidget;
    help->resize(28, 28);
    container->setAncillaryView(help);
    EXPECT_EQ(help->geometry().right() + 1, container->headerView()->width() - 2);
    EXPECT_EQ(help->geometry().bottom(), container->titleView()->geometry().bottom());
}

TEST_F(ToolContainer, AThemeWithoutHeaderBuildsNone)
{
    auto t = theme->copy();
    // A header size of 0 means no header at all, not one of height 0, so the calls below have to
    // cope with a null headerView().
    t->setThemeValue(0.0, VL4UIContentHeaderSize);
    QWidget window;
    VLToolContainerView* bare = inWindow(window, 0, t);
    EXPECT_FALSE(bare->headerView());
    bare->setTitle(QStringLiteral("Title"), QStringLiteral("Text"));
    EXPECT_TRUE(bare->image().isNull());
    auto* help = new QWidget;
    QPointer<QWidget> watched = help;
    // The container takes the view over even when it has no place for it, and deletes it at once:
    // the QPointer is null without any events being processed. The caller must not use help after
    // this call.
    bare->setAncillaryView(help);
    EXPECT_FALSE(bare->ancillaryView());
    EXPECT_TRUE(watched.isNull()) << "not kept without a header";
    auto* form = new QWidget;
    bare->setToolView(form);
    EXPECT_EQ(form->geometry().top(), 0) << "the tool view starts at the data view's top";
}

TEST_F(ToolContainer, TheToolViewIsLimitedInWidthOnlyWhenAskedTo)
{
    QWidget window;
    VLToolContainerView* container = inWindow(window, 0, theme);
    auto* form = new QWidget;
    container->setToolView(form);
    // If the data view were no wider than 448, the limit would have no effect and the next check
    // would prove nothing.
    ASSERT_GT(container->dataView()->width(), 448);
    container->setToolViewMaxSize(QSizeF(448, 0));
    EXPECT_EQ(form->width(), 448);
    // A width of 0 lifts the limit instead of shrinking the view to nothing.
    container->setToolViewMaxSize(QSizeF(0, 0));
    EXPECT_EQ(form->width(), container->dataView()->width());
    container->setToolViewMaxSize(QSizeF(5000, 0));
    EXPECT_EQ(form->width(), container->dataView()->width()) << "a limit above the width changes nothing";
}

TEST_F(ToolContainer, ItTellsWhenItEntersAndLeavesAWindow)
{
    KTUIThemeScope scope(theme);
    auto* container = new VLToolContainerView(QRect(0, 0, 400, 300));
    std::vector<std::string> seen;
    auto& centre = ns::NotificationCenter::defaultCenter();
    // Both observers listen to this container alone and write into one list, so the check covers
    // the order of the notices as well as their number.
    const auto a = centre.addObserver(VLToolViewWillActivate, container, nullptr,
                                      [&](const ns::Notification& n) { seen.push_back(n.name()); });
    const auto d = centre.addObserver(VLToolViewWillDeactivate, container, nullptr,
                                      [&](const ns::Notification& n) { seen.push_back(n.name()); });
    QWidget window;
    container->setParent(&window);
    container->hide();
    container->setParent(nullptr);
    // Entering, hiding and leaving together give exactly two notices. One sent twice, or an extra
    // one for hide(), would make the list longer.
    EXPECT_EQ(seen, (std::vector<std::string>{VLToolViewWillActivate, VLToolViewWillDeactivate}));
    // The observers hold a reference to the local list, so they are removed before it goes out of
    // scope.
    centre.removeObserver(a);
    centre.removeObserver(d);
    // After setParent(nullptr) no window owns the container any more, so the test deletes it.
    delete container;
}

TEST_F(ToolContainer, TheProxyForwardsStylesValuesAndTextsAsTheTableSays)
{
    QWidget window;
    VLToolContainerView* container = inWindow(window, 0, theme);
    VLToolProgressViewProxy* proxy = container->progressView();
    EXPECT_EQ(container->progressView(), proxy) << "one proxy";
    KTProgressView* footer = container->realProgressView();
    ASSERT_TRUE(footer);
    QWidget* ownAction = footer->actionView();

    // Without a sibling everything reaches the progress view.
    proxy->setStyle(KTProgressView::spinning);
    EXPECT_EQ(footer->style(), KTProgressView::spinning);
    EXPECT_EQ(proxy->actionView(), ownAction);

    auto* sibling = new RecordingSibling(footer);
    // With false the control becomes a sibling that lies over the footer; with true, as further
    // down, it goes inside the progress view.
    container->setProgressActionView(sibling, false);
    EXPECT_EQ(proxy->siblingView(), sibling);
    EXPECT_EQ(proxy->actionView(), sibling);
    // The control keeps 18 points from the right edge and 12 from the bottom. In a container of
    // 1000 by 700, a 128-point square covers x from 854 to 981 and y from 560 to 687.
    EXPECT_EQ(sibling->geometry().right() + 1, container->width() - 18);
    EXPECT_EQ(sibling->geometry().bottom() + 1, container->height() - 12);
    ASSERT_TRUE(footer->actionView());
    EXPECT_EQ(footer->actionView()->objectName(), "actionSpacer");
    EXPECT_EQ(footer->actionView()->width(), sibling->width()) << "the footer leaves room for the control";

    proxy->setStyle(KTProgressView::none);
    EXPECT_EQ(footer->style(), KTProgressView::spinning) << "styles reach only the sibling";
    // Unlike styles, values go to both receivers: the sibling records them, and the footer's value
    // and maximum are read back below.
    proxy->setDoubleValue(42);
    proxy->setMinValue(1);
    proxy->setMaxValue(90);
    proxy->setNormalizedValue(0.5);
    proxy->setIndeterminate(false);
    proxy->startAnimation();
    proxy->stopAnimation();
    proxy->setDescription(QStringLiteral("Reading"));
    EXPECT_EQ(footer->description(), "Reading");
    std::vector<std::string> names;
    for (const auto& call : sibling->calls) names.push_back(call.name);
    EXPECT_EQ(names, (std::vector<std::string>{"setStyle", "setDoubleValue", "setMinValue", "setMaxValue",
                                               "setNormalizedValue", "setIndeterminate", "startAnimation",
                                               "stopAnimation"}))
        << "texts never reach the sibling";
    // Entry 1 is read next, so it has to exist. Entry 0 is the setStyle call and entry 1 is
    // setDoubleValue(42).
    ASSERT_GE(sibling->calls.size(), 2u);
    EXPECT_EQ(sibling->calls[1].footerValue, 42) << "the progress view hears first";
    EXPECT_EQ(footer->maxValue(), 90);

    // A sibling that does not answer setStyle: nobody is told.
    sibling->answersStyle = false;
    sibling->calls.clear();
    proxy->setStyle(KTProgressView::bar);
    // A refused style does not fall back to the progress view, which still shows the one it got
    // before there was a sibling.
    EXPECT_TRUE(sibling->calls.empty());
    EXPECT_EQ(footer->style(), KTProgressView::spinning);

    // A control inside the progress view: the sibling goes.
    QPointer<RecordingSibling> gone = sibling;
    auto* inside = new QWidget;
    container->setProgressActionView(inside, true);
    EXPECT_EQ(proxy->siblingView(), nullptr);
    EXPECT_EQ(proxy->actionView(), inside);
    // A widget released with deleteLater() lives on until its deferred delete event is delivered.
    // Sending those events here lets the QPointer show whether it is gone.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull()) << "the old sibling left the window";
}

TEST_F(ToolContainer, RemovingTheProgressViewDropsFooterAndProxyForAFreshPair)
{
    QWidget window;
    VLToolContainerView* container = inWindow(window, 0, theme);
    container->progressView();
    auto* button = new VLProgressButton;
    container->setProgressActionView(button, false);
    // The button is a sibling and not part of the footer, so deleting the footer would not prove
    // that the button went too. Each gets its own QPointer.
    QPointer<QWidget> oldFooter = container->footerView();
    QPointer<QWidget> oldButton = button;
    container->removeProgressView();
    EXPECT_FALSE(container->hasProgressView());
    EXPECT_EQ(container->footerView(), nullptr);
    // With the footer gone the margin of 20 is back: the data view ends at 680 instead of 628.
    EXPECT_EQ(container->dataView()->geometry().bottom() + 1, container->height() - 20)
        << "the data view reaches the bottom margin";
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(oldFooter.isNull());
    EXPECT_TRUE(oldButton.isNull());
    VLToolProgressViewProxy* fresh = container->progressView();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(container->footerView());
    // The new proxy could get the old one's address, so the test does not compare pointers. It
    // checks that the old button was not carried over.
    EXPECT_EQ(fresh->siblingView(), nullptr);
}

} // namespace
