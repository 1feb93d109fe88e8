// Frames as asked. The call takes a frame list's numbers only while each is
// greater than the last, so the friendly outputs give it the distinct frames
// in increasing order and arrange what comes back: the frames asked, in the
// order asked, repeats included. --json keeps the call's own output.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cli {

struct FrameRequest {
    std::vector<double> asked;
    std::vector<double> called;      // distinct, increasing: the call's frame list
    std::vector<std::size_t> order;  // for each frame asked, its place in `called`
};

FrameRequest requestFrames(const std::vector<double>& asked);

// "frame N is not in the file, which has K frames" for the first frame asked
// that a file of `count` frames (0: Number of Frames absent, so only whole
// numbers from 1 are checked) does not have; empty when all are there.
std::string missingFrame(const FrameRequest& request, std::size_t count);

// Whether a file of `count` frames (0: unknown) has frame `n`.
bool frameInFile(double n, std::size_t count);

// A frame number as written: "2", "2.7".
std::string frameNumberText(double n);

// "2, 1, 2"
std::string frameListText(const FrameRequest& request);

}  // namespace cli
