/*
 * Drives the size-entry validator through a real QLineEdit and checks the menu action that hides
 * or reveals a partition row. Each validator test attaches a field, sets limits in bytes, then
 * puts text in the field and compares the validator's answer, the recorded errors, the beeps and
 * the text left behind. A refused entry must stay as typed until a limit is applied explicitly.
 * The fixture swaps the process-wide beeper for a counter, so each test starts with its own count.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>

#include <memory>

#include "app/tools/repartition/repartition_model.h"
#include "app/tools/repartition/size_entry_validator.h"
#include "app/tools/repartition/tests/support/size_entry_recorder.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/media_provider.h"
#include "platform/qt/desktop_services.h"
#include "platform/qt/tests/support/qt_test_application.h"

namespace {

// The initializer exists for its side effect: it registers the environment before the tests run.
// GoogleTest takes ownership of the pointer, so nothing here may delete it.
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new velmora_test::QtTestEnvironment);

constexpr std::uint64_t MiB = 1048576;

class SizeEntryFieldTest : public ::testing::Test {
protected:
    // The lambda captures this fixture, so the earlier beeper has to be put back in TearDown;
    // otherwise a later beep would write to a destroyed object.
    void SetUp() override { previous_ = ns::setBeeper([this] { ++beeps; }); }
    void TearDown() override { ns::setBeeper(previous_); }
    int beeps = 0;

private:
    ns::Beeper previous_;
};

TEST_F(SizeEntryFieldTest, TheFieldKeepsWhatTheUserTyped)
{
    QLineEdit field;
    VLSizeEntryValidator validator;
    auto recorder = std::make_shared<velmora_test::SizeEntryRecorder>();
    validator.setDelegate(recorder);
    validator.setMinSize(50 * MiB);
    validator.setMaxSize(2000 * MiB);
    validator.setSizeEntryControl(&field);
    EXPECT_EQ(field.toolTip(), validator.toolTipText()) << "a new field gets the tooltip";
    EXPECT_FALSE(field.toolTip().isEmpty());
    // A maximum of 0 changes the tooltip text, so this comparison would fail if the field still
    // carried the tooltip from when it was attached.
    validator.setMaxSize(0);
    EXPECT_EQ(field.toolTip(), validator.toolTipText()) << "new limits renew it";
    validator.setMaxSize(2000 * MiB);

    validator.setSize(1500000000);
    // The unit is joined to the figure by a no-break space, so a plain space here would not match.
    EXPECT_EQ(field.text().toStdString(), "1.5\u00a0GB");
    EXPECT_EQ(validator.size(), 1500000000u);
    EXPECT_TRUE(validator.validate());
    EXPECT_TRUE(recorder->errors.empty());

    struct Case {
        const char* text;
        int code;
        std::optional<std::uint64_t> limit;
    } cases[] = {
        {"lots", VLSizeEntryInvalid, std::nullopt},
        {"10 MB", VLSizeEntryTooSmall, 50 * MiB},
        {"9 TB", VLSizeEntryTooLarge, 2000 * MiB},
    };
    for (const auto& c : cases) {
        // Errors and beeps are reset for each case because the checks below expect exactly one of
        // each from a single validate() call.
        recorder->errors.clear();
        beeps = 0;
        field.setText(QString::fromUtf8(c.text));
        EXPECT_FALSE(validator.validate()) << c.text;
        EXPECT_EQ(field.text().toStdString(), c.text) << "the typed text stays";
        ASSERT_EQ(recorder->errors.size(), 1u) << c.text;
        EXPECT_EQ(recorder->errors[0].code(), c.code) << c.text;
        EXPECT_EQ(beeps, 1) << c.text;
        ns::Error error;
        EXPECT_FALSE(validator.size(&error)) << c.text << ": no size instead of the typed one";
        EXPECT_EQ(error.code(), c.code);
        // The pane's button puts the limit in the field, and only then is it the size.
        EXPECT_EQ(validator.applyLimitForResult(c.code), c.limit.has_value()) << c.text;
        // For "10 MB" the applied limit must read back as exactly 52428800 bytes, even if the
        // field shows a rounded figure. "lots" has no limit to apply, so its text must survive the
        // call.
        if (c.limit) {
            EXPECT_EQ(validator.size(), c.limit) << c.text;
            EXPECT_TRUE(validator.validate());
        } else {
            EXPECT_EQ(field.text().toStdString(), c.text);
        }
    }
    field.clear();
    EXPECT_FALSE(validator.size()) << "an empty field holds no size";
}

TEST_F(SizeEntryFieldTest, TheFieldIsHeldWeakly)
{
    VLSizeEntryValidator validator;
    validator.setMaxSize(10 * MiB);
    {
        QLineEdit field;
        validator.setSizeEntryControl(&field);
        EXPECT_EQ(validator.sizeEntryControl(), &field);
    }
    EXPECT_EQ(validator.sizeEntryControl(), nullptr);
    EXPECT_TRUE(validator.validate()) << "without a field there is nothing to refuse";
    // These two calls have no expectation: the test needs them only to get through without
    // touching the destroyed field.
    validator.setSize(5);
    validator.updateTooltip();
}

TEST_F(SizeEntryFieldTest, TheHideRevealActionTakesTheItem)
{
    auto table = KTMediaTable::create("/dev/null", "/nonexistent");
    auto hidden = KTMedia::initWithDeviceName("sdu1", {});
    hidden->modify([](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeHFSPlusJ; });
    table->add(hidden);
    // The first row shares the device name "sdu1" with the media in the table, while the second
    // names no device. They adjoin: 2048 + 4096 = 6144.
    const ns::Array raw{ns::Value(ns::Dict{{"index", 0}, {"type", "Hidden_HFS"}, {"name", ""}, {"start", 2048},
                                           {"size", 4096}, {"bsdname", "sdu1"}, {"flags", 0}}),
                        ns::Value(ns::Dict{{"index", 1}, {"type", "ExFAT"}, {"name", ""}, {"start", 6144},
                                           {"size", 4096}, {"bsdname", ""}, {"flags", 0}})};
    const auto rows = VLPartitionEntriesForDisplay(2, raw, table.get());
    QAction action;
    EXPECT_EQ(VLRepartConfigureHideRevealItem(&action, rows[0], true), &action);
    EXPECT_EQ(action.text(), "Reveal");
    EXPECT_EQ(action.toolTip(), "Reveal the selected partition.");
    EXPECT_TRUE(action.isEnabled());
    EXPECT_EQ(action.data().toString(), "reveal");
    // The same action is configured again, so text, tooltip, data and enabled state must all be
    // overwritten, not just set once.
    VLRepartConfigureHideRevealItem(&action, rows[1], true);
    EXPECT_EQ(action.text(), "Hide");
    EXPECT_EQ(action.toolTip(), "Hide the selected partition.");
    EXPECT_FALSE(action.isEnabled());
    EXPECT_EQ(action.data().toString(), "hide");
    EXPECT_EQ(VLRepartConfigureHideRevealItem(nullptr, rows[1], true), nullptr);
}

} // namespace
