// A tree of duplicates and near-duplicates, and the comparison of the
// duplicate search's groups with jdupes's and rmlint's on it.
#pragma once

#include <unistd.h>

#include <string>

#include "search/tests/support/search_fixtures.h"

namespace search_test {

// Its six groups: pair, three, prefix (p1), long (l3), edge (k), hard.
inline void makeDuplicateTree(const std::string& root)
{
    const std::string pair = bytesOf(2000, 10);
    fileOf(root + "/pair/a", pair);
    fileOf(root + "/pair/b", pair);
    fileOf(root + "/.hidden/pair-copy", pair);
    ::symlink((root + "/pair/a").c_str(), (root + "/pair/link").c_str());
    const std::string three = bytesOf(30000, 11);
    for (const char* name : {"/three/x", "/three/y", "/three/more/z", "/three/w"}) fileOf(root + name, three);
    // The same first 16384 bytes, then other bytes; and a copy of one.
    std::string p1 = bytesOf(20000, 12), p2 = p1;
    for (std::size_t i = 16384; i < p2.size(); ++i) p2[i] = static_cast<char>(p2[i] ^ 0x5a);
    fileOf(root + "/prefix/p1", p1);
    fileOf(root + "/prefix/p2", p2);
    fileOf(root + "/prefix/p1-copy", p1);
    // The same size, other bytes from the start.
    fileOf(root + "/size/s1", bytesOf(3000, 13));
    fileOf(root + "/size/s2", bytesOf(3000, 14));
    // A long shared beginning (more than one chunk of 8192 bytes) that
    // differs in its last byte.
    std::string l1 = bytesOf(200000, 15), l2 = l1, l3 = l1;
    l2.back() = static_cast<char>(l2.back() ^ 1);
    l3[150000] = static_cast<char>(l3[150000] ^ 1);
    fileOf(root + "/long/l1", l1);
    fileOf(root + "/long/l2", l2);
    fileOf(root + "/long/l3", l3);
    fileOf(root + "/long/l3-copy", l3);
    fileOf(root + "/empty/e1", "");
    fileOf(root + "/empty/e2", "");
    fileOf(root + "/tiny/t1", std::string(1000, 't'));
    fileOf(root + "/tiny/t2", std::string(1000, 't'));
    fileOf(root + "/edge/k1", std::string(1024, 'k'));
    fileOf(root + "/edge/k2", std::string(1024, 'k'));
    fileOf(root + "/edge/j1", std::string(1023, 'j'));
    fileOf(root + "/edge/j2", std::string(1023, 'j'));
    // Two names of one file, and a copy of it.
    const std::string hard = bytesOf(5000, 16);
    fileOf(root + "/hard/h1", hard);
    ::link((root + "/hard/h1").c_str(), (root + "/hard/h2").c_str());
    fileOf(root + "/hard/h3", hard);
    // Two names of one file alone: no duplicate.
    fileOf(root + "/hard/only1", bytesOf(5000, 17));
    ::link((root + "/hard/only1").c_str(), (root + "/hard/only2").c_str());
}

// groups: how many groups the tree was made with.
inline void expectSameGroupsAsJdupesAndRmlint(const std::string& root, const std::string& scratch,
                                              std::size_t groups = 6)
{
    VLSearchRun::Options options;
    options.duplicates = true;
    options.bytes = 1023;
    options.bits = 1; // hidden items too, as jdupes sees them
    auto run = runSearch(root, options);
    EXPECT_TRUE(run->errors().empty());
    const Groups ours = groupsOf(*run);
    const Groups jdupes = jdupesGroups("-r -X size+=:1024 " + quoted(root));
    const Groups rmlint = rmlintGroups("-T df -r -L -x --size 1024 " + quoted(root), scratch);
    EXPECT_EQ(ours, jdupes) << "ours " << describe(ours) << "\njdupes " << describe(jdupes);
    EXPECT_EQ(ours, rmlint) << "ours " << describe(ours) << "\nrmlint " << describe(rmlint);
    EXPECT_EQ(ours.size(), groups) << describe(ours);
}

} // namespace search_test
