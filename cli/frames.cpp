/*
 * Turns a list of frame numbers into the sorted, distinct list for the call, plus an index that
 * leads each number asked back to its place there. The text functions walk the numbers as asked,
 * so messages keep that order.
 */
#include "cli/frames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cli {

std::string frameNumberText(double n) {
    char text[40];
    // Fifteen significant digits give "2.7", where seventeen would give "2.7000000000000002".
    std::snprintf(text, sizeof text, "%.15g", n);
    return text;
}

bool frameInFile(double n, std::size_t count) {
    // Infinity equals its own floor, so isfinite has to rule it out.
    return std::isfinite(n) && n == std::floor(n) && n >= 1 && (count == 0 || n <= static_cast<double>(count));
}

FrameRequest requestFrames(const std::vector<double>& asked) {
    FrameRequest request;
    request.asked = asked;
    request.called = asked;
    std::sort(request.called.begin(), request.called.end());
    request.called.erase(std::unique(request.called.begin(), request.called.end()), request.called.end());
    // Asked 2, 1, 2 gives called 1, 2 and order 1, 0, 1.
    for (double n : asked) {
        request.order.push_back(static_cast<std::size_t>(
            std::lower_bound(request.called.begin(), request.called.end(), n) - request.called.begin()));
    }
    return request;
}

std::string missingFrame(const FrameRequest& request, std::size_t count) {
    for (double n : request.asked) {
        if (frameInFile(n, count)) continue;
        std::string text = "frame " + frameNumberText(n) + " is not in the file";
        if (count) text += ", which has " + std::to_string(count) + (count == 1 ? " frame" : " frames");
        return text;
    }
    return "";
}

std::string frameListText(const FrameRequest& request) {
    std::string text;
    for (double n : request.asked) {
        if (!text.empty()) text += ", ";
        text += frameNumberText(n);
    }
    return text;
}

}  // namespace cli
