// A choice in a page's drive chooser made as a click makes it: the row is
// selected and the page, the chooser's delegate, is told (the list tells
// its delegate of a click only, not of a selection made in code).
#pragma once

#include <algorithm>
#include <string>

#include "app/presentation/media_chooser_view_controller.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/tools/tests/support/page_test_support.h"

namespace pages_test {

// False, with the reason, when the chooser does not offer media.
inline bool clickInChooser(VLMediaChooserViewController& chooser, VLMediaChooserDelegate& page, const KTMediaRef& media,
                           std::string& why)
{
    toolpage_test::settle();
    const auto& listed = chooser.content();
    const auto at = std::find(listed.begin(), listed.end(), media);
    if (at == listed.end()) {
        why = (media ? media->bsdName() : std::string("nothing")) + " is not offered";
        return false;
    }
    chooser.view()->setSelectionIndexes(VLIndexSet{static_cast<std::size_t>(at - listed.begin())});
    runUntil([&] { return chooser.chosenMedia() == media; });
    page.chooserDidChooseMedia(chooser, media);
    return chooser.chosenMedia() == media;
}

} // namespace pages_test
