// Inverse search: the command text for people, and the argument vector that is really started,
// checked against a recording program on file names that a shell would act on.
#include "Apps/OVPDF/shell/PDFAppHost.h"
#include "velmor/VelmorUI/UIWeb/VDesktop.h"
#include "support/TestSupport.h"

#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Checks the two expansions of an editor template: one command line with the path in quotes, and a
// list of arguments for starting a program. The two wrappers turn results and refusals into plain
// strings, with <fail> for a refusal, so both can be compared in one line. The last test starts a
// real script that records its arguments, runs the GLib main context until the exit callback has
// fired, and expects the path back unchanged.
std::string Command(const char* tmpl, const char* file, int32_t line, int32_t capacity = 4096) {
    VString out;
    if (!BuildInverseSearchCommand(tmpl, file, line, &out, capacity)) return "<fail>";
    return out.Data();
}

std::vector<std::string> Argv(const char* tmpl, const char* file, int32_t line) {
    VString argv[16];
    const int32_t n = BuildInverseSearchArgv(tmpl, file, line, argv, 16);
    std::vector<std::string> out;
    // Copied by length and not up to the first null byte, so an argument holding one would not be
    // shortened unnoticed.
    for (int32_t i = 0; i < n; ++i) out.emplace_back(argv[i].Data(), size_t(argv[i].Length()));
    // A refusal is a negative count, so the loop above adds nothing and the marker stands alone.
    if (n < 0) out.push_back("<fail>");
    return out;
}

}  // namespace

