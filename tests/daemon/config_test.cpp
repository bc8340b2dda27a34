// SPDX-License-Identifier: ISC
// The daemon's configuration reader on real files: a fresh temporary directory per test holds the
// configuration file beside the program's name and the target files it names.
#include "daemon/config.h"

#include "common/line_file.h"
#include "platform/seam.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The three required keys with plain values, for cases about something else.
const std::string requiredKeys = "MESSAGETEXT=m\nUPDATEINTERVAL=1\nOFFSETINDAYS=2\n";

class ConfigFile : public ::testing::Test {
protected:
    // Runs before the test body. The old directory has to be recorded before the change, since
    // TearDown goes back to it.
    void SetUp() override {
        // Relative target names are looked up in the current directory, as the daemon does.
        previousDir = fs::current_path();
        // From here on a target such as "sig.txt" and a bare program name such as "mervik" both
        // resolve inside dir.
        fs::current_path(dir);
    }
    // Runs even after a fatal assertion in the test body, and before the members are destroyed, so
    // the process has left dir by the time scratchDir goes.
    void TearDown() override { fs::current_path(previousDir); }

    // The name is taken relative to dir and may hold directories: "sub/x" first creates sub, which
    // is also how cases get a real directory for names such as "sub/../sig.$$$" to pass through.
    void WriteFile(const std::string& name, const std::string& bytes) {
        const fs::path path = fs::path(dir) / name;
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        scratch::WriteBytes(path.string(), bytes);
    }

    // Empties dir but keeps dir itself, because it is the current directory. Removal is recursive
    // since cases leave subdirectories behind, and one leaves a directory called mervik.CFG that
    // would block writing the next configuration file.
    void Clear() {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    }

    // Runs the reader for the program name, on a record full of garbage so that every field it
    // leaves unset shows.
    bool Read(const std::string& programName) {
        std::memset(&config, 'x', sizeof config);
        ConfigReport report;
        return ReadDaemonConfig(config, std::span<const char>(programName.c_str(), programName.size() + 1), report);
    }

    // A fresh directory holding the configuration text and the target files.
    bool ReadConfig(const std::string& text, const std::vector<std::string>& targets, ConfigReport& report) {
        // Without this a target left by an earlier case could satisfy a name that the present case
        // expects to be missing.
        Clear();
        WriteFile("mervik.CFG", text);
        for (const std::string& target : targets) WriteFile(target, "text\n");
        // Garbage again, so that an absent ID-STRING passes as "" only if the reader itself wrote
        // the empty string.
        std::memset(&config, 'x', sizeof config);
        // The program name has no extension; the reader derives mervik.CFG from it, the file
        // written above.
        const std::string programName = dir + "/mervik";
        return ReadDaemonConfig(config, std::span<const char>(programName.c_str(), programName.size() + 1), report);
    }
    // For tests that look only at the result and the record, not at the reported defect.
    bool ReadConfig(const std::string& text, const std::vector<std::string>& targets) {
        ConfigReport report;
        return ReadConfig(text, targets, report);
    }

    // Has to be declared before dir: members are initialised in declaration order, and dir takes
    // its value from here.
    scratch::TempDir scratchDir;
    const std::string dir = scratchDir.Path();
    fs::path previousDir;
    // A member rather than a local, so that a test can examine the record after Read or ReadConfig
    // has returned.
    DaemonConfig config;
};

// One configuration text with the record it must produce. The four values after the text are
// expectations, while fileNames serves both as input and as expectation.
struct Accepted {
    const char* why;
    std::string text;
    std::string messageText;
    std::string idString;
    // Sixteen bits wide, so larger numbers wrap: 65836 is expected as 65836 - 65536 = 300.
    std::uint16_t updateInterval;
    std::uint16_t offsetInDays;
    std::vector<std::string> fileNames;  // created before reading; the record must hold exactly these
};

