// The classes of the drive tools' pages, entered for their tools so that
// VLToolViewController::controllerWithToolID makes them. Called once by the
// main window's launch before any page is shown; a second call changes
// nothing.
#pragma once

void VLRegisterToolPages();
