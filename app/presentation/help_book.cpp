/*
 * Builds the help book as one HTML string from the tool registry. A single pass over the tools
 * fills the contents list and the sections side by side, and the two are joined at the end. Names,
 * anchors, descriptions and help texts go through escaped() on their way into the page.
 */
#include "app/presentation/help_book.h"

#include "tasks/task_text.h"
#include "tasks/tool_registry.h"

namespace {

// Works character by character, so the ampersands it inserts are not escaped a second time. Quotes
// are covered because anchors end up inside attribute values.
std::string escaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

std::string VLHelpBookIndexHTML()
{
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
        escaped(VLLocalized("Velmora Help")) +
        "</title>\n<style>body{font-family:sans-serif;max-width:44em;margin:2em auto;line-height:1.4}"
        "h2{margin-top:2em;border-bottom:2px solid #3081fb}</style>\n</head>\n<body>\n<h1>" +
        escaped(VLLocalized("Velmora Help")) + "</h1>\n";
    std::string contents = "<ul id=\"contents\">\n";
    std::string sections;
    for (const std::string& tool : VLToolRegistry::toolsInTableOrder()) {
        const std::string anchor = VLToolRegistry::helpIdentifierForTool(tool);
        // A tool without an anchor is left out of both lists, so no contents link lacks its
        // section.
        if (anchor.empty()) continue;
        const std::string name = VLToolRegistry::nameOfTool(tool);
        contents += "<li><a href=\"#" + escaped(anchor) + "\">" + escaped(name) + "</a></li>\n";
        sections += "<section id=\"" + escaped(anchor) + "\">\n<h2>" + escaped(name) + "</h2>\n<p>" +
                    escaped(VLToolRegistry::descriptionForTool(tool)) + "</p>\n";
        const ns::Dict help = VLToolRegistry::helpDescriptionsForTool(tool);
        const struct {
            const char* key;
            const char* header;
        } parts[] = {{VLToolHelpWhatKey, "What is %@?"}, {VLToolHelpWhyKey, "Why use %@?"},
                     {VLToolHelpHowKey, "How does %@ work?"}};
        for (const auto& part : parts) {
            const auto text = help.string(part.key);
            // A missing help text drops its heading as well.
            if (!text) continue;
            // The tool's name is filled in before escaping, so heading and name are escaped
            // together, once.
            sections += "<h3>" + escaped(VLFormat(VLLocalized(part.header), {name})) + "</h3>\n<p>" + escaped(*text) +
                        "</p>\n";
        }
        sections += "</section>\n";
    }
    contents += "</ul>\n";
    return html + contents + sections + "</body>\n</html>\n";
}
