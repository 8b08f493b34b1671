// KTRevealButton: the small borderless button beside a search result that
// shows the item in the file manager, and KTRevealButtonCell, which draws
// it (and which a result delegate draws with, hit-testing its frame).
//
//   auto* reveal = new KTRevealButton(row);
//   reveal->setItemPath("/home/jane/Videos/big.iso");   // a click selects it in a file-manager window
//
// The picture is the kit's reveal glyph, an arrow to the right in a ring,
// tinted like a template image with the palette's button text (its
// highlighted text while pressed, a momentary change), scaled proportionally
// up or down to fill the frame's square; no title, no border. A click asks
// the session's file manager (org.freedesktop.FileManager1.ShowItems,
// else xdg-open on the folder: platform/workspace) and logs why when
// neither could be reached. Main thread only.
#pragma once

#include <QPushButton>
#include <QRectF>

#include <string>

class KTRevealButtonCell {
public:
    // The glyph's square in frame: the largest centred square, floored.
    static QRectF imageRectForFrame(const QRectF& frame);
    void drawWithFrame(QPainter& painter, const QRectF& frame, const QPalette& palette, bool pressed,
                       bool enabled = true) const;
};

class KTRevealButton : public QPushButton {
public:
    explicit KTRevealButton(QWidget* parent = nullptr);

    const std::string& itemPath() const { return path_; }
    void setItemPath(std::string path);
    // Shows the item now; false (with why) when there is none or the file
    // manager could not be asked.
    bool reveal(std::string& why) const;

    QSize sizeHint() const override { return {16, 16}; }
    QSize minimumSizeHint() const override { return {12, 12}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    KTRevealButtonCell cell_;
    std::string path_;
};
