#pragma once

// Names the pages, their tool lists and the Activity list share.

// Posted by the main window with its known drives (a KTMediaList) as the
// object, whenever that list changes.
inline constexpr char VL4UIControllerDidUpdateKnownDisksNotification[] =
    "VL4UIControllerDidUpdateKnownDisksNotification";

// The task's value that holds the tool selection of the page that started it.
inline constexpr char VLToolSelectionKey[] = "VLToolSelectionKey";
