#include "worker/base/shown_text.h"

std::string shown_text(std::string_view text)
{
    if (text.size() <= shown_text_limit)
        return std::string(text);
    std::size_t end = shown_text_limit;
    // Not inside a UTF-8 sequence: back up over its continuation bytes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end)) + "…";
}
