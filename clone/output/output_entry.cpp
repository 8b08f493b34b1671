#include "clone/output/output_entry.h"

#include "backupconfig/backup_set.h"
#include "clone/backup/output_line.h"

#include <algorithm>
#include <charconv>

namespace KT::sink {

stream_sink& standard_output()
{
    static stream_sink sink(true);
    return sink;
}

stream_sink& null_sink()
{
    static stream_sink sink(false);
    return sink;
}

entry::entry(entry&& other) noexcept : target_(other.target_), text_(std::move(other.text_))
{
    other.target_ = nullptr;
    other.text_.clear();
}

namespace {
// The reader splits the output at line feeds, so a line feed inside a line
// (a file name may hold one) would start a line of the name's making. Every
// line feed but the last is written as backslash and "n"; in a quoted path
// this cannot be mistaken for anything else, because every backslash of the
// name itself is doubled there.
std::string one_line(std::string text)
{
    const bool ended = text.back() == '\n';
    const std::size_t body = text.size() - (ended ? 1 : 0);
    if (std::find(text.begin(), text.begin() + body, '\n') == text.begin() + body)
        return text;
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < body; ++i) {
        if (text[i] == '\n')
            out += "\\n";
        else
            out += text[i];
    }
    if (ended)
        out += '\n';
    return out;
}
}  // namespace

entry::~entry()
{
    if (!target_ || text_.empty() || !target_->good())
        return;
    try {
        exlusive_entry_sink::instance().write(one_line(std::move(text_)));
    } catch (...) {
        // The line is lost; the caller goes on.
    }
}

entry entry::info(stream_sink& target, int level)
{
    if (BackupOptions::global().verbosity < level)
        return entry(null_sink());
    return entry(target) << "INFO,";
}

entry entry::warn(stream_sink& target, std::int64_t code)
{
    return entry(target) << "WARN," << code << ",";
}

entry entry::error(stream_sink& target, std::int64_t code)
{
    return entry(target) << "ERROR," << code << ",";
}

entry operator<<(entry&& e, std::string_view raw)
{
    e.text_.append(raw);
    return std::move(e);
}

entry operator<<(entry&& e, std::int64_t number)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    e.text_.append(digits, end);
    return std::move(e);
}

entry operator<<(entry&& e, quoted path)
{
    e.text_.append(backup::quote_path(path.text));
    return std::move(e);
}

}  // namespace KT::sink
