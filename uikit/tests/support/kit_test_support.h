// What the kit's tests share: a bundle holding the kit's artwork, a clock
// for animations that moves only when the test says, and a fixture that
// keeps the text log's messages.
#pragma once

#include <QAnimationDriver>
#include <QCoreApplication>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/text_log.h"
#include "platform/foundation/bundle.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/scratch_dir.h"
#include "testing/text_log_capture.h"
#include "uikit/image_manager.h"

namespace velmora_test {

// A bundle whose Resources hold the kit's artwork, used by the kit while
// the object lives.
class KitBundle {
public:
    explicit KitBundle(bool withArtwork = true) : dir_("kit-bundle")
    {
        const std::filesystem::path resources = dir_.path() + "/Kit.app/Contents/Resources";
        std::filesystem::create_directories(resources);
        if (withArtwork)
            for (const auto& file : std::filesystem::directory_iterator(VELMORA_UIKIT_RESOURCE_DIR))
                std::filesystem::copy_file(file.path(), resources / file.path().filename());
        VLImageManager::setResourceBundle(ns::Bundle::bundleWithPath(dir_.path() + "/Kit.app"));
    }
    ~KitBundle() { VLImageManager::setResourceBundle(nullptr); }
    std::string resources() const { return dir_.path() + "/Kit.app/Contents/Resources"; }
    const ScratchDir& dir() const { return dir_; }

private:
    ScratchDir dir_;
};

// Drives Qt's animations by hand: nothing moves until advanceBy.
class ManualAnimationClock : public QAnimationDriver {
public:
    ManualAnimationClock() { install(); }
    ~ManualAnimationClock() override { uninstall(); }
    // Moves the clock on; animations started since the last call join in
    // first (Qt registers them from the event loop).
    void advanceBy(qint64 milliseconds)
    {
        // Joining takes Qt a few posted calls.
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
        advance(); // the animations that just joined start from now
        elapsed_ += milliseconds;
        advance();
        QCoreApplication::processEvents();
    }
    // Counted from when Qt starts the driver (its first animation).
    qint64 elapsed() const override { return elapsed_; }

protected:
    void start() override
    {
        elapsed_ = 0;
        QAnimationDriver::start();
    }

private:
    qint64 elapsed_ = 0;
};

// The application made, and every text message kept in log.
class KitLoggingTest : public testing::Test {
protected:
    void SetUp() override
    {
        testApplication();
        KT::log::set_logger(log);
    }
    void TearDown() override { KT::log::remove_logger(); }

    std::shared_ptr<TextLogCapture> log = std::make_shared<TextLogCapture>();
};

} // namespace velmora_test
