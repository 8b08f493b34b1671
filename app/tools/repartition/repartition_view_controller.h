// VLRepartitionViewController: the page of the Repartition tool for a whole
// drive. It reads the drive's partition map, shows it as a pie beside a list
// of partitions, offers the actions Add, Delete, Resize, Move and Rename as
// tabs and Hide or Reveal and Reset in the tabs' gear menu, shows the pane
// of the current action, previews a move or a resize in the pie, asks the
// user to confirm, and has the operations build the action's task, which it
// runs on the drive's task controller. The map is read again after every
// operation, and whenever the page shows again or the drive's information
// changes while it shows and the map read then differs from the one shown.
//
//   auto page = VLToolViewController::create<VLRepartitionViewController>(VLRepartitionToolID);
//   page->setOperations(operations);                  // a VLRepartitionOperations
//   page->setRepresentedObject(VLRepresentedObject(disk));
//
// The page is disabled while a map is read and while an operation runs; a
// read that fails leaves its reason in the progress description and the
// page disabled until the next reset. Main thread only.
#pragma once

#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/presentation/tool_view_controller.h"
#include "app/tools/repartition/repartition_model.h"
#include "app/tools/repartition/repartition_operations.h"
#include "app/tools/repartition/repartition_panes.h"
#include "app/views/repart_tabs_view.h"

class VLRepartitionPartitionListModel;

inline constexpr char VLRepartOperationInProgressText[] =
    "This action cannot be performed while an operation is in progress.";
inline constexpr char VLRepartActionUnavailableText[] = "This action cannot be performed on the selected partition.";
inline constexpr char VLRepartConfirmTitle[] = "Repartition Data Loss Warning";
inline constexpr char VLRepartConfirmMessage[] =
    "Please ensure you have a current backup before using Repartition. Repartition edits critical drive layout "
    "structures; if the computer loses power or a drive error occurs, complete data loss of all volumes on the drive "
    "can occur. Once begun repartition operations cannot be canceled.";

class VLRepartitionViewController : public VLToolViewController, public VLRepartTabsViewDelegate {
public:
    enum : long { tabIndexAdd = 0, tabIndexDelete = 1, tabIndexResize = 2, tabIndexMove = 3, tabIndexRename = 4 };

    ~VLRepartitionViewController() override;
    std::string className() const override { return "VLRepartition"; }
    static void registerPageClass();

    // What builds the operations' tasks (none: every action reports that it
    // cannot be carried out).
    void setOperations(std::shared_ptr<VLRepartitionOperations> operations) { operations_ = std::move(operations); }
    // The operations every page made from now on starts with (none unless
    // set; the operations' module sets its own at start-up).
    static void setDefaultOperations(std::shared_ptr<VLRepartitionOperations> operations);
    // What reads the map (velmorad's table read unless set).
    void setMapLoader(VLRepartitionMapLoader loader) { loader_ = std::move(loader); }
    // What gives an HFS+ volume's summary for a resize (velmorad unless set).
    using SummarySource = std::function<std::optional<ns::Dict>(const VLRepartRow& row)>;
    void setSummarySource(SummarySource source) { summarySource_ = std::move(source); }

    // --- the page's life -----------------------------------------------------------------
    void loadToolView() override;
    void representedObjectDidChange() override;
    void toolWillAppear() override;
    void toolWillDisappear() override;
    void helpViewDidHide() override;
    void progressButtonClicked(QAbstractButton* sender) override;
    void taskDidTerminate(const ns::Notification& notification) override;
    bool hasResetState() const override { return true; }
    void resetState() override;
    bool toolWritesToItems() const override { return true; }

    // --- the map -----------------------------------------------------------------------------
    void loadPartitionMap();
    std::shared_ptr<VLTask> loadPartitionMapTask() const { return loadPartitionMapTask_; }
    // Reads the map afresh and resets the page when it differs from the one
    // shown.
    void resetStateIfMediaContentChanged();
    void setVolumeList(std::vector<VLRepartRow> rows);
    const VLRepartitionModel& model() const { return model_; }
    const std::optional<std::string>& privateCachedMediaGenerationID() const
    {
        return model_.privateCachedMediaGenerationID();
    }
    // The error text of the last failed read (empty: none).
    const std::string& loadError() const { return loadError_; }

    // --- state -----------------------------------------------------------------------------------
    bool enabled() const { return model_.enabled(); }
    void setEnabled(bool enabled);
    VLRepartRow selectedVolumeInformation() const { return model_.selectedVolumeInformation(); }
    void updateEditStateWithVolumeInformation(const VLRepartRow& row);
    void updateCurrentAction();