// The long lines are sized to the 256-character limit: "MESSAGETEXT=" is 12 characters, so 244
// more fill the line and the "sig.txt" behind them is read as a line of its own. Likewise 10 + 246
// for ID-STRING, 2 + 245 + 9 for the key name at the end, and 4 + 252 for the file name, whose
// "sub/" keeps its last component below the usual 255-byte limit. In the eleven-name case f11 is
// left out of fileNames, so it is not created. The table uses requiredKeys at start-up, so that
// string must stay defined above it.
const Accepted acceptedCases[] = {
    {"plain configuration with a comment",
     "; uptime line of the signature file\nMESSAGETEXT=Up for %u days %2u:%2u hours\nID-STRING=Up for\n"
     "UPDATEINTERVAL=300\nOFFSETINDAYS=0\nsig.txt\n",
     "Up for %u days %2u:%2u hours", "Up for", 300, 0, {"sig.txt"}},
    {"key in lower case, blanks around =, two trailing spaces; ID-STRING absent",
     "messagetext = Up  \nupdateinterval=1\nOffsetInDays=2\nsig.txt\n", " Up", "", 1, 2, {"sig.txt"}},
    {"blank lines and blanks before ; are comments; last line without line end",
     "   ; note\n\n     \n;MESSAGETEXT\n" + requiredKeys + "sig.txt", "m", "", 1, 2, {"sig.txt"}},
    {"key anywhere in the line, value behind the first = even before the key",
     "note=Up MESSAGETEXT  \nthe UPDATEINTERVAL=7\nOFFSETINDAYS=2\nID-STRING=x=y\nsig.txt\n", "Up MESSAGETEXT", "x=y",
     7, 2, {"sig.txt"}},
    {"a leading tab is kept: key line, and file name beginning with a tab",
     "\tMESSAGETEXT=hi\nUPDATEINTERVAL=1\nOFFSETINDAYS=2\n\tsig.txt\n", "hi", "", 1, 2, {"\tsig.txt"}},
    {"file name without its leading spaces but with its trailing blanks",
     requiredKeys + "   b.txt \t \n", "m", "", 1, 2, {"b.txt \t "}},
    {"number with blanks before it and a plus sign; 65536 stored as 0",
     "MESSAGETEXT=m\nUPDATEINTERVAL=   +300\nOFFSETINDAYS=65536\nsig.txt\n", "m", "", 300, 0, {"sig.txt"}},
    {"numbers stored modulo 65536, leading zeros",
     "MESSAGETEXT=m\nUPDATEINTERVAL=65836\nOFFSETINDAYS=4294967295\nID-STRING=00\nsig.txt\n", "m", "00", 300, 65535,
     {"sig.txt"}},
    {"nothing behind = gives an empty message", "MESSAGETEXT=\nUPDATEINTERVAL=1\nOFFSETINDAYS=2\nsig.txt\n", "", "", 1,
     2, {"sig.txt"}},
    {"only spaces behind = give an empty message", "MESSAGETEXT=   \nUPDATEINTERVAL=1\nOFFSETINDAYS=2\nsig.txt\n", "",
     "", 1, 2, {"sig.txt"}},
    {"only trailing spaces leave the message", "MESSAGETEXT=\tUp \t \nUPDATEINTERVAL=1\nOFFSETINDAYS=2\nsig.txt\n",
     "\tUp \t", "", 1, 2, {"sig.txt"}},
    {"ID-STRING with nothing behind =", requiredKeys + "ID-STRING=\nsig.txt\n", "m", "", 1, 2, {"sig.txt"}},
    {"ID-STRING loses its leading blanks and keeps its trailing ones",
     requiredKeys + "ID-STRING=   Up for  \nsig.txt\n", "m", "Up for  ", 1, 2, {"sig.txt"}},
    {"letters only compare without case: ID_STRING is no key but a file name",
     requiredKeys + "id_string=x\n", "m", "", 1, 2, {"id_string=x"}},
    {"a file name holding a key name sets that key with =",
     "MESSAGETEXT=m\nUPDATEINTERVAL=1\noffsetindays.txt=7\nsig.txt\n", "m", "", 1, 7, {"sig.txt"}},
    {"eleven file names: the eleventh is ignored although it does not exist",
     requiredKeys + "f1\nf2\nf3\nf4\nf5\nf6\nf7\nf8\nf9\nf10\nf11\n", "m", "", 1, 2,
     {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10"}},
    {"a key given twice takes the later value, even an empty one",
     "MESSAGETEXT=old\nID-STRING=old\nUPDATEINTERVAL=1\nOFFSETINDAYS=2\nsig.txt\nMESSAGETEXT=new\nID-STRING=\n"
     "UPDATEINTERVAL=9\n",
     "new", "", 9, 2, {"sig.txt"}},
    {"file names before and between keys; a file named twice counts twice",
     "sig.txt\nOFFSETINDAYS=2\nb.txt\nMESSAGETEXT=m\nsig.txt\nUPDATEINTERVAL=1\n", "m", "", 1, 2,
     {"sig.txt", "b.txt", "sig.txt"}},
    {"CR LF line ends", "MESSAGETEXT=Up  \r\nID-STRING= Up\r\nUPDATEINTERVAL=5\r\nOFFSETINDAYS=6\r\nsig.txt\r\n", "Up",
     "Up", 5, 6, {"sig.txt"}},
    {"a line of more than 256 characters is cut; its remainder is a file name",
     "MESSAGETEXT=" + std::string(244, 'a') + "sig.txt\nUPDATEINTERVAL=1\nOFFSETINDAYS=2\n", std::string(244, 'a'), "",
     1, 2, {"sig.txt"}},
    {"a key line of exactly 256 characters",
     requiredKeys + "ID-STRING=" + std::string(246, 'b') + "\nsig.txt\n", "m", std::string(246, 'b'), 1, 2,
     {"sig.txt"}},
    {"a key name in the last characters of a 256-character line",
     requiredKeys + "x=" + std::string(245, 'y') + "ID-STRING\nsig.txt\n", "m", std::string(245, 'y') + "ID-STRING", 1,
     2, {"sig.txt"}},
    {"a file name of exactly 256 characters", requiredKeys + "sub/" + std::string(252, 'c') + "\n", "m", "", 1, 2,
     {"sub/" + std::string(252, 'c')}},
};

TEST_F(ConfigFile, AcceptedConfigurationsFillTheRecord) {
    for (const Accepted& c : acceptedCases) {
        SCOPED_TRACE(c.why);
        // A fatal check: if the reader refuses a text, the record means nothing, and the test ends
        // here without trying the later cases.
        ASSERT_TRUE(ReadConfig(c.text, c.fileNames));
        // The conversion reads up to the first zero byte, so this also relies on the reader having
        // terminated the text over the garbage.
        EXPECT_EQ(std::string(config.messageText), c.messageText);
        EXPECT_EQ(std::string(config.idString), c.idString);
        EXPECT_EQ(config.updateInterval, c.updateInterval);
        EXPECT_EQ(config.offsetInDays, c.offsetInDays);
        ASSERT_EQ(config.fileCount, c.fileNames.size());
        // Runs over the unused slots too: with one target, slot 0 must hold its name and the
        // others must be empty strings, not the garbage put there before the read.
        for (std::size_t index = 0; index < maxTargetFiles; ++index) {
            const std::string expected = index < c.fileNames.size() ? c.fileNames[index] : "";
            EXPECT_EQ(std::string(config.fileNames[index]), expected) << "slot " << index;
        }
    }
}

// One configuration text with the defect and the line the reader must report for it.
struct Rejected {
    const char* why;
    std::string text;
    ConfigDefect defect;
    std::uint32_t lineNumber;  // 0: a defect that has no line
};

// A complete configuration of four lines, so that each defect added behind it is what rejects it.
const std::string complete = requiredKeys + "sig.txt\n";

const Rejected rejectedCases[] = {
    {"empty file", "", ConfigDefect::NoMessageText, 0},
    {"comments only", "; a\n   \n   ;b\n\n", ConfigDefect::NoMessageText, 0},
    {"MESSAGETEXT missing", "UPDATEINTERVAL=1\nOFFSETINDAYS=2\nsig.txt\n", ConfigDefect::NoMessageText, 0},
    {"UPDATEINTERVAL missing", "MESSAGETEXT=m\nOFFSETINDAYS=2\nsig.txt\n", ConfigDefect::NoUpdateInterval, 0},
    {"OFFSETINDAYS missing", "MESSAGETEXT=m\nUPDATEINTERVAL=1\nsig.txt\n", ConfigDefect::NoOffsetInDays, 0},
    {"no file name", requiredKeys + "ID-STRING=Up\n", ConfigDefect::NoFileName, 0},
    {"key line without =", complete + "ID-STRING Up\n", ConfigDefect::NoEquals, 5},
    {"number followed by a blank", complete + "UPDATEINTERVAL=300 \n", ConfigDefect::NotANumber, 5},
    {"number with a minus sign", complete + "UPDATEINTERVAL=-1\n", ConfigDefect::NotANumber, 5},
    {"empty number", complete + "OFFSETINDAYS=\n", ConfigDefect::NotANumber, 5},
    {"plus sign alone", complete + "UPDATEINTERVAL=+\n", ConfigDefect::NotANumber, 5},
    {"tab before a number", complete + "UPDATEINTERVAL=\t5\n", ConfigDefect::NotANumber, 5},
    {"number with a letter", complete + "OFFSETINDAYS=1a\n", ConfigDefect::NotANumber, 5},
    {"number above 32 bits", complete + "OFFSETINDAYS=4294967296\n", ConfigDefect::NotANumber, 5},
    {"message holding a second key name", complete + "MESSAGETEXT=the Id-String is\n", ConfigDefect::SecondKey, 5},
    {"two keys on one line", complete + "ID-STRING=Up OFFSETINDAYS=2\n", ConfigDefect::SecondKey, 5},
    // The number is all that follows the first "=", the second key included.
    {"a number followed by a second key", complete + "UPDATEINTERVAL=1 OFFSETINDAYS=2\n", ConfigDefect::NotANumber, 5},
    // A key name at the start of a line without "=" is a key line that lacks it.
    {"file name beginning with a key name, without =", complete + "OFFSETINDAYS.TXT\n", ConfigDefect::NoEquals, 5},
    {"file name holding a key name, without =", complete + "my-offsetindays.txt\n", ConfigDefect::KeyInFileName, 5},
    {"remainder of a cut key line names no file", complete + "MESSAGETEXT=" + std::string(244, 'a') + "tail\n",
     ConfigDefect::TargetMissing, 5},
    {"the only target file is missing", requiredKeys + "absent.txt\n", ConfigDefect::TargetMissing, 4},
    {"a later target file is missing", complete + "absent.txt\n", ConfigDefect::TargetMissing, 5},
    {"CR-only line ends make one line with several keys", "MESSAGETEXT=m\rUPDATEINTERVAL=1\rOFFSETINDAYS=2\rsig.txt\r",
     ConfigDefect::SecondKey, 1},
};

TEST_F(ConfigFile, DefectiveConfigurationsAreRejected) {
    for (const Rejected& c : rejectedCases) {
        SCOPED_TRACE(c.why);
        ConfigReport report;
        // Just sig.txt is created, so "absent.txt" and "tail" have no file behind them. The check
        // is not fatal, so the remaining cases still run.
        EXPECT_FALSE(ReadConfig(c.text, {"sig.txt"}, report));
        // Compared as integers so that a failure shows two plain numbers.
        EXPECT_EQ(static_cast<int>(report.defect), static_cast<int>(c.defect));
        EXPECT_EQ(report.lineNumber, c.lineNumber);
    }
}

// A target that the system could not look up (a directory on the way the runner may not search,
// an input/output error) may exist: it is refused for that, not as a file that does not exist.
TEST_F(ConfigFile, ATargetThatCannotBeLookedUpIsNotCalledMissing) {
    for (int error : {EACCES, EIO}) {
        SCOPED_TRACE(error);
        SeamReset();
        SeamFail(SeamOp::SysStatName, 1, error);
        ConfigReport report;
        EXPECT_FALSE(ReadConfig(complete, {"sig.txt"}, report));
        SeamReset();
        EXPECT_EQ(static_cast<int>(report.defect), static_cast<int>(ConfigDefect::TargetUnreachable));
        EXPECT_EQ(report.error, error);
        EXPECT_EQ(report.lineNumber, 4u);
    }
}

// A configuration the system fails to hand over, at its open, its look or any read, is one that
// cannot be read, with the system's error: never judged by the lines read before the failure or
// by the piece of a line that the failing read cut short.
TEST_F(ConfigFile, AConfigurationThatFailsToBeReadIsRefusedWithTheSystemsError) {
    struct Case { const char* why; SeamOp op; std::uint64_t nth; int error; };
    const Case cases[] = {
        {"the open", SeamOp::SysOpenReadResolved, 1, EIO},
        {"the look at the open file", SeamOp::SysStatOpen, 1, EIO},
        {"the first read", SeamOp::SysRead, 1, EIO},
        {"the read after the first block, which ended within a line", SeamOp::SysRead, 2, EIO},
        {"the read that would have found the end", SeamOp::SysRead, 3, ENOMEM},
    };
    // Comments fill the first block of the reading (4096 bytes) up to the "=" of the
    // UPDATEINTERVAL line: cut short there, its piece would read as a key without a number.
    std::string text = "MESSAGETEXT=m\nOFFSETINDAYS=2\nsig.txt\n";
    std::string comment(100, '-');
    comment.front() = ';';
    comment.back() = '\n';
    while (text.size() + comment.size() < 4096 - 15) text += comment;
    const std::size_t fill = 4096 - 15 - text.size() - 2;
    text.push_back(';');
    text.append(fill, '-');
    text.push_back('\n');
    ASSERT_EQ(text.size(), 4096u - 15);
    text += "UPDATEINTERVAL=1\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Clear();
        WriteFile("mervik.CFG", text);
        WriteFile("sig.txt", "text\n");
        SeamReset();
        SeamFail(c.op, c.nth, c.error);
        ConfigReport report;
        const std::string programName = dir + "/mervik";
        EXPECT_FALSE(ReadDaemonConfig(config, std::span<const char>(programName.c_str(), programName.size() + 1), report));
        const bool reached = SeamCalls(c.op) >= c.nth;
        SeamReset();
        EXPECT_TRUE(reached);
        EXPECT_EQ(static_cast<int>(report.defect), static_cast<int>(ConfigDefect::Unreadable));
        EXPECT_EQ(report.error, c.error);
        EXPECT_EQ(report.lineNumber, 0u);
    }
}

// Checks how the configuration's name is formed from the program's; success of the read is enough,
// as the file exists under one name only.
TEST_F(ConfigFile, ConfigurationFileIsTheProgramNameWithExtensionCfg) {
    struct Case { const char* why; std::string programName; std::string configName; };
    // The extension is looked for in the last path component: "mervik.exe" loses ".exe", whereas
    // the dot in "conf.d/mervik" is left alone and ".CFG" is appended.
    const Case cases[] = {
        {"path", dir + "/mervik", "mervik.CFG"},
        {"bare name: current directory", "mervik", "mervik.CFG"},
        {"extension replaced", dir + "/mervik.exe", "mervik.CFG"},
        {"dot in a directory name", dir + "/conf.d/mervik", "conf.d/mervik.CFG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Otherwise the mervik.CFG of an earlier case could be found in place of the one this case
        // is about.
        Clear();
        WriteFile(c.configName, requiredKeys + "sig.txt\n");
        // Stays in dir even when the configuration is in conf.d, because target names are resolved
        // against the current directory and not against the configuration's. An empty target is
        // accepted.
        WriteFile("sig.txt", "");
        EXPECT_TRUE(Read(c.programName));
    }
}

// Like Rejected, but with a step that changes the files on disk after they are written, for
// defects that the text alone cannot express.
struct Defect {
    const char* why;
    std::string text;
    std::vector<std::string> targets;
    // Left null where the text and the targets already make the defect.
    std::function<bool(const std::string& dir)> setUp;  // false: the case cannot be made here
    ConfigDefect defect;
    std::uint32_t lineNumber;
};

// True only if the shell reports exit status 0. A system without setfacl therefore yields false,
// which skips the case instead of failing it.
bool Runs(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

// The defects of what the configuration is and of what its names denote, each with the line it
// is reported at: physical lines of the file, a Ctrl-Z within a line beginning no new one.
TEST_F(ConfigFile, TheConfigurationIsTrustedAndItsNamesDenoteDistinctFiles) {
    // Used as both user and group id. It has to differ from the effective user, which is root
    // whenever the chown is tried.
    constexpr std::uint32_t nobody = 65534;
    const Defect cases[] = {
        {"no configuration file", complete, {"sig.txt"},
         [](const std::string& d) { return unlink((d + "/mervik.CFG").c_str()) == 0; }, ConfigDefect::Missing, 0},
        {"the extension's letter case counts", complete, {"sig.txt"},
         [](const std::string& d) { return rename((d + "/mervik.CFG").c_str(), (d + "/mervik.cfg").c_str()) == 0; },
         ConfigDefect::Missing, 0},
        {"a directory", complete, {"sig.txt"},
         [](const std::string& d) {
             // The file has to go first, as mkdir fails on a name that exists.
             return unlink((d + "/mervik.CFG").c_str()) == 0 && mkdir((d + "/mervik.CFG").c_str(), 0755) == 0;
         },
         ConfigDefect::NotRegular, 0},
        {"group may write it", complete, {"sig.txt"},
         [](const std::string& d) { return chmod((d + "/mervik.CFG").c_str(), 0664) == 0; },
         ConfigDefect::WritableByOthers, 0},
        {"others may write it", complete, {"sig.txt"},
         [](const std::string& d) { return chmod((d + "/mervik.CFG").c_str(), 0646) == 0; },
         ConfigDefect::WritableByOthers, 0},
        {"an ACL entry lets another user write it", complete, {"sig.txt"},
         [](const std::string& d) { return Runs("setfacl -m u:nobody:rw " + d + "/mervik.CFG"); },
         ConfigDefect::WritableByOthers, 0},
        {"another user's", complete, {"sig.txt"},
         [](const std::string& d) { return geteuid() == 0 && chown((d + "/mervik.CFG").c_str(), nobody, nobody) == 0; },
         ConfigDefect::NotOwned, 0},
        {"larger than the limit (sparse)", complete, {"sig.txt"},
         [](const std::string& d) { return truncate((d + "/mervik.CFG").c_str(), configSizeLimit + 1) == 0; },
         ConfigDefect::TooLarge, 0},
        {"names itself", complete + "mervik.CFG\n", {"sig.txt"}, nullptr, ConfigDefect::TargetIsConfiguration, 5},
        {"names itself by another spelling", complete + "./sub/../mervik.CFG\n", {"sig.txt", "sub/x"}, nullptr,
         ConfigDefect::TargetIsConfiguration, 5},
        {"names itself through a hard link", complete + "alias.txt\n", {"sig.txt"},
         [](const std::string& d) { return link((d + "/mervik.CFG").c_str(), (d + "/alias.txt").c_str()) == 0; },
         ConfigDefect::TargetIsConfiguration, 5},
        {"a target at another's temporary name", complete + "sig.$$$\n", {"sig.txt", "sig.$$$"}, nullptr,
         ConfigDefect::TargetIsTemporaryName, 5},
        {"the same by another spelling, named first", "sub/../sig.$$$\n" + complete, {"sig.txt", "sig.$$$", "sub/x"},
         nullptr, ConfigDefect::TargetIsTemporaryName, 1},
        {"a Ctrl-Z within a line begins no new one", "MESSAGETEXT=m\x1a;x\n" + complete + "absent\n", {"sig.txt"},
         nullptr, ConfigDefect::TargetMissing, 6},
    };
    // Does not use ReadConfig, because setUp has to act between writing the files and reading
    // them.
    for (const Defect& c : cases) {
        SCOPED_TRACE(c.why);
        Clear();
        WriteFile("mervik.CFG", c.text);
        for (const std::string& target : c.targets) WriteFile(target, "text\n");
        // The null test comes first since calling an empty std::function throws. A false result
        // means the condition could not be produced, for instance without root, so the case is
        // reported as skipped and counts neither way.
        if (c.setUp && !c.setUp(dir)) {
            std::printf("skipped \"%s\": cannot be made here (needs root or setfacl)\n", c.why);
            continue;
        }
        const std::string programName = dir + "/mervik";
        ConfigReport report;
        std::memset(&config, 'x', sizeof config);
        EXPECT_FALSE(ReadDaemonConfig(config, std::span<const char>(programName.c_str(), programName.size() + 1), report));
        EXPECT_EQ(static_cast<int>(report.defect), static_cast<int>(c.defect));
        // Checked along with the defect, so a case cannot pass by being refused for the right
        // reason at the wrong line.
        EXPECT_EQ(report.lineNumber, c.lineNumber);
    }
}

// Names that share a temporary name are no defect: they are rewritten one after the other. Nor is
// a name that is another's temporary name in another directory. A configuration of exactly the
// limit is read whole.
TEST_F(ConfigFile, SharedTemporaryNamesAndAConfigurationAtTheLimitAreAccepted) {
    ASSERT_TRUE(ReadConfig(complete + "sig.md\n", {"sig.txt", "sig.md"}));
    EXPECT_EQ(config.fileCount, 2);
    ASSERT_TRUE(ReadConfig(requiredKeys + "a/sig.txt\nb/sig.$$$\n", {"a/sig.txt", "b/sig.$$$"}));
    EXPECT_EQ(config.fileCount, 2);
    std::string padded = complete;
    // Built by appending: GCC 12's -O3 takes a "text" + string there for an overlapping copy (-Wrestrict).
    std::string comment(1, ';');
    comment.append(98, '-').append("\n");
    while (padded.size() + comment.size() <= configSizeLimit) padded += comment;
    padded += std::string(configSizeLimit - padded.size() - 1, ';') + "\n";
    ASSERT_EQ(padded.size(), configSizeLimit);
    EXPECT_TRUE(ReadConfig(padded, {"sig.txt"}));
}

// A configuration that grows past the limit while it is read (a writer appending behind the first
// read) is refused as one too large, not read on.
TEST_F(ConfigFile, AConfigurationGrowingPastTheLimitWhileReadIsRefused) {
    Clear();
    WriteFile("mervik.CFG", complete);
    WriteFile("sig.txt", "text\n");
    std::string comments;
    std::string comment(1, ';');
    comment.append(98, '-').append("\n");
    while (comments.size() <= configSizeLimit) comments += comment;
    const std::string configName = dir + "/mervik.CFG";
    SeamReset();
    SeamAfter(SeamOp::SysRead, [&](const SeamCall& call) {
        if (call.number == 1) scratch::AppendBytes(configName, comments);
    });
    ConfigReport report;
    const std::string programName = dir + "/mervik";
    EXPECT_FALSE(ReadDaemonConfig(config, std::span<const char>(programName.c_str(), programName.size() + 1), report));
    SeamReset();
    EXPECT_EQ(static_cast<int>(report.defect), static_cast<int>(ConfigDefect::TooLarge));
}

}  // namespace
