// The support-log archive: one xar file (bzip2-compressed entries, through
// libarchive's xar writer) in a private folder of its own.
//
//   KTSupportLogStore store("Velmora", ns::Date::now(), false, 25);
//   store.addText("<info>…</info>", "Info.xml");
//   store.addPath("/home/u/.local/state/Velmora/Logs");   // a whole folder
//   store.close();
//   upload(store.path());
//   KTRemoveSupportArchive(store.path());
//
// Where: a folder made with mkdtemp (0700) under $XDG_RUNTIME_DIR, else the
// temporary folder ("velmora-support-XXXXXX"); the archive in it is
// "<name>-<CrashReport|SupportInfo>-<seconds since 1970>.xar", created with
// O_EXCL, mode 0600.
//
// Adding a path walks a folder depth-first through folder descriptors and
// never follows a symbolic link (a link, at the top or inside, is left
// out), so a link loop cannot keep it going and a link cannot lead it out
// of the folder. Only regular files are added (no FIFO can block it), each
// under its full path without the leading "/", hidden files (a name that
// begins with ".") left out; the files of a hidden folder are added. All
// added files together stop at KTSupportLogMaxPathBytes: the walk ends
// there and the rest is left out, with one error record.
//
// An entry name that is taken already gets " 2", " 3", … before its
// extension ("Screenshots/Velmora.png", "Screenshots/Velmora 2.png"): the
// xar format keeps one entry per name.
//
// Adds may come from several threads at once: each runs alone, in turn.
#pragma once

#include "platform/foundation/value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct archive;

// The most that addPath adds in all, over every call: 256 MiB.
inline constexpr std::uint64_t KTSupportLogMaxPathBytes = 256ull << 20;

// An entry written into an archive.
struct XarFile {
    std::string name; // the entry's path in the archive
    std::uint64_t size = 0;
};

// Keys of an error record.
inline constexpr char XarErrorSeverityKey[] = "Severity";
inline constexpr char XarErrorErrorKey[] = "Error";
inline constexpr char XarErrorFileKey[] = "File";
inline constexpr char XarErrorStringKey[] = "String";
inline constexpr char XarErrorErrnoKey[] = "Errno";

// An xar archive open for writing.
class XarArchive {
public:
    static constexpr int kWrite = 1;

    // Creates the file (O_EXCL, 0600, no link at its place) and opens the
    // archive with bzip2 compression; null when either fails.
    static std::shared_ptr<XarArchive> archiveForWritingAtPath(const std::string& path);
    ~XarArchive(); // closes

    // The regular file at path under its full path (links not followed);
    // nullopt when it is missing or not a regular file. budget, when
    // given, is the byte count still allowed; a larger file is refused.
    std::optional<XarFile> addPath(const std::string& path, std::uint64_t* budget = nullptr);
    std::optional<XarFile> addData(const ns::Data& data, const std::string& name);
    // The walk described at the top; handler (may be empty) answers whether
    // to add a file. Stops when budget (when given) is used up.
    void addPathRecursively(const std::string& path, const std::function<bool(const std::string&)>& handler,
                            std::uint64_t* budget = nullptr);
    // Completes the file; a second call does nothing.
    void closeArchive();
    bool isOpen() const { return archive_ != nullptr; }

    // What went wrong so far, one record each (keys above).
    const std::vector<ns::Dict>& errors() const { return errors_; }
    // The entries written, in order.
    const std::vector<XarFile>& entries() const { return entries_; }

    XarArchive(const XarArchive&) = delete;
    XarArchive& operator=(const XarArchive&) = delete;

private:
    XarArchive() = default;
    std::string uniqueName(const std::string& name);
    std::optional<XarFile> addOpenFile(int fd, const std::string& path, std::uint64_t* budget);
    void addError(int severity, const std::string& file, int error, const std::string& text);
    bool writeEntry(const std::string& name, std::uint64_t size, mode_t mode, const std::function<bool(char*, std::size_t, std::size_t&)>& read);
    void walk(int folder, const std::string& path, const std::function<bool(const std::string&)>& handler,
              std::uint64_t* budget, int depth);

    ::archive* archive_ = nullptr;
    int fd_ = -1;
    std::vector<ns::Dict> errors_;
    std::vector<XarFile> entries_;
    std::set<std::string> names_;
};

class KTSupportLogStore {
public:
    // The archive's queue class for a quality of service (33, 25, 17, 9;
    // anything else: default). Linux has no such classes: the class gives
    // the nice value of the threads that collect (0, 0, 5, 10, 0).
    enum class QueueClass { userInteractive, userInitiated, utility, background, defaultClass };
    static QueueClass queueClassForQualityOfService(int qos);
    static int niceValueForQueueClass(QueueClass queueClass);

    // "<name>-CrashReport-<secs>.xar" or "<name>-SupportInfo-<secs>.xar".
    static std::string archiveName(const std::string& name, const ns::Date& date, bool isCrashReport);
    // The private folder's parent: $XDG_RUNTIME_DIR when it is an absolute
    // path, else the temporary folder.
    static std::string privateFolderParent();

    // Makes the private folder and opens the archive in it. When either
    // fails, the store holds no archive: every add does nothing and the
    // file does not exist (path() still names where it would be).
    KTSupportLogStore(const std::string& name, const ns::Date& date, bool isCrashReport, int qos);
    ~KTSupportLogStore(); // closes the archive (the file stays)

    // A missing text becomes "(null)"; an empty one adds nothing.
    void addText(const std::optional<std::string>& text, const std::string& name);
    void addData(const ns::Data& data, const std::string& name);
    void addPath(const std::string& path);
    void close();
    // The bytes addPath may still add (KTSupportLogMaxPathBytes at first).
    void setPathBudget(std::uint64_t bytes);

    const std::string& path() const { return path_; }
    QueueClass queueClass() const { return queueClass_; }
    // The archive's table of contents so far: entry names and sizes.
    std::vector<XarFile> entries() const;
    std::vector<ns::Dict> errors() const;

    KTSupportLogStore(const KTSupportLogStore&) = delete;
    KTSupportLogStore& operator=(const KTSupportLogStore&) = delete;

private:
    mutable std::mutex queue_; // "com.kestrunelabs.supportlog": one add at a time
    std::string path_;
    QueueClass queueClass_;
    std::shared_ptr<XarArchive> archive_;
    std::uint64_t pathBudget_ = KTSupportLogMaxPathBytes;
};

// Removes the archive, and its private folder once that is empty.
void KTRemoveSupportArchive(const std::string& path);
