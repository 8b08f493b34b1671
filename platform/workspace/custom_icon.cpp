#include "platform/workspace/custom_icon.h"

#include <gio/gio.h>

#include <memory>

#include "platform/workspace/gio_gate.h"
#include "platform/workspace/workspace.h"

namespace workspace {

namespace {

struct object_deleter {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using gobject = std::unique_ptr<T, object_deleter>;

struct string_deleter {
    void operator()(char* p) const { g_free(p); }
};

gobject<GFileInfo> query(const std::string& path, const char* attributes)
{
    gobject<GFile> file(g_file_new_for_path(path.c_str()));
    GError* error = nullptr;
    gobject<GFileInfo> info(g_file_query_info(file.get(), attributes, G_FILE_QUERY_INFO_NONE, nullptr, &error));
    g_clear_error(&error);
    return info;
}

}  // namespace

std::optional<std::string> custom_icon(const std::string& path)
{
    const gio_pass pass;
    if (!pass) return std::nullopt;
    const auto info = query(path, kCustomIconAttribute);
    if (!info) return std::nullopt;
    const char* uri = g_file_info_get_attribute_string(info.get(), kCustomIconAttribute);
    if (!uri || !*uri) return std::nullopt;
    return std::string(uri);
}

std::optional<std::string> custom_icon_path(const std::string& path)
{
    const auto uri = custom_icon(path);
    if (!uri) return std::nullopt;
    const gio_pass pass;
    if (!pass) return std::nullopt;
    gobject<GFile> icon(g_file_new_for_uri(uri->c_str()));
    std::unique_ptr<char, string_deleter> local(g_file_get_path(icon.get()));
    if (!local) return std::nullopt;
    return std::string(local.get());
}

std::vector<std::string> theme_icon_names(const std::string& path)
{
    std::vector<std::string> names;
    const gio_pass pass;
    if (!pass) return names;
    const auto info = query(path, G_FILE_ATTRIBUTE_STANDARD_ICON);
    if (!info) return names;
    GIcon* icon = g_file_info_get_icon(info.get());
    if (icon && G_IS_THEMED_ICON(icon))
        if (const gchar* const* list = g_themed_icon_get_names(G_THEMED_ICON(icon)))
            for (; *list; ++list) names.emplace_back(*list);
    return names;
}

}  // namespace workspace
