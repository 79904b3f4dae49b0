// The entry point as a process: dispatch, usage and exit statuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "process.h"

namespace fs = std::filesystem;

namespace {

// The whole usage text for the program name `name`.
std::string usageText(const std::string &name) {
    // Standard output is compared with this text as a whole, so a change to the program's usage
    // has to be repeated here to the letter. The name appears three times and is the last part of
    // the path the program was started by, not the whole path.
    return "\n"
           "KVN USB Porthauler Software for Linux, developed by Korvelin GmbH\n"
           "Version: \"3.10\"\n"
           "\n"
           "Usage: " + name + " [global options] <command>\n"
           "\n"
           "  [global options]:\n"
           "    -h         - Print this help\n"
           "\n"
           "  <command>:\n"
           "    daemon     - Start USB porthauler process as daemon.\n"
           "    scan       - Scan network for available USB servers.\n"
           "    list       - List all USB devices for a USB server.\n"
           "    plug       - Plug an USB device from a remote USB server.\n"
           "    status     - Show all remote USB devices which are plugged to your local computer.\n"
           "    unplug     - Unplug remote USB device.\n"
           "\n"
           "To get more information about a command use:\n"
           "  '" + name + " help <command>' or '" + name + " <command> -h'\n"
           "\n"
           "If you have any questions or need support, please contact Korvelin GmbH:\n"
           "  Homepage : https://www.korvelin.example/support\n"
           "  Email    : support@korvelin.example\n"
           "  Phone    : +49 000 0000000\n"
           "\n";
}

// The test binary may have any file name, so the expected name is taken from its path instead of
// being fixed.
const std::string kTestName = fs::path(KVP_TEST_BIN).filename().string();

TEST(Entry, NoArgumentsPrintsUsageAndFails) {
    for (const char *bin : {KVP_TEST_BIN, KVP_PROD_BIN}) {
        ProcResult r = runProgram(bin, {});
        // 22 is EINVAL, which also supplies the "Invalid argument" at the end of the error line.
        EXPECT_EQ(r.status, 22) << bin;
        EXPECT_EQ(r.out, usageText(fs::path(bin).filename().string())) << bin;
        EXPECT_EQ(r.err, std::string(bin) + ": No command given: Invalid argument\n") << bin;
    }
}

TEST(Entry, HelpVariantsPrintUsage) {
    // The help options are matched by their beginning, so "-hx" and "--helpme" count as help too.
    // Further arguments change nothing once the first one has asked for it.
    const std::vector<std::vector<std::string>> cases = {
        {"-h"}, {"-?"}, {"-hx"}, {"-?x"}, {"--help"}, {"--helpme"}, {"-h", "list", "extra"},
    };
    for (const auto &args : cases) {
        ProcResult r = runProgram(KVP_TEST_BIN, args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, usageText(kTestName)) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
}

TEST(Entry, UnknownWordsPrintUsageAndFail) {
    // Command words are compared whole and with case, so "List" and "status2" fail. "--hel" is too
    // short to begin with "--help", and an empty argument is reported as '' instead of as a
    // missing command.
    const std::vector<std::vector<std::string>> cases = {
        {"-x"}, {"-"}, {"help"}, {"help", "list"}, {"List"}, {"DAEMON"}, {"--hel"},
        {"status2"}, {""},
    };
    for (const auto &args : cases) {
        ProcResult r = runProgram(KVP_TEST_BIN, args);
        EXPECT_EQ(r.status, 22) << args[0];
        EXPECT_EQ(r.out, usageText(kTestName)) << args[0];
        EXPECT_EQ(r.err, std::string(KVP_TEST_BIN) + ": Unkown command '" + args[0] +
                             "': Invalid argument\n")
            << args[0];
    }
}

// error() flushes standard output first, so the usage precedes the error line on one stream.
TEST(Entry, UsageComesBeforeTheErrorLineOnOneStream) {
    // The shell takes the binary's path as $0 and replaces itself with it by exec, so status and
    // argv[0] are the program's own. Both streams share one pipe, which makes their order visible
    // in r.out.
    ProcResult r = runProgram("/bin/sh", {"-c", "exec \"$0\" nope 2>&1", KVP_TEST_BIN});
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.out, usageText(kTestName) + KVP_TEST_BIN +
                         ": Unkown command 'nope': Invalid argument\n");
}

// The usage names only the last part of the path; error reports begin with the whole of it.
TEST(Entry, StartedThroughASymlink) {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/kvp-entry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const fs::path link = dir / "sub" / "my-porthauler";
    fs::create_directories(link.parent_path());
    fs::create_symlink(KVP_TEST_BIN, link);

    ProcResult help = runProgram(link.string(), {"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usageText("my-porthauler"));

    ProcResult bad = runProgram(link.string(), {"nope"});
    EXPECT_EQ(bad.status, 22);
    EXPECT_EQ(bad.out, usageText("my-porthauler"));
    EXPECT_EQ(bad.err, link.string() + ": Unkown command 'nope': Invalid argument\n");

    // argv[0] as typed, not the resolved path.
    ProcOptions opts;
    // The link is still what gets executed; only argv[0] differs. The usage is cut to "name",
    // while the error line keeps "./odd/name" in full.
    opts.argv0 = "./odd/name";
    ProcResult typed = runProgram(link.string(), {}, opts);
    EXPECT_EQ(typed.status, 22);
    EXPECT_EQ(typed.out, usageText("name"));
    EXPECT_EQ(typed.err, "./odd/name: No command given: Invalid argument\n");
    // The link itself is removed, not the test binary it points to.
    fs::remove_all(dir);
}

// A start handler's -1 leaves the process with 255: `status` cannot reach a daemon below a
// fresh test root.
TEST(Entry, HandlerFailureIsSeenAs255) {
    char tmpl[] = "/tmp/kvp-entry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ProcOptions opts;
    // The fresh directory keeps the command away from a daemon that may be running on this
    // machine.
    opts.env = {{"KVP_TEST_ROOT", tmpl}};
    ProcResult r = runProgram(KVP_TEST_BIN, {"status"}, opts);
    // An exit status keeps only the low 8 bits, so -1 arrives as 255. That sets it apart from the
    // 22 of a usage error.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << "no usage for a handler's failure";
    fs::remove_all(tmpl);
}

} // namespace
