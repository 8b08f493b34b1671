/*
 * Prepares a copied volume when a store run begins and finishes it when the run ends. Both
 * observers unpack the same tuple payload and return quietly unless their checks of the volume and
 * the path hold. The closing step works in a fixed order: system set-up, marker, then the
 * application, whose bundle is copied before its autostart entry is written. A failed installation
 * ends as an error line, with no result handed back to the notifier.
 */
#include "clone/setup/recovery_setup.h"

#include "backupconfig/fsitem/item.h"
#include "clone/backup/marker_file.h"
#include "clone/output/output_entry.h"
#include "clone/setup/system_setup.h"
#include "clone/setup/target_files.h"
#include "platform/foundation/bundle.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <tuple>

namespace KT {

namespace {

using sink::entry;
using payload = std::tuple<FS::Item, kestrune::u8string>;

std::string last_component(std::string path)
{
    // Trailing slashes go first, or the part after the last slash would be empty: "/opt/Name.app/"
    // gives "Name.app". A path without a slash comes back whole, since npos + 1 is 0.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path.substr(path.rfind('/') + 1);
}

bool exists(const std::string& path)
{
    struct stat st {};
    // stat follows links, so a link whose target is gone counts as absent.
    return ::stat(path.c_str(), &st) == 0;
}

// An argument of an Exec key: in double quotes, with ", `, $ and \ escaped
// by a backslash; the desktop-entry file format then doubles every
// backslash of the value.
std::string exec_argument(const std::string& word)
{
    std::string quoted = "\"";
    // First pass, shell-like quoting: a dollar sign gets one backslash in front, and a backslash
    // becomes two.
    for (char c : word) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    // Second pass, over the quoted text: the dollar sign now has two backslashes in front, and an
    // original backslash has become four.
    for (char c : quoted) {
        if (c == '\\')
            value += '\\';
        value += c;
    }
    return value;
}

bool has_control(const std::string& s)
{
    // The bytes are read as unsigned, because UTF-8 bytes from 0x80 up could be negative as plain
    // char and would then pass for control characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

}  // namespace

std::string recovery_autostart_entry(const std::string& name, const std::string& executable)
{
    // A newline in either text would start a line of its own in the entry. The empty test has to
    // come before front(), which needs at least one character.
    if (has_control(name) || has_control(executable) || executable.empty() || executable.front() != '/')
        return {};
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + name + "\n"
           "Exec=" + exec_argument(executable) + " -KestruneRecovery\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

int install_recovery_app(const std::string& target, const std::string& recoveryApp)
{
    auto& out = sink::standard_output();
    const std::string name = last_component(recoveryApp);
    struct stat st {};
    auto bundle = ns::Bundle::bundleWithPath(recoveryApp);
    // More than four characters means that something stands before ".app", so the name cut from it
    // below is not empty.
    const bool package = name.size() > 4 && name.ends_with(".app") &&
                         ::stat((recoveryApp + "/Contents/Info.plist").c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const auto identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;
    const auto executable = bundle ? bundle->executablePath() : std::nullopt;
    // The identifier becomes a file name in the autostart folder, so a slash, which would lead to
    // another folder, and a leading dot are refused.
    if (!package || !identifier || identifier->empty() || identifier->find('/') != std::string::npos ||
        identifier->front() == '.' || !executable) {
        entry::warn(out, EINVAL) << "invalid recovery app" << "\n";
        return EINVAL;
    }

    // The bundle, copied whole below the target's application folder.
    const std::string folder = std::string(recovery_app_folder) + "/" + name;
    if (!setup::parent_inside(target, folder, true)) {
        entry::warn(out, EACCES) << "Failed to copy " << name << "." << "\n";
        return EACCES;
    }
    const std::string destination = target + "/" + folder;
    if (const int rc = coordinated_copy(FS::Item::make(recoveryApp), FS::Item::make(destination), 0); rc != 0) {
        entry::warn(out, rc) << "Failed to copy " << name << "." << "\n";
        return rc;
    }

    // The executable as the recovery system sees it, from its own root.
    const std::string inside = "/" + folder + executable->substr(bundle->bundlePath().size());
    const std::string text = recovery_autostart_entry(name.substr(0, name.size() - 4), inside);
    const std::string entry_path = std::string(autostart_folder) + "/" + *identifier + ".desktop";
    if (text.empty() || !setup::write_inside(target, entry_path, text, 0644)) {
        entry::warn(out, 1) << "Failed to write " << target << "/" << entry_path << "\n";
        return 1;
    }
    return 0;
}

void recovery_pre_setup(const std::any& value)
{
    const auto& [source_item, target_text] = std::any_cast<const payload&>(value);
    const std::string target = target_text.str();
    // The source is tested here because the target has not received the copy yet; the post step
    // tests the target instead.
    if (!is_system_volume(kestrune::u8string(source_item.path().string())))
        return;
    // With "/" as the target the set-up would work on the running system itself.
    if (!exists(target) || target == "/")
        return;
    entry::info(sink::standard_output(), 1) << "pre recovery setup: " << target << "\n";
    system_pre_setup(target_text);
}

void recovery_post_setup(const std::any& value, const kestrune::u8string& recoveryApp,
    const std::function<bool()>& copy_succeeded)
{
    const auto& [source_item, target_text] = std::any_cast<const payload&>(value);
    const std::string target = target_text.str();
    // The verdict is asked for at this moment, not when the observer was registered, so it covers
    // what was reported during the copy.
    if (!copy_succeeded || !copy_succeeded())
        return;
    if (!is_system_volume(target_text) || !exists(target) || target == "/")
        return;
    auto& out = sink::standard_output();
    system_post_setup(kestrune::u8string(source_item.path().string()), target_text);
    entry::info(out, 1) << "post recovery setup: " << target << "\n";
    // The marker goes in before the application is tried, so it stays even when the installation
    // below fails.
    create_marker_file(FS::Item::make(target + "/" + recovery_marker_name));

    entry::info(out, 1) << "installing recovery app: " << recoveryApp.str() << "\n";
    int failure = 0;
    try {
        failure = install_recovery_app(target, recoveryApp.str());
    } catch (const std::exception&) {
        failure = EIO;  // the step did not finish: treated as a failure
    }
    if (failure != 0)
        entry::error(out, failure) << "Failed to install " << recoveryApp.str() << "\n";
}

}  // namespace KT
