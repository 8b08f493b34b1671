// VLInfoViewController: the page of the Information tool. It shows, as
// selectable text, the disk model's information report of a drive,
// partition or volume: first a red paragraph when the drive's health is
// critical, then the report of each of the item's volumes (when it has more
// than one the user can reach), each followed by a dotted rule, then the
// item's own report. "Save" writes the text to a file the user chooses.
//
//   auto page = VLToolViewController::create<VLInfoViewController>(kInformationToolID);
//   page->setRepresentedObject(VLRepresentedObject(media));   // update() fills the text
//
// The drive's S.M.A.R.T. status is asked again first, on a shared work
// queue (the question may block); the text is made on the main thread once
// the answer is in, and dropped when the page has moved to another item
// meanwhile. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/presentation/tool_view_controller.h"

class KTMedia;
class KTMediaController;
class QTextEdit;

inline constexpr char kVLInformationToolID[] = "C72F1147-F31C-438E-95A9-772B89DE9550";
// What separates one volume's report from the next.
inline constexpr char kVLInfoReportSeparator[] = "\n┉┉┉┉\n";

class VLInfoViewController : public VLToolViewController {
public:
    std::string className() const override { return "VLInfo"; }
    void loadToolView() override;
    void update() override;
    bool saveDocument() override;

    // The text view (null before the page's view is made).
    QTextEdit* textView() const;

    // The disk model whose reports and S.M.A.R.T. answers the page shows:
    // the process's own unless set.
    void setMediaController(std::shared_ptr<KTMediaController> controller) { controller_ = std::move(controller); }
    // Asks the drive of media for its S.M.A.R.T. status now (may block);
    // the disk model's question unless set (tests).
    using SMARTRefresh = std::function<void(const std::shared_ptr<KTMedia>& media)>;
    void setSMARTRefresh(SMARTRefresh refresh) { refresh_ = std::move(refresh); }

    // The file name the save panel proposes for an item of that display
    // name: "<name> Velmora Details.txt", made a safe single name.
    static std::string proposedFileName(const std::string& displayName);
    // Writes text to path in UTF-8 so that the former file stays whole
    // until the new one is complete; false (with why) when it fails.
    static bool writeReport(const std::string& path, const std::string& text, std::string* why = nullptr);

private:
    std::shared_ptr<KTMediaController> mediaController() const;
    void showText(const std::shared_ptr<KTMedia>& media);

    std::shared_ptr<KTMediaController> controller_;
    SMARTRefresh refresh_;
};
