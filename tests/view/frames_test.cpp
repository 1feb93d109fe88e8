// The frames-as-asked rule every friendly front arranges frames by.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "view/view.h"

namespace {

TEST(FramesAsAsked, TheCallGetsDistinctIncreasingFramesAndEachAskedFrameItsPlace) {
    struct Case {
        std::vector<double> asked, called;
        std::vector<std::size_t> order;
    };
    const Case cases[] = {
        {{2, 1, 2}, {1, 2}, {1, 0, 1}},
        {{3}, {3}, {0}},
        {{5, 5, 5}, {5}, {0, 0, 0}},
        {{4, 2, 9, 1}, {1, 2, 4, 9}, {2, 1, 3, 0}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        view::FrameRequest request = view::requestFrames(c.asked);
        EXPECT_EQ(request.asked, c.asked);
        EXPECT_EQ(request.called, c.called) << view::frameListText(request);
        EXPECT_EQ(request.order, c.order) << view::frameListText(request);
    }
}

// NaN has no place in a sorted list: it goes last, once, and each NaN asked
// points at it, so that the other frames keep their order.
TEST(FramesAsAsked, ANaNGoesLastOnceAndLeavesTheOthersInOrder) {
    double nan = std::nan("");
    view::FrameRequest request = view::requestFrames({2, nan, 1, nan, 2});
    ASSERT_EQ(request.called.size(), 3u);
    EXPECT_EQ(request.called[0], 1);
    EXPECT_EQ(request.called[1], 2);
    EXPECT_TRUE(std::isnan(request.called[2]));
    EXPECT_EQ(request.order, (std::vector<std::size_t>{1, 2, 0, 2, 1}));
    EXPECT_EQ(view::firstMissingFrame(request, 2), 1u);
    EXPECT_EQ(view::missingFrame(request, 2), "frame nan is not in the file, which has 2 frames");
}

TEST(FramesAsAsked, TheFirstFrameTheFileLacksIsNamed) {
    struct Case {
        std::vector<double> asked;
        std::size_t count;
        std::string text;
    };
    const Case cases[] = {
        {{2, 1, 2}, 2, ""},
        {{3}, 2, "frame 3 is not in the file, which has 2 frames"},
        {{1, 2}, 1, "frame 2 is not in the file, which has 1 frame"},
        {{1, 0, -1}, 4, "frame 0 is not in the file, which has 4 frames"},
        {{2.5}, 4, "frame 2.5 is not in the file, which has 4 frames"},
        {{INFINITY}, 4, "frame inf is not in the file, which has 4 frames"},
        // No Number of Frames: whole numbers from 1 pass; the call decides.
        {{7}, 0, ""},
        {{0.5}, 0, "frame 0.5 is not in the file"},
    };
    for (const Case& c : cases) {
        view::FrameRequest request = view::requestFrames(c.asked);
        EXPECT_EQ(view::missingFrame(request, c.count), c.text) << view::frameListText(request);
        EXPECT_EQ(view::firstMissingFrame(request, c.count) == c.asked.size(), c.text.empty());
    }
}

// An image without a Number of Frames is one frame: frame 2 of it is named
// as missing, not passed to the call (which gives an empty fragment for it).
TEST(FramesAsAsked, WithoutANumberOfFramesAFileHasOne) {
    EXPECT_EQ(view::frameCount(2), 2u);
    EXPECT_EQ(view::frameCount(1), 1u);
    EXPECT_EQ(view::frameCount(0), 1u);
    EXPECT_EQ(view::frameCount(-3), 1u);
    EXPECT_EQ(view::frameCount(std::nan("")), 1u);
    EXPECT_EQ(view::frameCount(INFINITY), 1u);
    EXPECT_EQ(view::missingFrame(view::requestFrames({2}), view::frameCount(std::nan(""))),
              "frame 2 is not in the file, which has 1 frame");
}

}  // namespace
