// The product's own code-signature check: is the item at a path (a bundle,
// or a tool or file inside a signed bundle) signed with the key built into
// this program, and unchanged since?
//
// Used for every install-plan source marked "CSV" and for the bundle the
// trusted installer works for, so that the privileged helper acts only on
// behalf of the product's own, untouched files.
#pragma once

#include <string>

// 0 when the item carries a valid signature by the product's signing key,
// 1 otherwise (nothing there, unsigned, altered, or signed by another key).
// Takes a path or a "file://" URL. Returns when the check is complete.
int KTCheckCodeSignatureAtPath(const std::string& path);
