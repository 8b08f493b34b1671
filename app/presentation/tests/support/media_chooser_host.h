// Test support of the media chooser: its list shown in a window of its own,
// and the entries' titles in list order.
#pragma once

#include <QVBoxLayout>
#include <QWidget>

#include <string>
#include <vector>

#include "app/presentation/media_chooser_view_controller.h"
#include "app/presentation/status_view.h"

namespace velmora_test {

// The chooser's view laid out in a shown window of the size.
class MediaChooserHost {
public:
    MediaChooserHost(VLMediaChooserViewController& chooser, int width, int height)
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(chooser.view());
        window.resize(width, height);
        window.show();
    }
    QWidget window;
};

inline std::vector<std::string> chooserTitles(VLMediaChooserViewController& chooser)
{
    std::vector<std::string> out;
    auto* model = chooser.contentModel();
    for (int row = 0; row < model->rowCount(); ++row)
        out.push_back(model->index(row).data().toString().toStdString());
    return out;
}

} // namespace velmora_test
