#include "text/shown_text.h"

namespace skq {

std::string shownText(std::string_view text, size_t max) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    size_t shown = 0;  // characters shown: an escape counts as its four
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool control = c < 0x20 || c == 0x7F;
        // A UTF-8 character counts once, with its continuation bytes.
        const size_t width = control ? 4 : ((c & 0xC0) == 0x80 ? 0 : 1);
        if (width > 0 && max != std::string::npos && shown + width > max) {
            out += "...";
            break;
        }
        shown += width;
        if (control) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace skq
