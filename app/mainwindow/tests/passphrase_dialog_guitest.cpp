// The passphrase dialog: the typed passphrase answered once, nothing when
// cancelled or closed, the field emptied after use, and the passphrase in
// no log record written meanwhile (the trace file read back byte by byte).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <fstream>
#include <iterator>

#include "app/mainwindow/passphrase_dialog.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/scratch_dir.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace passphrase_tests {

// The log search at the end looks for this whole value and for a piece of its middle, so changing
// it means changing that piece too; it has to be text that nothing else would log.
constexpr char kSecret[] = "Wq7-correct-horse-9xZ";

// Records what a dialog answers. An empty last means either no answer yet or an answer of none, so
// the tests read count beside it.
struct Answers {
    int count = 0;
    std::optional<std::string> last;
    // The callback keeps a pointer to this object, which must therefore outlive the dialog: even
    // the destructor may still answer.
    VLPassphraseDialog::Answer take()
    {
        return [this](std::optional<diskarb::secret> s) {
            ++count;
            // Copied by length, since the secret handed in ends with the call.
            last = s ? std::optional<std::string>(std::string(s->data(), s->size())) : std::nullopt;
        };
    }
};

std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PassphraseDialog, AnswersTheTypedPassphraseOnceNothingWhenCancelledAndForgetsIt)
{
    velmora_test::ScratchDir dir{"passphrase"};
    const std::string log = dir.path() + "/app.tlg";
    // Set before the first dialog exists, so that the file covers all three endings and the
    // dropped dialog.
    KT::trace::set_global_logger(KT::trace::open_logger(log, KT::trace::default_buffer_size, 7));

    enum Ending { unlock, cancel, escape };
    for (Ending ending : {unlock, cancel, escape}) {
        Answers answers;
        // The markup in the name shows whether the label interprets it; the same name later proves
        // that the log received records.
        auto* dialog = new VLPassphraseDialog(QStringLiteral("Backup <b>Vault</b>"), answers.take());
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        EXPECT_EQ(dialog->messageLabel()->textFormat(), Qt::PlainText);
        EXPECT_NE(dialog->messageLabel()->text().indexOf("<b>Vault</b>"), -1) << "the name as plain text";
        EXPECT_EQ(dialog->passphraseField()->echoMode(), QLineEdit::Password);
        for (QWidget* w : std::initializer_list<QWidget*>{dialog->passphraseField(), dialog->unlockButton(),
                                                          dialog->cancelButton(), dialog->messageLabel()})
            EXPECT_FALSE(w->accessibleName().isEmpty());
        if (ending == unlock) velmora_test::saveScreenshots(*dialog, "mainwindow", "passphrase-dialog");
        dialog->activateWindow();
        dialog->passphraseField()->setFocus();
        // Typed as key events rather than set directly, so the log search also covers whatever the
        // key handling writes.
        QTest::keyClicks(dialog->passphraseField(), kSecret);
        ASSERT_EQ(dialog->passphraseField()->text(), kSecret);
        if (ending == unlock) QTest::mouseClick(dialog->unlockButton(), Qt::LeftButton);
        else if (ending == cancel) QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        else QTest::keyClick(dialog->passphraseField(), Qt::Key_Escape);
        EXPECT_EQ(answers.count, 1) << ending;
        EXPECT_EQ(answers.last, ending == unlock ? std::optional<std::string>(kSecret) : std::nullopt) << ending;
        EXPECT_TRUE(dialog->passphraseField()->text().isEmpty()) << ending;
        EXPECT_FALSE(dialog->passphraseField()->isUndoAvailable()) << "the undo history keeps nothing";
        // Pressing again or destroying the dialog answers nothing more.
        dialog->accept();
        // Deleted by hand and only now, because the checks above still read the field of a closed
        // dialog.
        delete dialog;
        EXPECT_EQ(answers.count, 1) << ending;
    }
    // A dialog destroyed unanswered answers none, once.
    Answers dropped;
    // Never shown or pressed, so only its destruction can give the answer.
    delete new VLPassphraseDialog(QStringLiteral("Vault"), dropped.take());
    EXPECT_EQ(dropped.count, 1);
    EXPECT_EQ(dropped.last, std::nullopt);

    KT::trace::set_global_logger(nullptr); // flushes the file
    const std::string bytes = fileBytes(log);
    // Without this check an empty or unreadable file would let the two searches below succeed for
    // nothing.
    EXPECT_NE(bytes.find("Backup <b>Vault</b>"), std::string::npos) << "the log was written";
    EXPECT_EQ(bytes.find(kSecret), std::string::npos) << "the passphrase is never logged";
    // Catches a passphrase logged in part, which the search for the whole would miss.
    EXPECT_EQ(bytes.find("correct-horse"), std::string::npos);
}

TEST(PassphraseDialog, TheHookOpensTheDialogOnTheMainQueueAndAnswersThroughIt)
{
    Answers answers;
    auto hook = VLPassphraseDialog::passphraseHook();
    hook(nullptr, answers.take());
    VLPassphraseDialog* dialog = nullptr;
    // The dialog need not be open when the hook returns, so events run for up to 200 rounds of 10
    // ms, about two seconds, ending once it is found.
    for (int i = 0; i < 200 && !dialog; ++i) {
        QApplication::processEvents();
        QTest::qWait(10);
        // The test gets no pointer from the hook, so it looks for a visible dialog of this type
        // among the top-level windows.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = dynamic_cast<VLPassphraseDialog*>(w); d && d->isVisible()) dialog = d;
    }
    ASSERT_NE(dialog, nullptr);
    dialog->passphraseField()->setText(kSecret);
    dialog->accept();
    // No events run after accept(), so the answer has to arrive within that call.
    EXPECT_EQ(answers.count, 1);
    EXPECT_EQ(answers.last, std::optional<std::string>(kSecret));
}

} // namespace passphrase_tests
