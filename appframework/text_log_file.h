// The program's own plain-text log file: one line per message, written in
// the background on a serial queue, with an hour marker whenever the local
// hour (or the UTC offset) changes.
//
//   ktlog_handle* log = ktlog_open("/home/u/.local/share/Velmora/Logs/Velmora.log");
//   if (log) {
//       ktlogmsg(log, 2, "cannot read %s", path.c_str());   // ":07:31.42 : [W] cannot read ..."
//       ktlog_close(log);                                    // drains, closes, frees
//   }
//
// File layout (UTF-8, every record ends in a line feed):
//   EF BB BF                          only in a file that the opening created
//   2024-03-05 11:00:00 +100          hour marker: local date and hour, then
//                                     the UTC offset as signed whole hours
//                                     (not padded) and two digits of minutes
//   :07:31.42 : [W] message           minute, second, milliseconds (left
//                                     aligned in three columns), tag, words
//
// Levels: -1 is always written (header lines) and has no tag; 0 [C],
// 1 [E], 2 [W], 3 [I], 4 [U], 10 [V], 15 [D], 16 and above [T]; every other
// level has no tag. A line is written when its level, compared unsigned, is
// at most the handle's threshold (4 at opening).
//
// Each opening rotates the earlier files away: stem.ext becomes stem0.ext,
// stem0.ext stem1.ext and so on up to stem4.ext, which is deleted first (a
// name without an extension gets the bare number: stem0 ... stem4).
//
// Threads: every function may be called from any thread. Formatting happens
// on the caller's thread; writing, level changes and the hour marker belong
// to the handle's serial queue ("com.kestrunelabs.log", background
// priority), so lines appear in the order of the ktlogmsg calls. Callers
// never wait for the disk, except ktlog_sync and ktlog_close.
#pragma once

#include <sys/time.h>

#include <cstdarg>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

struct ktlog_handle;

// Where a handle takes the time of a message and how it makes local time of
// it. The defaults are gettimeofday(2) and localtime_r(3) (so the TZ
// environment variable decides the zone); tests give fixed moments and
// zones.
struct ktlog_clock {
    std::function<timeval()> now;
    // Fills *out with the local time of the moment, including tm_gmtoff
    // (seconds east of UTC); false when the moment cannot be converted (the
    // line is then dropped).
    std::function<bool(std::time_t moment, std::tm* out)> local_time;
};

// Opens (creating it with mode 0644 when missing) the log file at path after
// rotating the earlier files, and writes the header line
// "**** Velmora v<version> build <build> [<revision>] ****". Null when the
// file cannot be opened; nothing is reported then. A symbolic link in the
// last component is never followed. When the process runs as root for
// another real user, the file is made and rotated with that user's
// credentials, so it belongs to the user from the start.
ktlog_handle* ktlog_open(const std::string& path);
// The same with the given clock; a missing function of it takes its default.
ktlog_handle* ktlog_open(const std::string& path, ktlog_clock clock);

// Queues one line of text made by the printf-style format. An empty
// message, a message that cannot be formatted and a null handle are
// ignored. The time of the line is taken here, not when it is written.
void ktlogmsg(ktlog_handle* handle, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void ktlogmsgv(ktlog_handle* handle, int level, const char* format, std::va_list args)
    __attribute__((format(printf, 3, 0)));

// Queues a change of the threshold, followed by the line "log level changed"
// at the new level.
void ktlog_setlevel(ktlog_handle* handle, int level);

// Words written, each followed by one blank, before every message queued
// after this call (none at opening).
void ktlog_setprefixwords(ktlog_handle* handle, std::vector<std::string> words);

// Returns once every line and level change queued before the call has been
// written.
void ktlog_sync(ktlog_handle* handle);

// Waits until the queue has run every queued task, closes the file and frees
// the handle. Null does nothing.
void ktlog_close(ktlog_handle* handle);

// The path the handle was opened with.
std::string ktlog_path(const ktlog_handle* handle);

namespace KT::text_log_file {

// The rotated name of index n (0 to 4) of a log path: the number goes before
// the extension of the last component ("a/b.log", 2 -> "a/b2.log";
// "a/b" -> "a/b2"); n = -1 gives the path itself.
std::string rotated_name(const std::string& path, int n);

// The tag of a level with its trailing blank ("[W] "), or the empty text.
const char* level_tag(int level);

// The hour marker line for a local time, line feed included.
std::string hour_marker(const std::tm& local);

// mkdir -p of folder, each missing folder made with mode 0755 by the real
// user (see KT::with_real_user_credentials in base/process.h); false with
// errno set on failure.
bool create_folder_as_real_user(const std::string& folder);

} // namespace KT::text_log_file
