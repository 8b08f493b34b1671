// VLDefragViewController: the page of the Defragment tool for an HFS+
// volume. It shows the volume's block map (a fragmentation-information run
// through velmorad fills it), a verdict line, and on a second tab the
// fragmented files, where files inside a package can be folded into one row
// per package ("DefragShowPackageContents"). The button checks the free
// space, asks, and queues unmount → boot-zone scan → verify → defragment →
// mount on the volume's task controller.
//
//   auto page = VLToolViewController::create<VLDefragViewController>(VLDefragmentToolID);
//   page->setRepresentedObject(VLRepresentedObject(volume));   // starts the run
//   page->runTool();                                            // free space, confirm, chain
//
// Package lookups of arriving files run on a serial queue of the page's
// own, package sizes on a worker queue; both hand their results to the main
// queue, where the page drops those of a run that is no longer current.
// Main thread only.
#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTabWidget>
#include <QTableWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/presentation/tool_view_controller.h"
#include "app/views/defrag_view.h"
#include "app/views/scrub_view.h"
#include "tasks/operations/defrag_tasks.h"

class DefragScrubView;
class QFrame;
class QLabel;
class QCheckBox;
class QTabWidget;
class QTableWidget;
class VLDefragScrollView;
class VLDefragView;
namespace ns {
class OperationQueue;
}

inline constexpr char kVLDefragShowPackageContentsKey[] = "DefragShowPackageContents";
inline constexpr char kVLFragWarningThresholdKey[] = "fragWarningThreshold";
inline constexpr char kVLDefragNotEnoughSpaceMessage[] =
    "There is not enough free space to defragment this volume. You can use the Find Large Files / Find Duplicates "
    "utilities to identify and remove unused files.";
inline constexpr char kVLDefragSSDNote[] = "If defragment is started on SSD it can reduce the number of write cycles.";
inline constexpr char kVLDefragCancelMessage[] = "No data will be lost, but portions of the drive may still be fragmented.";

// A package's row of the list: the fragmented files inside it.
struct VLPackageFragFile {
    std::string path;
    std::string displayName;
    std::vector<VLFragmentedFile> files;
    std::uint64_t fragmentCount = 0;
    std::uint64_t size = 0;
    std::uint64_t numberOfFragments() const { return fragmentCount; }
};

// One row of the list: a file or a package.
struct VLDefragListRow {
    std::shared_ptr<const VLFragmentedFile> file;
    std::shared_ptr<VLPackageFragFile> package;
    const std::string& path() const { return package ? package->path : file->path; }
    const std::string& displayName() const { return package ? package->displayName : file->displayName; }
    std::uint64_t size() const { return package ? package->size : file->size; }
    std::uint64_t numberOfFragments() const { return package ? package->fragmentCount : file->numberOfFragments(); }
};

class VLDefragViewController : public VLToolViewController {
public:
    ~VLDefragViewController() override;
    std::string className() const override { return "VLDefrag"; }
    static std::string nibName() { return "VL4Defrag"; }
    void loadToolView() override;
    void representedObjectDidChange() override;
    void helpViewDidHide() override;
    void progressButtonClicked(QAbstractButton* sender) override;
    void cancelToolOperation(QAbstractButton* sender) override;

    // --- the fragmentation-information run ------------------------------------------
    void startFragInfo();
    void terminateFragInfoTask();
    void fileFound(const VLFragmentedFile& file, const std::shared_ptr<VLFragInfoTask>& task);
    void regroupPackages();
    const std::shared_ptr<VLFragInfoTask>& fragInfoTask() const { return fragInfoTask_; }
    std::uint64_t numberOfFragmentedFiles() const { return numberOfFragmentedFiles_; }
    std::uint32_t zoom() const { return zoom_; }

    // The nearest folder at or above url (a path) that is a package, looking
    // at no more than 256 folders; none at "/" or an empty path.
    static std::optional<std::string> topPackageURLForURL(const std::optional<std::string>& url);
    // Blocks of the volume per map block for N blocks on a map of capacity
    // squares: the smallest power of two 2^n (n ≤ 29) with N >> n ≤
    // capacity, else 2^30.
    static std::uint32_t zoomForBlocks(std::uint64_t blocks, std::uint64_t capacity);

    // --- verdict, free space ---------------------------------------------------------
    QString fragInfoMessageForUsedSpace(double used, double total) const;
    // The verdict for a media (the recommendation needs the media's kind
    // and fill) and the threshold in percent.
    static QString fragInfoMessage(double used, double total, const KTMedia* media, double threshold);
    bool canDefragMedia(KTMedia& media) const;
    // The same with the machine's physical memory given.
    static bool canDefragMedia(KTMedia& media, std::uint64_t physicalMemory);
    void enableProgressButton();

    // --- task monitor actions ---------------------------------------------------------
    void taskDidRun(const ns::Notification& n) override;
    void taskDidTerminate(const ns::Notification& n) override;
    void defragProgressUpdate(const ns::Notification& n);
    void fragInfoDidTerminate(const ns::Notification& n);

    void showScrubView(bool show);
    void doubleClickedFiles();

    // --- views (null before the page's view is made) ----------------------------------
    VLDefragView* diskMapView() const;
    VLDefragScrollView* diskMapScrollView() const { return scroll_; }
    QTabWidget* tabView() const { return tabView_; }
    QTableWidget* fileFragmentsTableView() const { return table_; }
    QCheckBox* showPackageContentsBox() const { return showContents_; }
    QLabel* fragmentedFilesLabel() const { return countLabel_; }
    QFrame* colorSwatch(int type) const;
    // The list's rows in their order (fragments, descending).
    const std::vector<VLDefragListRow>& rows() const { return rows_; }
    const std::map<std::string, std::shared_ptr<VLPackageFragFile>>& groupedFiles() const { return groupedFiles_; }

private:
    void objectOrHelpChanged();
    void addRow(VLDefragListRow row);
    void removePackageRow(const VLPackageFragFile* package);
    void reloadTable();
    void queueDefragChain();
    bool showPackageContents() const;

    QPointer<QTabWidget> tabView_;
    QPointer<VLDefragScrollView> scroll_;
    QPointer<DefragScrubView> scrub_;
    QPointer<QTableWidget> table_;
    QPointer<QCheckBox> showContents_;
    QPointer<QLabel> countLabel_;
    std::vector<QPointer<QFrame>> swatches_;
    double scrubDefragViewSpacing_ = 8;
    bool scrubShown_ = true;
    std::uint32_t zoom_ = 1;
    std::map<std::string, std::shared_ptr<VLPackageFragFile>> groupedFiles_;
    std::vector<VLDefragListRow> rows_;
    std::shared_ptr<ns::OperationQueue> fragQ_;
    std::shared_ptr<ns::OperationQueue> sizeQ_;
    std::uint64_t numberOfFragmentedFiles_ = 0;
    bool startDefrag_ = false;
    bool infoArrived_ = false;
    std::shared_ptr<VLFragInfoTask> fragInfoTask_;
    std::shared_ptr<VLTaskMonitor> fragInfoMonitor_;
    ns::NotificationCenter::ObserverToken defaultsToken_;
    bool lastShowContents_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