    // --- views (null before the page's view is made) ---------------------------------------
    VLPieChartDriveView* pieChartView() const { return pie_; }
    VLRepartTabsView* tabsView() const { return tabs_; }
    QListView* partitionsTableView() const { return list_; }
    VLRepartitionPartitionListModel* partitionsModel() const { return listModel_; }
    QWidget* disabledView() const { return disabledView_; }
    QLabel* disabledViewField() const { return disabledViewField_; }
    QWidget* deleteView() const { return deleteView_; }
    QWidget* noActionSelectedView() const { return noActionSelectedView_; }
    QMenu* advancedMenu() const { return advancedMenu_; }
    VLRepartitionAddViewController& addVolumeViewController() { return add_; }
    VLRepartitionMoveViewController& moveVolumeViewController() { return move_; }
    VLRepartitionResizeViewController& resizeVolumeViewController() { return resize_; }
    VLRepartitionRenameViewController& renameVolumeViewController() { return rename_; }

    // --- previews ------------------------------------------------------------------------------
    void showProposedMoveInPieChart(const VLRepartMoveSet& moveSet, int location);
    void showProposedResizeInPieChart(std::uint64_t proposedBytes);
    void hideProposedPreview();

    // --- actions (the gear menu's) -----------------------------------------------------------
    void hideHandler();
    void revealHandler();
    void rebuildHandler();

    // VLRepartTabsViewDelegate
    QMenu* actionMenuForRepartTabs(VLRepartTabsView& tabs) override;
    bool repartTabsCanSelectTitleAtIndex(VLRepartTabsView& tabs, long index) override;
    QWidget* repartTabsViewForIndex(VLRepartTabsView& tabs, long index, bool* stretch) override;
    void repartTabsSelectionDidChange(VLRepartTabsView& tabs) override;

    // Made by create<>(): the page's observers and its default map reader.
    void initWithToolID(const std::string& toolID) override;

private:
    void updatePartitionMapTask(const VLRepartitionLoadedMap& map, bool check);
    void loadPartitionMapDidTerminate(const std::shared_ptr<VLTask>& task);
    void pieSelectionDidChange(long index);
    void listSelectionDidChange();
    std::optional<std::string> generationIDFor(const VLRepartitionLoadedMap& map,
                                               const std::vector<VLRepartRow>& rows) const;
    void prepareAdd();
    void prepareMove();
    bool prepareResize();
    void addHandler();
    void removeHandler();
    void moveHandler();
    void resizeHandler();
    void renameHandler();
    void hideRevealHandler(bool reveal);
    void actionConfirmation(const std::string& okTitle, const std::string& detail, std::function<void()> then);
    void actionPreflight();
    // Builds through the operations and runs; an error becomes an alert.
    void runBuiltTask(const std::function<std::shared_ptr<VLTask>(VLRepartitionOperations&,
                                                                  const VLRepartitionOperationContext&)>& build);
    void runTask(const std::shared_ptr<VLTask>& task);
    VLRepartitionOperationContext operationContext() const;
    void setProgressDescription(const QString& text);
    void setProgressButtonEnabled(bool enabled);
    std::shared_ptr<VLRepartitionViewController> self();

    VLRepartitionModel model_;
    std::shared_ptr<VLRepartitionOperations> operations_;
    VLRepartitionMapLoader loader_;
    SummarySource summarySource_;
    std::shared_ptr<VLTask> loadPartitionMapTask_;
    std::shared_ptr<VLTask> checkTask_;
    std::optional<std::string> mapDigest_;
    std::string loadError_;
    std::string subtoolName_;
    bool recheck_ = false;
    ns::NotificationCenter::ObserverToken updateObserver_;
    std::vector<ns::NotificationCenter::ObserverToken> lifeObservers_;
    int pieObserver_ = 0;
    bool syncingSelection_ = false;

    QPointer<VLPieChartDriveView> pie_;
    QPointer<QListView> list_;
    VLRepartitionPartitionListModel* listModel_ = nullptr;
    QPointer<VLRepartTabsView> tabs_;
    QPointer<QWidget> noActionSelectedView_, deleteView_, disabledView_;
    QPointer<QLabel> disabledViewField_;
    QPointer<QMenu> advancedMenu_;
    VLRepartitionAddViewController add_;
    VLRepartitionMoveViewController move_;
    VLRepartitionResizeViewController resize_;
    VLRepartitionRenameViewController rename_;
};
