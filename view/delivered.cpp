#include "view/view.h"

namespace view {

ShortReads shortReadsOf(const std::vector<hst::Message>& warnings) {
    ShortReads reads;
    for (const hst::Message& w : warnings) {
        // Inserts: bytes requested, file position of the read, bytes obtained.
        if (w.identifier != "ravik::tagwalk::shortImport" || w.inserts.size() != 3) continue;
        const auto& in = w.inserts;
        if (in[0].isText || in[1].isText || in[2].isText || in[0].number < 0 || in[1].number < 0 || in[2].number < 0) {
            continue;
        }
        reads[{static_cast<std::uint64_t>(in[1].number), static_cast<std::uint64_t>(in[0].number)}] =
            static_cast<std::uint64_t>(in[2].number);
    }
    return reads;
}

// The read that asked for all of the value began behind its header at
// Location (8 or 12 bytes; fewer where the file ended inside the header).
// No other read of that size can start there: the next element begins
// behind the value.
std::size_t zeroTailOf(const ShortReads& reads, double location, std::size_t size) {
    if (location < 0 || reads.empty()) return 0;
    auto at = static_cast<std::uint64_t>(location);
    for (std::uint64_t header = 0; header <= 12; ++header) {
        auto found = reads.find({at + header, size});
        if (found != reads.end() && found->second < size) return size - static_cast<std::size_t>(found->second);
    }
    return 0;
}

}  // namespace view
