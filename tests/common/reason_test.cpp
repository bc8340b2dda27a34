// SPDX-License-Identifier: ISC
#include "common/reason.h"

#include "common/diagnostic.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// The texts a list of reasons quotes, from the line that holds its opening words to the one that
// holds its closing words: in a manual page each entry on a line of its own (.Ql TEXT, with its
// trailing delimiter), in the README between backquotes, wrapped lines read as one.
std::vector<std::string> QuotedInList(const std::string& path, const std::string& opening, const std::string& closing,
                                      bool page) {
    std::ifstream in(path);
    std::string text;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line.find(opening) != std::string::npos) {
            inside = true;
            line = line.substr(line.find(opening) + opening.size());
        }
        if (!inside) continue;
        text += line + '\n';
        if (line.find(closing) != std::string::npos) break;
    }
    std::vector<std::string> quoted;
    std::istringstream lines(text);
    if (page) {
        const std::string mark = ".Ql ";
        while (std::getline(lines, line)) {
            if (line.rfind(mark, 0) != 0) continue;
            std::string entry = line.substr(mark.size());
            const bool delimited = entry.size() > 2 && entry[entry.size() - 2] == ' ';
            if (delimited && std::string(",;.").find(entry.back()) != std::string::npos) entry.resize(entry.size() - 2);
            quoted.push_back(entry);
        }
        return quoted;
    }
    std::string flat;
    for (char c : text) flat += c == '\n' ? ' ' : c;
    for (std::size_t start = flat.find('`'); start != std::string::npos; start = flat.find('`', start)) {
        const std::size_t end = flat.find('`', start + 1);
        if (end == std::string::npos) break;
        quoted.push_back(flat.substr(start + 1, end - start - 1));
        start = end + 1;
    }
    return quoted;
}

// The other way round: no list quotes a reason the programs no longer give, or one in other words
// than theirs.
TEST(Reason, EveryListedReasonIsOneTheProgramsGive) {
    std::set<std::string> given;
    constexpr int largestErrno = 200;
    for (std::size_t i = 1; i < leftAloneCount; ++i) {
        const auto why = static_cast<LeftAlone>(i);
        given.insert(ReasonText(why));
        for (int error = 0; error <= largestErrno; ++error) given.insert(FailureText(why, error));
    }
    struct List { const char* name; std::vector<std::string> quoted; };
    const List lists[] = {
        {"README.md", QuotedInList(SOURCE_DIR "/README.md", "shows for the file:", "A name's bytes", false)},
        {"xmervik(1)", QuotedInList(SOURCE_DIR "/man/xmervik.1", "gives for a file", ".Ql read-only file system", true)},
        {"mervik(1)", QuotedInList(SOURCE_DIR "/man/mervik.1", "REASON is one of", ".Ql read-only file system", true)},
    };
    for (const List& list : lists) {
        SCOPED_TRACE(list.name);
        ASSERT_GT(list.quoted.size(), 20U) << "the list was not found";
        for (const std::string& text : list.quoted) {
            EXPECT_TRUE(given.count(text) == 1) << "'" << text << "' is no reason the programs give";
        }
    }
}

}  // namespace
