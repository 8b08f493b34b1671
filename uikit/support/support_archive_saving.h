// Saving a collected support-log archive where the user chooses, through
// the save panel (ns::SavePanel) shown on a window: the archive's own name
// proposed, only its extension allowed. The archive is moved there (copied
// and removed when the place is on another file system), over whatever was
// at that place.
#pragma once

#include <functional>
#include <string>

class QWidget;

// done(saved) runs once the panel has ended; saved is false when the user
// cancelled or the archive could not be moved (logged "support save failed:
// %@"); the archive is then left where it was.
void KTSaveSupportArchive(QWidget* window, const std::string& archivePath, const std::string& message,
                          std::function<void(bool saved)> done);

// Moves the file from to to (to replaced), across file systems too.
bool KTMoveSupportArchive(const std::string& from, const std::string& to, std::string* why);