TEST(InverseSearch, CommandTextPlaceholdersAndRefusals) {
    struct Case {
        const char* tmpl;
        const char* file;
        int32_t line;
        // The rows with 63 and 64 differ only here. Their result, ed "/d/a.pdf", has 13 characters
        // and would fit both, so 64 is the smallest capacity accepted at all.
        int32_t capacity;
        const char* expected;
    } cases[] = {
        {"ed %f +%l", "/d/a b.pdf", 7, 4096, "ed \"/d/a b.pdf\" +7"},
        {"ed \"%f\" -l %L", "/d/a.pdf", 3, 4096,
         "ed \"/d/a.pdf\" -l 3"},                                  // quoted by the template: no second pair
        {"%F", "/d/a.pdf", 1, 4096, "\"/d/a.pdf\""},               // placeholder first
        {"ed -n%p", "/d/a.pdf", 5, 4096, "ed -n5 \"/d/a.pdf\""},   // no file placeholder: appended
        {"ed %l %P", "/d/a.pdf", 0, 4096, "ed 1 1 \"/d/a.pdf\""},  // line 0 is 1
        {"ed %l", "/d/a.pdf", -9, 4096, "ed 1 \"/d/a.pdf\""},
        {"ed %%f %x", "/d/a.pdf", 2, 4096, "ed %\"/d/a.pdf\" %x"},  // a lone percent stays
        {"ed %f", "/d/a\".pdf", 1, 4096, "<fail>"},
        {"ed %f", "/d/a\t.pdf", 1, 4096, "<fail>"},
        {"ed %f", "/d/a\n.pdf", 1, 4096, "<fail>"},
        {"ed %f", "/d/a.pdf", 1, 63, "<fail>"},
        {"ed %f", "/d/a.pdf", 1, 64, "ed \"/d/a.pdf\""},
        {"", "/d/a.pdf", 1, 4096, "<fail>"},
        {"ed", "", 1, 4096, "<fail>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Command(c.tmpl, c.file, c.line, c.capacity), c.expected) << c.tmpl << " | " << c.file;
    // A result that does not fit is refused, not cut.
    EXPECT_EQ(Command("ed %f", std::string(70, 'a').c_str(), 1, 64), "<fail>");
}

TEST(InverseSearch, ArgumentVectorKeepsThePathWhole) {
    using V = std::vector<std::string>;
    // The template is split into words but the path is not: its blank and semicolon stay inside
    // one argument, and no quotes are added as in the command text.
    EXPECT_EQ(Argv("ed +%l %f", "/d/a b;c.pdf", 4), (V{"ed", "+4", "/d/a b;c.pdf"}));
    EXPECT_EQ(Argv("ed \"%f\" --line=%l", "/d/$(x).pdf", 2), (V{"ed", "/d/$(x).pdf", "--line=2"}));
    EXPECT_EQ(Argv("'my ed' -g %f:%l", "/d/`id`.pdf", 9), (V{"my ed", "-g", "/d/`id`.pdf:9"}));
    // The semicolon is an ordinary word here and separates no commands. Without a file placeholder
    // the path is appended as the last argument.
    EXPECT_EQ(Argv("ed ; rm -rf x", "/d/a.pdf", 1), (V{"ed", ";", "rm", "-rf", "x", "/d/a.pdf"}));
    EXPECT_EQ(Argv("ed\\ x %%f", "/d/a.pdf", 1), (V{"ed x", "%/d/a.pdf"}));
    // Quotes group words as in a shell, but variables are not expanded.
    EXPECT_EQ(Argv("\"ed $HOME\" %f", "/d/a.pdf", 1), (V{"ed $HOME", "/d/a.pdf"}));
    // Unclosed quotes, a file placeholder as the program, unsafe paths.
    EXPECT_EQ(Argv("ed 'x %f", "/d/a.pdf", 1), (V{"<fail>"}));
    // Accepted, unlike its neighbours: the path simply becomes the first argument.
    EXPECT_EQ(Argv("%f -x", "/d/a.pdf", 1), (V{"/d/a.pdf", "-x"}));
    EXPECT_EQ(Argv("ed %f", "/d/a\".pdf", 1), (V{"<fail>"}));
    EXPECT_EQ(Argv("   ", "/d/a.pdf", 1), (V{"<fail>"}));
}

namespace {

struct ExitWatch {
    bool done = false;
    int32_t status = -1;
};

// Keeps the raw wait status, which the test decodes with WIFEXITED. The watch is a local variable
// of the test, so the test has to wait for done before it goes out of scope.
void OnExit(int32_t, int32_t status, void* userData) {
    auto* watch = static_cast<ExitWatch*>(userData);
    watch->status = status;
    watch->done = true;
}

// NUL-separated arguments as the recorder wrote them.
std::vector<std::string> SplitRecord(const vtest::Bytes& bytes) {
    // Each NUL closes one argument, so empty ones are kept: a, NUL, NUL, b, NUL gives "a", "" and
    // "b". Bytes after the last NUL are dropped.
    std::vector<std::string> out;
    std::string cur;
    for (uint8_t b : bytes) {
        if (b == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(char(b));
        }
    }
    return out;
}

}  // namespace

TEST(InverseSearch, LaunchPassesHostileFileNamesAsOneArgument) {
    vtest::TempDir dir;
    const std::string record = dir.File("argv.bin");
    const std::string recorder = dir.File("recorder");
    // The NUL after each argument keeps blanks and newlines inside it unambiguous, and the
    // redirection empties the record at each start, so a run never sees the arguments of the one
    // before.
    ASSERT_TRUE(vtest::WriteFile(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                                               record + "'\n"));
    // The script is started as a program itself, so it needs the execute permission.
    ASSERT_EQ(chmod(recorder.c_str(), 0700), 0);

    char previous[4096];
    // The working directory belongs to the whole test process, so it is remembered here and
    // restored after the loop.
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);  // a name that ran as a command would leave files here
    const char* names[] = {"a b  c.pdf", "$(touch ran1).pdf", "`touch ran2`.pdf", "x; touch ran3;.pdf",
                           "'; touch ran4 '.pdf"};
    for (const char* name : names) {
        const std::string path = dir.Path() + "/" + name;
        ExitWatch watch;
        const std::string tmpl = "'" + recorder + "' --line %l %f";
        ASSERT_TRUE(LaunchInverseSearchProcess(tmpl.c_str(), path.c_str(), 12, OnExit, &watch)) << name;
        while (!watch.done) g_main_context_iteration(nullptr, TRUE);
        EXPECT_TRUE(WIFEXITED(watch.status) && WEXITSTATUS(watch.status) == 0) << name;
        vtest::Bytes bytes;
        ASSERT_TRUE(vtest::ReadFile(record, bytes)) << name;
        EXPECT_EQ(SplitRecord(bytes), (std::vector<std::string>{"--line", "12", path})) << name;
    }
    // The paths are relative, so this has to run before the change back to the previous directory.
    for (const char* mark : {"ran1", "ran2", "ran3", "ran4"}) EXPECT_NE(access(mark, F_OK), 0) << mark;
    ASSERT_EQ(chdir(previous), 0);

    // A program that does not exist is reported as not started.
    EXPECT_FALSE(LaunchInverseSearchProcess("/nonexistent/editor %f", "/d/a.pdf", 1));
}
