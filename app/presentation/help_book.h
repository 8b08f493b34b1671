// The help book: one HTML page, Resources/help/index.html of the
// application bundle, with a section per tool under the tool's help anchor
// (its name, what it is for, and its what, why and how paragraphs, from the
// tool registry). The build writes it (app/presentation/help); "More Info…"
// of a tool's inline help opens index.html#<anchor>.
#pragma once

#include <string>

// The page, in the main bundle's language (texts through the registry).
std::string VLHelpBookIndexHTML();
