#include <algorithm>
#include <cmath>
#include <cstdio>

#include "view/view.h"

namespace view {

std::string frameNumberText(double n) {
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", n);
    return text;
}

bool frameInFile(double n, std::size_t count) {
    return std::isfinite(n) && n == std::floor(n) && n >= 1 && (count == 0 || n <= static_cast<double>(count));
}

FrameRequest requestFrames(const std::vector<double>& asked) {
    FrameRequest request;
    request.asked = asked;
    request.called = asked;
    // NaN compares false with everything, which would leave sort and
    // unique without an order: NaNs go last, as one number (no frame, but
    // the call is given it, so that it says so in its own words).
    auto nans = std::partition(request.called.begin(), request.called.end(), [](double n) { return !std::isnan(n); });
    bool anyNaN = nans != request.called.end();
    request.called.erase(nans, request.called.end());
    std::sort(request.called.begin(), request.called.end());
    request.called.erase(std::unique(request.called.begin(), request.called.end()), request.called.end());
    std::size_t nanAt = request.called.size();
    if (anyNaN) request.called.push_back(std::nan(""));
    for (double n : asked) {
        auto at = std::lower_bound(request.called.begin(), request.called.begin() + nanAt, n);
        request.order.push_back(std::isnan(n) ? nanAt : static_cast<std::size_t>(at - request.called.begin()));
    }
    return request;
}

std::size_t firstMissingFrame(const FrameRequest& request, std::size_t count) {
    for (std::size_t i = 0; i < request.asked.size(); ++i) {
        if (!frameInFile(request.asked[i], count)) return i;
    }
    return request.asked.size();
}

std::string missingFrame(const FrameRequest& request, std::size_t count) {
    std::size_t at = firstMissingFrame(request, count);
    if (at == request.asked.size()) return "";
    std::string text = "frame " + frameNumberText(request.asked[at]) + " is not in the file";
    if (count) text += ", which has " + std::to_string(count) + (count == 1 ? " frame" : " frames");
    return text;
}

std::string frameListText(const FrameRequest& request) {
    std::string text;
    for (double n : request.asked) {
        if (!text.empty()) text += ", ";
        text += frameNumberText(n);
    }
    return text;
}

std::size_t frameCount(double numberOfFrames) {
    // Without a Number of Frames (or with one that is no count) an image is
    // one frame.
    if (!(numberOfFrames >= 1) || std::isinf(numberOfFrames)) return 1;
    // Past 2^53 no frame number a double holds tells frames apart.
    return static_cast<std::size_t>(std::min(numberOfFrames, 9007199254740992.0));
}

}  // namespace view
