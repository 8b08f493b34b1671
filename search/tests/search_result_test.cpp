// Search results: sizes and working paths with merged items, packages and
// localisation folders, equality by path, the containing package of a node
// and its allocated size (find's block counts as the oracle), and the
// child lists of nodes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "search/item_search_controller.h"
#include "search/search_result.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "testing/shell_quote.h"

namespace {

ns::Dict resultItem(const std::string& path, std::uint64_t size)
{
    return ns::Dict{{VLSearchPathKey, path}, {NSFileSize, ns::Value(size)}};
}

TEST(SearchResult, MergedItemsAddTheirSizesAndPaths)
{
    auto r = QNSearchResult::initWithDictionary(resultItem("/d/a", 5000));
    EXPECT_EQ(r->size(), 5000u);
    EXPECT_EQ(r->displayName(), "a");
    r->addWorkingPathFromDictionary(resultItem("/d/b", 3000));
    EXPECT_EQ(r->size(), 8000u);
    EXPECT_EQ(r->workingPaths(), (std::vector<std::string>{"/d/a", "/d/b"}));
    // A path merged twice is deleted once.
    r->addWorkingPathFromDictionary(resultItem("/d/b", 3000));
    EXPECT_EQ(r->workingPaths(), (std::vector<std::string>{"/d/a", "/d/b"}));
}

TEST(SearchResult, WorkingPathsOfPackagesLocalisationsAndBinaries)
{
    velmora_test::ScratchDir dir("results");
    velmora_test::writeFile(dir.file("Tool.app/Contents/MacOS/tool"), "t");
    auto package = QNSearchResult::initWithDictionary(resultItem(dir.file("Tool.app"), 1));
    EXPECT_TRUE(package->isBundle());
    EXPECT_TRUE(package->workingPaths().empty());
    package->addWorkingPathFromDictionary(resultItem(dir.file("Tool.app/Contents/MacOS/tool"), 1));
    EXPECT_EQ(package->workingPaths(), std::vector<std::string>{dir.file("Tool.app/Contents/MacOS/tool")});

    ns::Dict localised = resultItem("/apps/Tool.app", 10);
    localised.set(VLLocalizationPathsKey, ns::Array{ns::Value("/apps/Tool.app/de.lproj"), ns::Value("/apps/Tool.app/fr.lproj")});
    localised.set(VLLocalizationNamesKey, ns::Array{ns::Value("fr"), ns::Value("de 10"), ns::Value("de 9")});
    auto l = QNSearchResult::initWithDictionary(localised);
    EXPECT_EQ(l->workingPaths(), (std::vector<std::string>{"/apps/Tool.app/de.lproj", "/apps/Tool.app/fr.lproj"}));
    EXPECT_EQ(l->userDescription(), "de 9, de 10, fr");

    ns::Dict binary = resultItem("/apps/Old.app", 10);
    binary.set(VLBundleBinaryKey, "/apps/Old.app/Contents/MacOS/old");
    binary.set(VLBinaryFlavorsKey, "ppc, i386");
    auto b = QNSearchResult::initWithDictionary(binary);
    EXPECT_EQ(b->workingPaths(), std::vector<std::string>{"/apps/Old.app/Contents/MacOS/old"});
    EXPECT_EQ(b->userDescription(), "ppc, i386");
    EXPECT_TRUE(QNSearchResult::initWithDictionary(ns::Dict{})->workingPaths().empty());
}

TEST(SearchResult, EqualityAndHashingGoByThePath)
{
    auto a = QNSearchResult::initWithDictionary(resultItem("/x/a", 1));
    auto sameA = QNSearchResult::initWithDictionary(resultItem("/x/a", 99));
    auto b = QNSearchResult::initWithDictionary(resultItem("/x/b", 1));
    EXPECT_TRUE(a->isEqual(*sameA));
    EXPECT_EQ(a->hash(), sameA->hash());
    EXPECT_FALSE(a->isEqual(*b));
    // Results that delete the same paths are told apart by their paths.
    auto pa = QNSearchResult::initWithDictionary(ns::Dict{});
    auto pb = QNSearchResult::initWithDictionary(ns::Dict{});
    pa->addWorkingPathFromDictionary(resultItem("/x/c", 1));
    pb->addWorkingPathFromDictionary(resultItem("/x/c", 1));
    EXPECT_TRUE(pa->hasSameWorkingPaths(*pb));
    EXPECT_FALSE(a->hasSameWorkingPaths(*b));
    EXPECT_THROW(QNSearchResult::initWithPath(std::nullopt), std::invalid_argument);
    EXPECT_EQ(QNSearchResult::initWithDictionary(resultItem("/x/a b", 1))->previewItemURL(), "file:///x/a%20b");
}

TEST(SearchResult, TheOuterPackageGivesTheArchivedSize)
{
    velmora_test::ScratchDir dir("results");
    const std::string outer = dir.file("Outer.app");
    velmora_test::writeFile(outer + "/Contents/Info.plist", std::string(5000, 'i'));
    velmora_test::writeFile(outer + "/Inner.bundle/Contents/data", std::string(70000, 'd'));
    velmora_test::writeFile(outer + "/Inner.bundle/Contents/more", std::string(100, 'm'));
    auto root = QNSearchResultNode::initWithPath(dir.path());
    auto outerNode = QNSearchResultNode::initWithPath(outer);
    auto innerNode = QNSearchResultNode::initWithPath(outer + "/Inner.bundle");
    auto leaf = QNSearchResultNode::initWithDictionary(resultItem(outer + "/Inner.bundle/Contents/data", 70000));
    outerNode->setParent(root);
    innerNode->setParent(outerNode);
    leaf->setParent(innerNode);
    leaf->setLeaf(true);
    EXPECT_EQ(leaf->containingBundle(), outerNode);
    EXPECT_EQ(root->containingBundle(), nullptr);
    // Allocated blocks of the files (folders count nothing of their own).
    const std::string blocks =
        velmora_test::command_output("find " + velmora_test::shell_quote(outer) + " -type f -printf '%b\\n'");
    std::uint64_t expected = 0;
    for (std::size_t at = 0; at < blocks.size();) {
        const auto end = blocks.find('\n', at);
        expected += std::stoull(blocks.substr(at, end - at)) * 512;
        at = end + 1;
    }
    EXPECT_EQ(leaf->archivedSize(), expected);
    EXPECT_EQ(QNSearchResultNode::initWithDictionary(resultItem("/none/x", 42))->archivedSize(), 42u);
}

TEST(SearchResult, ReplacingSubnodesCutsTheOldOnesLoose)
{
    auto parent = QNSearchResultNode::init();
    auto a = QNSearchResultNode::init();
    auto b = QNSearchResultNode::init();
    a->setParent(parent);
    b->setParent(parent);
    parent->setSubnodes({a, b});
    parent->setSubnodes(parent->subnodes());
    EXPECT_EQ(a->parent(), parent) << "the same list changes nothing";
    parent->setSubnodes({b});
    EXPECT_EQ(a->parent(), nullptr);
    EXPECT_EQ(b->parent(), nullptr) << "every old subnode is cut loose, as the list is replaced";
    EXPECT_EQ(parent->subnodes().size(), 1u);
}

} // namespace
