// The help book's page, read back with Python's own HTML parser: one
// section per tool with a help anchor, under that anchor, with the tool's
// name, blurb and help paragraphs from the registry, all as plain text.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "app/presentation/help_book.h"
#include "platform/foundation/plist.h"
#include "tasks/tool_registry.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

// The sections of the page as the parser sees them: for each id, the text
// inside it (tags left out, one space between pieces).
std::map<std::string, std::string> sectionsOf(const std::string& html)
{
    velmora_test::ScratchDir dir("help-book");
    velmora_test::writeFile(dir.file("index.html"), html);
    velmora_test::writeFile(dir.file("read.py"), R"(import html.parser, json, sys
class P(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(); self.stack = []; self.out = {}
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == 'section': self.stack.append(a.get('id', ''))
    def handle_endtag(self, tag):
        if tag == 'section': self.stack.pop()
    def handle_data(self, data):
        if self.stack and data.strip():
            key = self.stack[-1]; self.out[key] = (self.out.get(key, '') + ' ' + data.strip()).strip()
p = P(); p.feed(open(sys.argv[1], encoding='utf-8').read())
for k, v in p.out.items(): print(k + '\t' + v)
)");
    const auto r = velmora_test::run_command(dir, "/usr/bin/python3 '" + dir.file("read.py") + "' '" +
                                                      dir.file("index.html") + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
}

TEST(HelpBook, EveryToolWithAnAnchorHasItsSection)
{
    const auto sections = sectionsOf(VLHelpBookIndexHTML());
    std::set<std::string> anchors;
    for (const std::string& tool : VLToolRegistry::toolsInTableOrder()) {
        const std::string anchor = VLToolRegistry::helpIdentifierForTool(tool);
        if (anchor.empty()) continue;
        SCOPED_TRACE(anchor);
        EXPECT_TRUE(anchors.insert(anchor).second) << "anchors are unique";
        const auto it = sections.find(anchor);
        ASSERT_NE(it, sections.end());
        const std::string& text = it->second;
        EXPECT_EQ(text.rfind(VLToolRegistry::nameOfTool(tool), 0), 0u) << text;
        EXPECT_NE(text.find(VLToolRegistry::descriptionForTool(tool)), std::string::npos);
        const ns::Dict help = VLToolRegistry::helpDescriptionsForTool(tool);
        for (const char* key : {VLToolHelpWhatKey, VLToolHelpWhyKey, VLToolHelpHowKey})
            if (auto paragraph = help.string(key)) { EXPECT_NE(text.find(*paragraph), std::string::npos) << key; }
    }
    EXPECT_FALSE(anchors.empty());
    EXPECT_EQ(sections.size(), anchors.size()) << "no section without a tool";
    // The anchors the inline help opens are among them.
    EXPECT_TRUE(sections.count("physicalcheck"));
}

} // namespace
