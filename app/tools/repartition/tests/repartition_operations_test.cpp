// The page's operations through the editor's task graphs: what cannot be
// built comes back as an error with the graphs' own title and reason, so
// that the page can show it; what can be built is a task for the drive.
#include <gtest/gtest.h>

#include "app/tools/repartition/repartition_operations.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "tasks/task.h"

namespace {

// A writable whole disk whose map the registry names content.
std::shared_ptr<KTMedia> diskWithMap(const std::string& content)
{
    return media_test::makeMedia("sdy", nullptr, [&](KTMediaFields& f) {
        f.set(KTMediaFlag::wholeDisk, true);
        f.set(KTMediaFlag::mediaWritable, true);
        f.e_media.set("Content", content);
    });
}

TEST(RepartitionOperationsForThePage, RefusalsComeBackWithTheirTitleAndReason)
{
    auto operations = VLRepartitionEditorOperations();
    auto mbr = diskWithMap("FDisk_partition_scheme");
    VLRepartitionOperationContext context;
    context.disk = mbr;
    context.partitionTableType = 3;
    struct Case {
        const char* what;
        std::function<std::shared_ptr<VLTask>()> call;
        const char* title;
    } cases[] = {
        {"reset of a master boot record", [&] { return operations->resetTask(context); }, "Reset Volume Map"},
        {"rename of free space",
         [&] {
             VLRepartRow free;
             free.row = ns::Dict{{"type", "Apple_Free"}, {"start", 2048}, {"size", 409600}};
             return operations->renameTask(context, free, "DATA");
         },
         "Rename"},
    };
    for (const auto& c : cases) {
        try {
            (void)c.call();
            ADD_FAILURE() << c.what << ": built";
        } catch (const VLRepartitionOperationError& e) {
            EXPECT_EQ(e.title(), c.title) << c.what;
            EXPECT_STRNE(e.what(), "") << c.what;
        }
    }
}

TEST(RepartitionOperationsForThePage, AResetOfAGUIDMapIsATaskForTheDrive)
{
    auto gpt = diskWithMap("GUID_partition_scheme");
    VLRepartitionOperationContext context;
    context.disk = gpt;
    context.partitionTableType = 2;
    const auto task = VLRepartitionEditorOperations()->resetTask(context);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->media(), gpt);
}

} // namespace
