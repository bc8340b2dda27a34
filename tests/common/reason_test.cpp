// SPDX-License-Identifier: ISC
#include "common/reason.h"

#include "common/diagnostic.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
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

// The part of a document from the line that begins it to the next heading of its level, with the
// roff escapes of a hyphen and a backslash read as the characters and every run of blanks and line
// ends as one blank, so that a text the document wraps is found whole.
std::string Section(const std::string& path, const std::string& begin, const std::string& nextHeading) {
    std::ifstream in(path);
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    const std::size_t start = text.find(begin);
    if (start == std::string::npos) return "";
    const std::size_t end = text.find(nextHeading, start + begin.size());
    std::string section = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string flat;
    for (std::size_t i = 0; i < section.size(); ++i) {
        if (section[i] == '\\' && i + 1 < section.size() && (section[i + 1] == '-' || section[i + 1] == 'e')) {
            flat += section[i + 1] == '-' ? '-' : '\\';
            ++i;
        } else if (section[i] == ' ' || section[i] == '\n' || section[i] == '\t') {
            if (flat.empty() || flat.back() != ' ') flat += ' ';
        } else {
            flat += section[i];
        }
    }
    return flat;
}

// Every text the programs give for a file left alone, the system's words where they say more
// included, stands in each list of them: the README's Errors section, xmervik(1) (all but the
// daemon's own) and mervik(1). Read from the code's tables, so that a reason added there and not
// to the lists fails here.
TEST(Reason, EveryReasonIsInTheDocumentedLists) {
    struct Document { const char* name; std::string section; bool daemon; };
    const Document documents[] = {
        {"README.md, Errors and exit codes", Section(SOURCE_DIR "/README.md", "## Errors and exit codes", "\n## "), true},
        {"xmervik(1), DIAGNOSTICS", Section(SOURCE_DIR "/man/xmervik.1", ".Sh DIAGNOSTICS", "\n.Sh "), false},
        {"mervik(1), DIAGNOSTICS", Section(SOURCE_DIR "/man/mervik.1", ".Sh DIAGNOSTICS", "\n.Sh "), true},
    };
    constexpr int largestErrno = 200;
    for (const Document& document : documents) {
        SCOPED_TRACE(document.name);
        ASSERT_FALSE(document.section.empty());
        for (std::size_t i = 1; i < leftAloneCount; ++i) {
            const auto why = static_cast<LeftAlone>(i);
            if (why == LeftAlone::OutsideAllowed && !document.daemon) continue;  // the stamper is confined to one directory
            std::set<std::string> texts{ReasonText(why)};
            for (int error = 0; error <= largestErrno; ++error) texts.insert(FailureText(why, error));
            for (const std::string& text : texts) {
                EXPECT_NE(document.section.find(text), std::string::npos) << "'" << text << "' is not listed";
            }
        }
    }
}

}  // namespace
