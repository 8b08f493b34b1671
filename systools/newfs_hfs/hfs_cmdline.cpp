#include <cerrno>
#include <cstdlib>

#include "systools/newfs_hfs/hfs_format.h"

namespace newfs_hfs {

// Options may be separate words or share one ("-Js"); an option's value is
// the rest of its word or the next word. "--" or the first word that is
// not an option ends the options; exactly one device path must follow.
std::optional<command_line> parse_command_line(const std::vector<std::string>& arguments, std::string* error)
{
    auto fail = [&](const std::string& text) -> std::optional<command_line> {
        if (error != nullptr) *error = text;
        return std::nullopt;
    };
    command_line cl;
    std::size_t i = 0;
    for (; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word == "--") {
            ++i;
            break;
        }
        if (word.size() < 2 || word[0] != '-') break;
        for (std::size_t j = 1; j < word.size(); ++j) {
            char letter = word[j];
            if (letter == 'J') {
                cl.options.journaled = true;
            } else if (letter == 's') {
                cl.options.case_sensitive = true;
            } else if (letter == 'h') {
                cl.help = true;
            } else if (letter == 'v' || letter == 'b') {
                std::string value;
                if (j + 1 < word.size()) {
                    value = word.substr(j + 1);
                } else if (i + 1 < arguments.size()) {
                    value = arguments[++i];
                } else {
                    std::string text = "option -";
                    text += letter;
                    text += " needs a value";
                    return fail(text);
                }
                if (letter == 'v') {
                    cl.options.volume_name = value;
                } else {
                    char* end = nullptr;
                    errno = 0;
                    unsigned long long size = std::strtoull(value.c_str(), &end, 10);
                    if (value.empty() || *end != '\0' || errno != 0 || value[0] == '-' || size == 0 ||
                        size > (1u << 20)) {
                        return fail("bad block size: " + value);
                    }
                    cl.options.block_size = static_cast<std::uint32_t>(size);
                }
                break;
            } else {
                return fail(std::string("unknown option -") + letter);
            }
        }
    }
    if (cl.help) return cl;
    if (i >= arguments.size()) return fail("no device given");
    if (i + 1 != arguments.size()) return fail("more than one device given");
    cl.device = arguments[i];
    return cl;
}

} // namespace newfs_hfs
