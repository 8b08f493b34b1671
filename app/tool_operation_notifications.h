// The notifications a tool page posts about its runs and the keys of their
// user information (the pages post them, app/presentation/tool_view_controller.h;
// the e-mail alerts and the tool lists read them).
#pragma once

inline constexpr char VLToolOperationDidStartNotification[] = "VLToolOperationDidStartNotification";
inline constexpr char VLToolOperationDidUpdateNotification[] = "VLToolOperationDidUpdateNotification";
inline constexpr char VLToolOperationDidFinishNotification[] = "VLToolOperationDidFinishNotification";
inline constexpr char VLToolOperationToolIDKey[] = "toolID";
inline constexpr char VLToolOperationItemKey[] = "item";
inline constexpr char VLToolOperationCancelledKey[] = "cancelled";
inline constexpr char VLToolOperationNameKey[] = "operation";
inline constexpr char VLToolOperationMessageKey[] = "message";
inline constexpr char VLToolOperationErrorKey[] = "error";
