// SPDX-License-Identifier: ISC
#include "common/reason.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Every reason a rewrite can give has a text of its own, so no message or report line ever shows
// a reason without saying what it is, or two reasons in the same words.
TEST(Reason, EveryReasonHasATextOfItsOwn) {
    EXPECT_STREQ(ReasonText(LeftAlone::None), "");
    std::set<std::string> seen;
    for (std::size_t i = 1; i < leftAloneCount; ++i) {
        const std::string text = ReasonText(static_cast<LeftAlone>(i));
        SCOPED_TRACE(i);
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, "cannot be rewritten");
        EXPECT_TRUE(seen.insert(text).second) << text;
    }
}

}  // namespace
