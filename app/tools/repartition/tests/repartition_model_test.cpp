/*
 * Checks the rules by which partition rows may be renamed, added, removed, moved, resized or
 * hidden, using rows built in memory. A test lists raw sizes, a fixture lays them end to end and
 * turns them into display rows, pairing them with media registered beforehand, and a model
 * receives those rows and a map type. The model answers with a move set, an edit state, a new row
 * or size bounds, which are compared with tables of cases placed close around the limits. Media
 * must be registered before the rows that name them are built.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tools/repartition/repartition_model.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/media_provider.h"

namespace {

// A block is 512 bytes here: 2048 blocks make the 1048576 bytes of MiBBytes. Row positions and
// sizes use the plain names, requests and bounds the ones ending in Bytes; mixing them puts a
// value off by a factor of 512.
constexpr std::int64_t MiB = 2048; // blocks
constexpr std::int64_t GiB = 1024 * MiB;
constexpr std::uint64_t MiBBytes = 1048576;
constexpr std::uint64_t GiBBytes = 1024 * MiBBytes;

// The start is left out because Drive::rows derives it from the sizes before. The defaults let a
// row be written as type and size alone; bsd is needed where a row should find media, and flags
// where a test turns on the master boot record bits.
struct Raw {
    const char* type;
    std::int64_t size;
    const char* bsd = "";
    std::int64_t flags = 7;
};

// velmorad's rows for a map laid out from 2048 on, turned into display rows.
class Drive {
public:
    Drive() : table_(KTMediaTable::create("/dev/null", "/nonexistent")) {}

    // The name links media and rows: a Raw with the same bsd finds this media when rows is called
    // later. Content is set for non-empty text alone, so media added without it is given no such
    // key rather than an empty one.
    std::shared_ptr<KTMedia> add(const std::string& bsd, KTMediaFSType type, const std::string& content = "")
    {
        auto m = KTMedia::initWithDeviceName(bsd, {});
        m->modify([&](KTMediaFields& f) {
            f.e_fsType = type;
            f.e_volName = bsd;
            if (!content.empty()) f.e_media.set("Content", content);
        });
        table_->add(m);
        return m;
    }

    // Rows touch with no hole between them, so a test can work out a position by adding sizes.
    // With 500 MiB first, that row starts at 2048 and the next at 2048 + 1024000 = 1026048. Tests
    // index the result in the order of raw, which relies on the conversion keeping that order and
    // dropping no row.
    std::vector<VLRepartRow> rows(const std::vector<Raw>& raw, std::int64_t scheme = 2) const
    {
        ns::Array entries;
        std::int64_t start = 2048;
        int index = 0;
        for (const auto& r : raw) {
            entries.push_back(ns::Value(ns::Dict{{"index", index++}, {"type", r.type}, {"name", "n"}, {"start", start},
                                                 {"size", r.size}, {"bsdname", r.bsd}, {"flags", r.flags}}));
            start += r.size;
        }
        return VLPartitionEntriesForDisplay(scheme, entries, table_.get());
    }

private:
    std::shared_ptr<KTMediaTable> table_;
};

// The model gets no disk, so the map type has to be passed in. It may differ from the scheme the
// rows were built for, which lets a test read the same flags under two kinds of map.
VLRepartitionModel modelOf(std::vector<VLRepartRow> rows, int tableType)
{
    VLRepartitionModel model;
    model.setPartitionTableType(tableType);
    model.setVolumeList(std::move(rows));
    return model;
}

// The fallback of -1 cannot pass for a real position, because laid-out rows start at 2048 or
// later.
std::int64_t start(const VLRepartRow& r) { return r.row.get("start").int64Value(-1); }
std::int64_t size(const VLRepartRow& r) { return r.row.get("size").int64Value(-1); }

// The slots are the row before, the row itself and the row after. An empty row prints as [], so a
// missing neighbour keeps its place in the text and the two sides cannot be confused.
std::string names(const VLRepartMoveSet& set)
{
    std::string out;
    for (const auto& r : set) out += "[" + r.row.get("type").stringValue() + "]";
    return out;
}

// A master boot record: a primary partition, free space outside the
// extended partition (every entry in use), inside it a logical HFS+
// partition and free space, then free space and a primary partition after
// it. velmorad's row flags say which side a row is on.
TEST(RepartitionRules, OnAMasterBootRecordRowsStayOnTheirSideOfTheExtendedPartition)
{
    constexpr std::int64_t logical = VLRepartMBRLogicalFlag, noEntry = VLRepartMBRNoEntryFlag;
    Drive drive;
    drive.add("sdq5", kKTMediaFSTypeHFSPlusJ);
    // Rows 2 and 3 carry the logical flag and lie inside the extended partition. Rows 1 and 4 are
    // free space that would need a new entry, and rows 0 and 5 have no flag set.
    const auto rows = drive.rows({{"Linux", GiB, "sdq1", 0},
                                  {"Apple_Free", 500 * MiB, "", noEntry},
                                  {"Apple_HFS", GiB, "sdq5", logical},
                                  {"Apple_Free", 300 * MiB, "", logical},
                                  {"Apple_Free", 400 * MiB, "", noEntry},
                                  {"MSDOS", GiB, "sdq2", 0}},
                                 3);
    // Free space without an entry to spare cannot take a new volume, however large it is. It can
    // still take a moved one: row 0 may move into row 1, since a move keeps the partition's own
    // index.
    struct Case {
        std::size_t row;
        int tableType;
        const char* what;
        std::string moveSet;
        bool add, move, lacksEntry;
    } cases[] = {
        {0, 3, "a primary partition before free space outside", "[][Linux][Apple_Free]", false, true, false},
        {1, 3, "free space outside with every entry in use", "[Linux][Apple_Free][]", false, false, true},
        {1, 2, "the same flags on a GUID map mean nothing", "[Linux][Apple_Free][Apple_HFS]", true, false, false},
        {2, 3, "the first logical partition: the free space outside is not its neighbour",
         "[][Apple_HFS][Apple_Free]", false, true, false},
        {2, 2, "the same row on a GUID map", "[Apple_Free][Apple_HFS][Apple_Free]", false, true, false},
        {3, 3, "free space inside the extended partition", "[Apple_HFS][Apple_Free][]", true, false, false},
        {4, 3, "free space after the extended partition", "[][Apple_Free][MSDOS]", false, false, true},
        {5, 3, "a primary partition after it", "[Apple_Free][MSDOS][]", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto model = modelOf(rows, c.tableType);
        EXPECT_EQ(names(model.makeMoveSetWithVolumeInformation(rows[c.row])), c.moveSet);
        const auto state = model.editStateForVolumeInformation(rows[c.row]);
        EXPECT_EQ(state.add, c.add);
        EXPECT_EQ(state.move, c.move);
        EXPECT_EQ(model.lacksMapEntry(rows[c.row]), c.lacksEntry);
    }
    // The logical HFS+ volume grows into the free space inside only: its
    // after row is that one, whatever lies beyond the extended partition.
    auto model = modelOf(rows, 3);
    // Slot 2 is the row after. Starts are compared because rows 3 and 4 are both Apple_Free and
    // would look alike through names.
    const auto set = model.makeMoveSetWithVolumeInformation(rows[2]);
    EXPECT_EQ(start(set[2]), start(rows[3]));
}

TEST(RepartitionRules, ActionsFollowTheRowItsSizeAndThePage)
{
    Drive drive;
    // sdq1, sdq7 and sdq9 are not added, so their rows have to be judged by type alone. sdq5 and
    // sdq6 are the reverse: their rows say MSDOS and Unknown, and it is the Content of their media
    // that bars them from editing.
    drive.add("sdq2", kKTMediaFSTypeHFSPlusJ);
    drive.add("sdq4", kKTMediaFSTypeExFAT);
    drive.add("sdq5", kKTMediaFSTypeFAT, "EFI");
    drive.add("sdq6", kKTMediaFSTypeUnknown, "21686148-6449-6e6f-744e-656564454649");
    drive.add("sdq8", kKTMediaFSTypeHFSPlusJ, "Hidden_HFS");
    const auto rows = drive.rows({{"EFI System Partition", 200 * MiB, "sdq1"},
                                  {"Apple_HFS", 2 * GiB, "sdq2"},
                                  {"Apple_Free", 178 * MiB},
                                  {"ExFAT", GiB, "sdq4"},
                                  {"Apple_Free", 178 * MiB - 1},
                                  {"MSDOS", 300 * MiB, "sdq5"},
                                  {"Unknown", MiB, "sdq6"},
                                  {"BIOS Boot Partition", MiB, "sdq7"},
                                  {"Hidden_HFS", GiB, "sdq8"},
                                  {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", GiB, "sdq9"}});
    ASSERT_EQ(rows.size(), 10u);
    auto model = modelOf(rows, 2);
    // 178 MiB is the 128 MiB gap plus the 50 MiB below which nothing is added; rows 2 and 4 stand
    // one block apart around it. Row 8 has no free neighbour and cannot move, yet it may be
    // resized because shrinking needs no space after it. Row 3 may move but not be resized, unlike
    // the HFS+ rows.
    struct Case {
        std::size_t row;
        const char* what;
        VLRepartEditState want;
    } cases[] = {
        // rename add remove move resize hide
        {0, "the EFI system partition", {false, false, false, false, false, false}},
        {1, "an HFS+ volume with 178 MiB free after it", {true, false, true, true, true, true}},
        {2, "178 MiB of free space", {false, true, false, false, false, false}},
        {3, "exFAT between 178 MiB and one block less", {true, false, true, true, false, false}},
        {4, "one block under 178 MiB", {false, false, false, false, false, false}},
        {5, "a FAT partition the disk model knows as EFI", {false, false, false, false, false, false}},
        {6, "a BIOS boot partition the map does not name", {false, false, false, false, false, false}},
        {7, "a BIOS boot partition by its name", {false, false, false, false, false, false}},
        {8, "a hidden HFS+ volume", {true, false, true, false, true, true}},
        {9, "a Linux partition without media", {false, false, true, false, false, false}},
    };
    for (const auto& c : cases) {
        const auto state = model.editStateForVolumeInformation(rows[c.row]);
        EXPECT_EQ(state.rename, c.want.rename) << c.what;
        EXPECT_EQ(state.add, c.want.add) << c.what;
        EXPECT_EQ(state.remove, c.want.remove) << c.what;
        EXPECT_EQ(state.move, c.want.move) << c.what;
        EXPECT_EQ(state.resize, c.want.resize) << c.what;
        EXPECT_EQ(state.hideReveal, c.want.hideReveal) << c.what;
        // Deletion can also be asked about without a model, and that answer must agree with the
        // edit state of an enabled page.
        EXPECT_EQ(VLRepartCanDeleteVolume(rows[c.row]), c.want.remove) << c.what;
    }
    // Both free rows count, including the one that is a block too small to add a volume to.
    EXPECT_EQ(model.freespaceSliceCount(), 2u);

    // A disabled page and nothing selected allow nothing.
    model.setEnabled(false);
    for (const auto& r : rows) {
        const auto state = model.editStateForVolumeInformation(r);
        EXPECT_FALSE(state.rename || state.add || state.remove || state.move || state.resize || state.hideReveal)
            << r.row.get("type").stringValue();
    }
    model.setEnabled(true);
    // -1 is no selection, 10 is one past the last of the ten rows and 99 lies well beyond. Each
    // must yield the empty row instead of reading outside the list, and the empty row in turn
    // allows no action and has no neighbours.
    for (int index : {-1, 10, 99}) {
        model.setSelectedItemIndex(index);
        const auto none = model.selectedVolumeInformation();
        EXPECT_EQ(none.row, VLRepartEmptyRow().row) << index;
        const auto state = model.editStateForVolumeInformation(none);
        EXPECT_FALSE(state.rename || state.add || state.remove || state.move || state.resize || state.hideReveal);
        EXPECT_EQ(names(model.makeMoveSetWithVolumeInformation(none)), "[][][]");
    }
    model.setSelectedItemIndex(3);
    EXPECT_EQ(model.selectedVolumeInformation().row, rows[3].row);
}

TEST(RepartitionRules, HideAndRevealNameTheirItem)
{
    Drive drive;
    drive.add("sdr1", kKTMediaFSTypeHFSPlusJ, "Hidden_HFS");
    drive.add("sdr2", kKTMediaFSTypeHFSPlusJ);
    drive.add("sdr3", kKTMediaFSTypeExFAT);
    const auto rows = drive.rows({{"Hidden_HFS", GiB, "sdr1"}, {"Apple_HFS", GiB, "sdr2"}, {"ExFAT", GiB, "sdr3"}});
    // Title and enabling are decided separately. The title follows whether the row is hidden,
    // while the item is enabled if the page is and the volume can be hidden at all. The exFAT row
    // therefore still reads Hide but stays disabled on an enabled page.
    struct Case {
        std::size_t row;
        bool enabled;
        bool reveal;
        const char* title;
        const char* toolTip;
        bool itemEnabled;
    } cases[] = {
        {0, true, true, "Reveal", "Reveal the selected partition.", true},
        {0, false, true, "Reveal", "Reveal the selected partition.", false},
        {1, true, false, "Hide", "Hide the selected partition.", true},
        {2, true, false, "Hide", "Hide the selected partition.", false},
    };
    for (const auto& c : cases) {
        const auto item = VLRepartHideRevealItemForVolumeInformation(rows[c.row], c.enabled);
        EXPECT_EQ(item.reveal, c.reveal) << c.row;
        EXPECT_EQ(item.title, c.title) << c.row;
        EXPECT_EQ(item.toolTip, c.toolTip) << c.row;
        EXPECT_EQ(item.enabled, c.itemEnabled) << c.row << " " << c.enabled;
    }
}

TEST(RepartitionRules, MoveNeedsAFreeNeighbourOfAtLeast129MiB)
{
    Drive drive;
    // The limit lies a full MiB above the 128 MiB gap: 129 MiB less one block is refused, 129 MiB
    // is accepted. A neighbour that is too small does not block the other side. In the last case
    // 128 MiB + 8 before is passed over and the 4 GiB after gives VLRepartMoveAfter.
    struct Case {
        std::int64_t before, after; // free blocks around a 1 GiB partition; 0: none
        bool movable;
        int location; // -1: none
    } cases[] = {
        {128 * MiB + 8, 0, false, -1},      {128 * MiB, 0, false, -1},        {129 * MiB - 1, 0, false, -1},
        {129 * MiB, 0, true, VLRepartMoveBefore}, {0, 129 * MiB, true, VLRepartMoveAfter},
        {129 * MiB, 4 * GiB, true, VLRepartMoveEither}, {128 * MiB + 8, 4 * GiB, true, VLRepartMoveAfter},
    };
    for (const auto& c : cases) {
        std::vector<Raw> raw;
        // A size of 0 leaves the row out, so that slot of the move set is the empty row and not
        // free space of no length. The partition's own index shifts with it, hence the choice of 1
        // or 0 below.
        if (c.before) raw.push_back({"Apple_Free", c.before});
        raw.push_back({"Linux_Filesystem", GiB});
        if (c.after) raw.push_back({"Apple_Free", c.after});
        const auto rows = drive.rows(raw);
        const auto model = modelOf(rows, 2);
        const auto set = model.makeMoveSetWithVolumeInformation(rows[c.before ? 1 : 0]);
        EXPECT_EQ(VLRepartCanMoveVolume(set), c.movable) << c.before << " " << c.after;
        // Asking for a location when neither side qualifies breaks a precondition and throws, so
        // VLRepartCanMoveVolume has to be asked first. ADD_FAILURE records a missing exception,
        // and the catch does not hide it.
        if (c.location < 0) {
            try {
                VLRepartitionModel::moveLocationForMoveSet(set);
                ADD_FAILURE() << "no location for " << c.before;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Repartition move invariant broken!");
            }
        } else {
            EXPECT_EQ(VLRepartitionModel::moveLocationForMoveSet(set), c.location) << c.before << " " << c.after;
        }
    }
}

TEST(RepartitionRules, MoveSetsAreTheNeighboursOrEmptyRows)
{
    Drive drive;
    const auto rows = drive.rows({{"EFI System Partition", 100 * MiB},
                                  {"Apple_Free", GiB},
                                  {"Apple_HFS", GiB},
                                  {"Apple_Free", GiB}});
    const auto model = modelOf(rows, 2);
    // The EFI partition gets an empty set although free space follows it, so it offers no
    // neighbour to move into. It still appears as the neighbour of row 1 in the next check.
    EXPECT_EQ(names(model.makeMoveSetWithVolumeInformation(rows[0])), "[][][]") << "the EFI row";
    EXPECT_EQ(names(model.makeMoveSetWithVolumeInformation(rows[1])), "[EFI System Partition][Apple_Free][Apple_HFS]");
    EXPECT_EQ(names(model.makeMoveSetWithVolumeInformation(rows[3])), "[Apple_HFS][Apple_Free][]") << "last row";
    // Neighbours come from the model's own list and not from the index stored in the row: this row
    // was laid out with index 2, yet here it is first and has nothing before it.
    const auto first = modelOf({rows[2], rows[3]}, 2);
    EXPECT_EQ(names(first.makeMoveSetWithVolumeInformation(rows[2])), "[][Apple_HFS][Apple_Free]") << "first row";
    auto stranger = rows[2];
    // No laid-out row starts at 1, so the copy matches nothing in the list even though its type
    // and size are those of row 2.
    stranger.row.set("start", 1);
    EXPECT_EQ(names(model.makeMoveSetWithVolumeInformation(stranger)), "[][][]") << "a row not in the list";
    EXPECT_EQ(names(modelOf({}, 2).makeMoveSetWithVolumeInformation(rows[2])), "[][][]") << "no rows";
}

TEST(RepartitionRules, MoveTargetsKeepTheGapWhereTheMapNeedsIt)
{
    Drive drive;
    // Size matters as well as direction and map type. 500 MiB may lie flush on a side where the
    // map asks for no gap, while 2 GiB keeps 128 MiB in both directions on the GUID and Apple maps
    // tried here.
    struct Case {
        const char* what;
        int tableType;
        std::int64_t partition;
        int location;
        std::int64_t wantOffset; // from the start of the free space before, or the end of the one after
    } cases[] = {
        {"small partition left on GUID keeps a gap", 2, 500 * MiB, VLRepartMoveBefore, 128 * MiB},
        {"small partition right on GUID lands flush", 2, 500 * MiB, VLRepartMoveAfter, 0},
        {"small partition left on APM lands flush", 1, 500 * MiB, VLRepartMoveBefore, 0},
        {"small partition right on MBR keeps a gap", 3, 500 * MiB, VLRepartMoveAfter, 128 * MiB},
        {"2 GiB left on GUID", 2, 2 * GiB, VLRepartMoveBefore, 128 * MiB},
        {"2 GiB right on GUID", 2, 2 * GiB, VLRepartMoveAfter, 128 * MiB},
        {"2 GiB left on APM", 1, 2 * GiB, VLRepartMoveBefore, 128 * MiB},
        {"2 GiB right on APM", 1, 2 * GiB, VLRepartMoveAfter, 128 * MiB},
    };
    for (const auto& c : cases) {
        const auto rows = drive.rows({{"Apple_Free", 3 * GiB}, {"Apple_HFS", c.partition}, {"Apple_Free", 3 * GiB}});
        const auto model = modelOf(rows, c.tableType);
        const auto moved = model.makeMoveInfoWithMoveSet(model.makeMoveSetWithVolumeInformation(rows[1]), c.location);
        // Take 500 MiB moved right: the free space after it ends at 2048 + 6 GiB + 500 MiB,
        // counted in blocks. Flush on GUID, the partition starts at 12584960. With the gap on a
        // master boot record it starts 262144 blocks earlier, at 12322816.
        const std::int64_t want = c.location == VLRepartMoveBefore
                                      ? start(rows[0]) + c.wantOffset
                                      : start(rows[2]) + size(rows[2]) - c.partition - c.wantOffset;
        EXPECT_EQ(start(moved), want) << c.what;
        EXPECT_EQ(size(moved), c.partition) << c.what;
        // The result is the old row at a new start. Losing its index or bsdname would detach it
        // from the partition it describes.
        for (const char* key : {"name", "type", "flags", "index", "bsdname"})
            EXPECT_EQ(moved.row.get(key), rows[1].row.get(key)) << c.what << " " << key;
    }
}

TEST(RepartitionRules, MovesThatWouldLeaveTheirSideAreRefused)
{
    Drive drive;
    // To the left the target lies 128 MiB into 129 MiB of free space, a move of 1 MiB. To the
    // right the space ends 10 MiB past the partition, so keeping 128 MiB there would put the
    // target 118 MiB left of where the partition stands now.
    const auto rows = drive.rows({{"Apple_Free", 129 * MiB}, {"Apple_HFS", 2 * GiB}, {"Apple_Free", 10 * MiB}});
    const auto model = modelOf(rows, 3);
    const auto set = model.makeMoveSetWithVolumeInformation(rows[1]);
    // Into 129 MiB before: one gap from its start still lies left of the partition.
    EXPECT_EQ(start(model.makeMoveInfoWithMoveSet(set, VLRepartMoveBefore)), start(rows[0]) + 128 * MiB);
    // 10 MiB after, less than the gap it must keep: the target would lie
    // left of the partition, over the space before it.
    EXPECT_THROW(model.makeMoveInfoWithMoveSet(set, VLRepartMoveAfter), std::logic_error);
    // VLRepartMoveEither says that both ways are open but names no target, so a direction has to
    // be picked first. std::invalid_argument derives from std::logic_error, which makes this the
    // narrower of the two checks.
    EXPECT_THROW(model.makeMoveInfoWithMoveSet(set, VLRepartMoveEither), std::invalid_argument);
    // This target would still lie 8 blocks left of the partition, in the proper direction, but 128
    // MiB + 8 is short of the 129 MiB that a move needs.
    const auto tight = drive.rows({{"Apple_Free", 128 * MiB + 8}, {"Apple_HFS", 2 * GiB}});
    const auto tightModel = modelOf(tight, 2);
    EXPECT_THROW(tightModel.makeMoveInfoWithMoveSet(tightModel.makeMoveSetWithVolumeInformation(tight[1]),
                                                    VLRepartMoveBefore),
                 std::logic_error);
}

TEST(RepartitionRules, AddPlacesTheVolumeAndKeepsTheGaps)
{
    Drive drive;
    // On an Apple map, 2 GiB before a partition gives up a gap at both ends, leaving 2048 - 256 =
    // 1792 MiB. A request for 1800 MiB is cut to 1792. One for 1760 would leave 32 MiB, under 50,
    // and grows to 1792. One for 1536 leaves 256 MiB and stays as asked.
    struct Case {
        const char* what;
        int tableType;
        std::vector<Raw> raw; // the free row is the one of type Apple_Free
        // Given in bytes, while the other sizes are blocks. It is a wish and not a promise: the
        // result may be smaller, to keep gaps or fit the space, or larger, when the remainder is
        // too small to be of use.
        std::uint64_t request;
        std::int64_t startOffset; // blocks from the free row's start; -1: nothing added
        std::int64_t blocks;
    } cases[] = {
        {"10 GiB of 20 GiB after a 2 GiB partition", 2, {{"Apple_HFS", 2 * GiB}, {"Apple_Free", 20 * GiB}},
         10 * GiBBytes, 128 * MiB, 10 * GiB},
        {"all of 5 GiB after 500 MiB", 2, {{"Apple_HFS", 500 * MiB}, {"Apple_Free", 5 * GiB}}, 5 * GiBBytes, 0,
         5 * GiB - 128 * MiB},
        {"500 MiB on APM before a partition", 1, {{"Apple_Free", 500 * MiB}, {"Apple_HFS", GiB}}, 500 * MiBBytes, -1, 0},
        {"500 MiB on MBR before a partition", 3, {{"Apple_Free", 500 * MiB}, {"Apple_HFS", GiB}}, 500 * MiBBytes, -1, 0},
        {"a remainder under 50 MiB is absorbed", 2, {{"Apple_Free", 1000 * MiB}}, 970 * MiBBytes, 0, 1000 * MiB},
        {"a remainder of 50 MiB stays free", 2, {{"Apple_Free", 1000 * MiB}}, 950 * MiBBytes, 0, 950 * MiB},
        {"APM: 1.5 GiB of 2 GiB before a partition is not enlarged", 1,
         {{"Apple_Free", 2 * GiB}, {"Apple_HFS", GiB}}, 1536 * MiBBytes, 128 * MiB, 1536 * MiB},
        {"APM: cut to keep both gaps", 1, {{"Apple_Free", 2 * GiB}, {"Apple_HFS", GiB}}, 1800 * MiBBytes, 128 * MiB,
         1792 * MiB},
        {"APM: 32 MiB short of both gaps is absorbed", 1, {{"Apple_Free", 2 * GiB}, {"Apple_HFS", GiB}},
         1760 * MiBBytes, 128 * MiB, 1792 * MiB},
        {"MBR at the end of the disk: a large volume keeps a gap before", 3, {{"Apple_HFS", GiB}, {"Apple_Free", 4 * GiB}},
         2 * GiBBytes, 128 * MiB, 2 * GiB},
        {"more than the free space asks for all of it", 2, {{"Apple_Free", 300 * MiB}}, 10 * GiBBytes, 0, 300 * MiB},
        {"under 50 MiB adds nothing", 2, {{"Apple_Free", 300 * MiB}}, 49 * MiBBytes, -1, 0},
        {"sizes are whole 4 KiB", 2, {{"Apple_Free", 100 * MiB + 5}}, 200 * MiBBytes, 0, 100 * MiB},
    };
    for (const auto& c : cases) {
        const auto rows = drive.rows(c.raw, c.tableType);
        const auto model = modelOf(rows, c.tableType);
        // The place of the free row varies between cases. The iterator is dereferenced without a
        // check, so a case must contain an Apple_Free row.
        const auto freeRow = *std::find_if(rows.begin(), rows.end(), VLRepartIsFreeRow);
        const auto added = model.makeAddInfoWithVolumeInformation(freeRow, "DATA", "ExFAT", c.request);
        // Having nothing to add is an empty result and not an exception, so a caller has to test
        // it before reading the row.
        if (c.startOffset < 0) {
            EXPECT_FALSE(added) << c.what;
            continue;
        }
        ASSERT_TRUE(added) << c.what;
        EXPECT_EQ(start(*added) - start(freeRow), c.startOffset) << c.what;
        EXPECT_EQ(size(*added), c.blocks) << c.what;
        // Eight blocks are 4 KiB. Free space of 100 MiB + 5 is 204805 blocks, of which 204800 are
        // used; rounding up instead would run past the end of the free row, which the next check
        // rules out.
        EXPECT_EQ(size(*added) % 8, 0) << c.what;
        EXPECT_LE(start(*added) + size(*added), start(freeRow) + size(freeRow)) << c.what;
        EXPECT_EQ(added->row.get("type").stringValue(), "ExFAT") << c.what;
        EXPECT_EQ(added->row.get("display_name").stringValue(), "DATA") << c.what;
        // The new volume takes the place of the free row in the map, so these values carry over
        // while type and display name are new.
        for (const char* key : {"name", "index", "flags"})
            EXPECT_EQ(added->row.get(key), freeRow.row.get(key)) << c.what << " " << key;
    }
    const auto rows = drive.rows({{"Apple_Free", GiB}});
    const auto untitled = modelOf(rows, 2).makeAddInfoWithVolumeInformation(rows[0], "", "MSDOS", 100 * MiBBytes);
    ASSERT_TRUE(untitled);
    EXPECT_EQ(untitled->row.get("display_name").stringValue(), "Untitled");

    // The kernel lists an Apple map's free entries as partitions, so a free
    // row may have media: the new volume's row is not that media, and its
    // file system is the format asked for, not the free entry's.
    drive.add("sdw3", kKTMediaFSTypeUnknown);
    const auto apm = drive.rows({{"Apple_Free", GiB, "sdw3"}}, 1);
    // Without this the null check on the new row would prove little, since the free row might have
    // had no media to begin with.
    ASSERT_TRUE(apm[0].media);
    const auto onApm = modelOf(apm, 1).makeAddInfoWithVolumeInformation(apm[0], "DATA", "MSDOS", 100 * MiBBytes);
    ASSERT_TRUE(onApm);
    EXPECT_EQ(onApm->media, nullptr);
    EXPECT_EQ(onApm->row.get("bsdname").stringValue(), "");
    EXPECT_EQ(VLRepartFSTypeForVolumeInformation(*onApm), kKTMediaFSTypeFAT);
}

TEST(RepartitionRules, TheDriveDecidesTheMapTypeUnlessSet)
{
    struct Case {
        const char* content;
        int type;
    } cases[] = {{"GUID_partition_scheme", 2}, {"Apple_partition_scheme", 1}, {"FDisk_partition_scheme", 3}, {"", 0}};
    for (const auto& c : cases) {
        auto disk = KTMedia::initWithDeviceName("sdw", {});
        disk->modify([&](KTMediaFields& f) { f.e_media.set("Content", c.content); });
        VLRepartitionModel model(disk);
        EXPECT_EQ(model.partitionTableType(), c.type) << c.content;
        // A type set by hand wins over the one read from the drive, even where the two differ.
        model.setPartitionTableType(1);
        EXPECT_EQ(model.partitionTableType(), 1);
    }
    // On a GUID drive a small partition moved left keeps its gap; on APM not.
    Drive drive;
    const auto rows = drive.rows({{"Apple_Free", GiB}, {"Apple_HFS", 100 * MiB}});
    auto disk = KTMedia::initWithDeviceName("sdw", {});
    disk->modify([](KTMediaFields& f) { f.e_media.set("Content", "GUID_partition_scheme"); });
    VLRepartitionModel model(disk);
    model.setVolumeList(rows);
    // No map type is set on this model, so the gap shows that the type read from the disk reaches
    // the move rules. The target is block 2048 + 262144 = 264192.
    EXPECT_EQ(start(model.makeMoveInfoWithMoveSet(model.makeMoveSetWithVolumeInformation(rows[1]), 0)),
              start(rows[0]) + 128 * MiB);
}

// Total and free are passed in 512-byte units despite the larger block size: the tests expect GiB
// less 600 * MiB to mean 424 MiB in use. The block size matters for the HFS+ size limit and for
// lastused, which counts in allocation blocks.
ns::Dict summary(std::int64_t total, std::int64_t free, std::int64_t blockSize = 4096, std::int64_t lastUsed = 100)
{
    return ns::Dict{{"totalBlocks", total}, {"free_blocks", free}, {"block_size", blockSize}, {"lastused", lastUsed}};
}

TEST(RepartitionRules, ResizeBoundsComeFromTheVolumeAndTheSpaceAfterIt)
{
    Drive drive;
    drive.add("sds1", kKTMediaFSTypeHFSPlusJ);
    // The minimum is the used space plus 128 MiB: 1024 - 600 + 128 = 552 MiB. The maximum adds the
    // free space after the partition if that is at least 178 MiB, and is otherwise the present
    // size. A volume that can grow is offered the maximum; one that can just shrink is offered the
    // midpoint, here (552 + 1024) / 2 = 788 MiB.
    struct Case {
        const char* what;
        std::int64_t partition, after; // blocks; after 0: a partition follows
        ns::Dict summary;
        const char* refusal;
        // With 512-byte allocation blocks the HFS+ limit is 512 * 4294967294 bytes, 1024 bytes
        // under 2 TiB. The partition and the space after it come to 2103 GiB, so that limit and
        // not the space sets the maximum. It must be computed in 64 bits, as the product does not
        // fit in 32.
        std::uint64_t minimum, maximum, proposed;
    } cases[] = {
        {"grows into 500 MiB", GiB, 500 * MiB, summary(GiB, 600 * MiB), nullptr, 424 * MiBBytes + 128 * MiBBytes,
         1524 * MiBBytes, 1524 * MiBBytes},
        {"178 MiB after it is room to grow", GiB, 178 * MiB, summary(GiB, 600 * MiB), nullptr, 552 * MiBBytes,
         1202 * MiBBytes, 1202 * MiBBytes},
        {"177 MiB after it: shrink only", GiB, 177 * MiB, summary(GiB, 600 * MiB), nullptr, 552 * MiBBytes,
         1024 * MiBBytes, 552 * MiBBytes + (600 - 128) * MiBBytes / 2},
        {"a partition after it: shrink only", GiB, 0, summary(GiB, 600 * MiB), nullptr, 552 * MiBBytes,
         1024 * MiBBytes, 552 * MiBBytes + (600 - 128) * MiBBytes / 2},
        {"the HFS+ limit of 2^32 - 2 allocation blocks", 3 * GiB, 2100 * GiB, summary(3 * GiB, GiB, 512), nullptr,
         2 * GiBBytes + 128 * MiBBytes, std::uint64_t{512} * 4294967294u, std::uint64_t{512} * 4294967294u},
        {"128 MiB free", GiB, 500 * MiB, summary(GiB, 128 * MiB), VLRepartNoFreeSpaceText, 0, 0, 0},
        {"one block more than 128 MiB free", GiB, 0, summary(GiB, 128 * MiB + 1), nullptr,
         896 * MiBBytes - 512 + 128 * MiBBytes, 1024 * MiBBytes, 1024 * MiBBytes - 512 + 256},
        {"no used block", GiB, 500 * MiB, summary(GiB, GiB), VLRepartCorruptText, 0, 0, 0},
        {"more used than the partition holds", GiB, 500 * MiB, summary(2 * GiB, 200 * MiB), VLRepartCorruptText, 0, 0,
         0},
    };
    for (const auto& c : cases) {
        std::vector<Raw> raw{{"Apple_HFS", c.partition, "sds1"}};
        // A partition of another kind takes the place of absent free space, so the volume has a
        // neighbour but no room to grow.
        raw.push_back(c.after ? Raw{"Apple_Free", c.after} : Raw{"Linux_Filesystem", GiB});
        const auto rows = drive.rows(raw);
        const auto bounds = modelOf(rows, 2).resizeBoundsForVolumeInformation(rows[0], c.summary);
        // Refusal depends on the volume and not on the space after it: 128 MiB free is refused
        // even with 500 MiB following. The sizes of a refused result are not looked at.
        if (c.refusal) {
            EXPECT_TRUE(bounds.refused) << c.what;
            EXPECT_EQ(bounds.title, "Cannot Resize Volume") << c.what;
            EXPECT_EQ(bounds.message, c.refusal) << c.what;
            continue;
        }
        EXPECT_FALSE(bounds.refused) << c.what << ": " << bounds.message;
        EXPECT_EQ(bounds.minimum, c.minimum) << c.what;
        EXPECT_EQ(bounds.maximum, c.maximum) << c.what;
        EXPECT_EQ(bounds.proposed, c.proposed) << c.what;
    }
}

TEST(RepartitionRules, ResizeRequestsUnder10MiBChangeNothing)
{
    Drive drive;
    const auto rows = drive.rows({{"Apple_HFS", GiB}});
    const std::uint64_t current = GiBBytes, maximum = 3 * GiBBytes;
    // A change has to reach 10 MiB in either direction to count. Near the top, a request less than
    // 50 MiB short of the maximum is raised to it, so no sliver is left behind; exactly 50 MiB
    // short is kept as asked.
    struct Case {
        std::uint64_t requested;
        bool minimal;
        std::uint64_t size;
    } cases[] = {
        {current, true, 0},
        {current + 10 * MiBBytes - 1, true, 0},
        {current - 10 * MiBBytes + 1, true, 0},
        {current + 10 * MiBBytes, false, current + 10 * MiBBytes},
        {current - 10 * MiBBytes, false, current - 10 * MiBBytes},
        {maximum - 50 * MiBBytes + 1, false, maximum},
        {maximum - 50 * MiBBytes, false, maximum - 50 * MiBBytes},
        {maximum, false, maximum},
        // Whole 4 KiB, as written: a grow rounds down, a shrink up.
        {current + 20 * MiBBytes + 1000, false, current + 20 * MiBBytes},
        {current - 20 * MiBBytes - 1000, false, current - 20 * MiBBytes},
        {current + 230000000, false, current + 229998592},
    };
    for (const auto& c : cases) {
        // The function is static and needs no volume list: the present size comes from the row and
        // the upper bound from the caller. For example, 230000000 bytes of growth hold 56152 whole
        // units of 4096, which gives 229998592.
        const auto request = VLRepartitionModel::resizeRequestForVolumeInformation(rows[0], c.requested, maximum);
        EXPECT_EQ(request.minimal, c.minimal) << c.requested;
        if (c.minimal) {
            EXPECT_EQ(request.message,
                      "The volume was not resized as the requested change was minimal. Please try a larger size.");
        } else {
            EXPECT_EQ(request.size, c.size) << c.requested;
        }
    }
}

TEST(RepartitionRules, AShrinkNeverCutsUsedBlocks)
{
    // The request is rounded up to 8 blocks: 1000000000 bytes are 1953125 blocks and become
    // 1953128. If used blocks reach less than 10 MiB past that, the target is raised to cover
    // them, so 5 blocks past 500 MiB gives 8 past. From 10 MiB on the target stays, and the volume
    // must be compacted first.
    struct Case {
        const char* what;
        std::uint64_t requested;
        // A partition need not be a multiple of 8 blocks long. With 1000003 blocks, rounding up
        // would give 1000008, so the result is cut back to the partition's end and is then not
        // aligned.
        std::int64_t partition, lastUsed;
        std::int64_t target;
        // The target must reach at least lastUsed. A lastUsed of 0 does not count as fitting,
        // though any target would exceed it, because it means that no used block was found.
        bool holds;
    } cases[] = {
        {"a decimal size rounds up to whole 4 KiB", 1000000000, 4 * GiB, 1000, 1953128, true},
        {"one byte more than a block", 512 * 1000 + 1, 4 * GiB, 1000, 1008, true},
        {"aligned already", 500 * MiBBytes, 4 * GiB, 1000, 500 * MiB, true},
        {"used blocks 5 blocks past the request", 500 * MiBBytes, 4 * GiB, 500 * MiB + 5, 500 * MiB + 8, true},
        {"used blocks just under 10 MiB past", 500 * MiBBytes, 4 * GiB, 510 * MiB - 1, 510 * MiB, true},
        {"used blocks 10 MiB past: compaction must move them", 500 * MiBBytes, 4 * GiB, 510 * MiB, 500 * MiB, false},
        {"never past the partition", 1000003 * 512ull, 1000003, 1000, 1000003, true},
        {"used blocks at the partition's end", 1000000 * 512ull, 1000003, 1000003, 1000003, true},
        {"no used block", 500 * MiBBytes, 4 * GiB, 0, 500 * MiB, false},
    };
    for (const auto& c : cases) {
        const auto target = VLRepartShrinkTargetBlocks(c.requested, c.partition, c.lastUsed);
        EXPECT_EQ(target, c.target) << c.what;
        EXPECT_EQ(VLRepartShrinkTargetHoldsVolume(target, c.lastUsed), c.holds) << c.what;
        // The bound is the request or the partition's size, whichever is smaller, since a request
        // beyond the partition cannot be met in full.
        EXPECT_GE(target * 512, static_cast<std::int64_t>(std::min<std::uint64_t>(c.requested, c.partition * 512ull)))
            << c.what << ": never shorter than asked";
    }
    // lastused is the number of an allocation block, so the space up to its end is one block more:
    // 9 with 4096 bytes gives 10 * 8 = 80 blocks of 512, and 2 with 1024 gives 3 * 2 = 6. Values
    // of 0 and -1 pass through unchanged and are not turned into a length.
    struct Used {
        std::int64_t lastUsed, blockSize, blocks;
    } used[] = {{0, 4096, 0}, {-1, 4096, -1}, {9, 4096, 80}, {9, 512, 10}, {2, 1024, 6}};
    for (const auto& u : used)
        EXPECT_EQ(VLRepartLastUsedBlocks(summary(1, 1, u.blockSize, u.lastUsed)), u.blocks) << u.lastUsed;
}

TEST(RepartitionRules, FileSystemAndPartitionTypes)
{
    Drive drive;
    drive.add("sdt1", kKTMediaFSTypeExt4);
    const auto rows = drive.rows({{"Linux_Filesystem", GiB, "sdt1"},
                                  {"Apple_HFS", GiB},
                                  {"Apple_HFSX", GiB},
                                  {"MSDOS", GiB},
                                  {"NTFS", GiB},
                                  {"ExFAT", GiB},
                                  {"Linux_Swap", GiB}});
    // The first row takes its file system from its media, as Linux_Filesystem does not say which
    // one it holds. The others have no media and are judged by type alone; Linux_Swap ends in the
    // value 0x7fff.
    const std::vector<int> want{kKTMediaFSTypeExt4, 4, 5, 10, 11, 13, 0x7fff};
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(VLRepartFSTypeForVolumeInformation(rows[i]), want[i]) << i;
    struct Case {
        int fsType;
        const char* type;
    } cases[] = {{4, "Apple_HFS"}, {5, "Apple_HFSX"}, {10, "MSDOS"}, {13, "ExFAT"}};
    for (const auto& c : cases) EXPECT_EQ(VLRepartPartitionTypeForFSType(c.fsType), c.type);
    // The way back is narrower: 11 is what the NTFS row gave above, yet it has no partition type
    // here. The exception carries the number it was given, so a caller can report which one
    // failed.
    for (int other : {0, 3, 11, 15, 16, 0x7fff}) {
        try {
            VLRepartPartitionTypeForFSType(other);
            ADD_FAILURE() << other;
        } catch (const VLRepartUnknownFSTypeError& e) {
            EXPECT_STREQ(e.what(), "Cannot convert unknown filesystem type to a partition type.");
            EXPECT_EQ(e.fstype(), other);
        }
    }
    // Without an HFS+ volume there is nothing to ask.
    EXPECT_FALSE(VLRepartHFSSummaryForVolumeInformation(rows[0]));
    EXPECT_FALSE(VLRepartHFSSummaryForVolumeInformation(VLRepartEmptyRow()));
}

TEST(RepartitionRules, TheGenerationIdentifierIsTheCachedOneOrTheRows)
{
    Drive drive;
    const auto rows = drive.rows({{"Apple_HFS", GiB}, {"Apple_Free", GiB}});
    auto model = modelOf(rows, 2);
    // With neither a cached identifier nor leave to synthesize one, the result is empty, so a
    // caller must allow for its absence.
    EXPECT_FALSE(model.mediaGenerationID());
    model.setUseSynthesizedGenerationID(true);
    ASSERT_TRUE(model.mediaGenerationID());
    EXPECT_EQ(model.mediaGenerationID(), VLContentIDFromPartitionList(rows));
    auto moved = rows;
    // A change of 8 blocks, 4 KiB, in one row is enough to give another identifier, while type,
    // name and start stay the same.
    moved[0].row.set("size", GiB - 8);
    auto other = modelOf(moved, 2);
    other.setUseSynthesizedGenerationID(true);
    EXPECT_NE(other.mediaGenerationID(), model.mediaGenerationID()) << "a changed layout changes it";
    // The synthesizing switch is still on at this point, so this shows that a cached identifier
    // takes precedence over one made from the rows.
    model.setPrivateCachedMediaGenerationID(std::string("ABC"));
    EXPECT_EQ(model.mediaGenerationID(), std::optional<std::string>("ABC"));
}

} // namespace
