// A save killed at any moment: a child process saves two documents in turn through the atomic
// write (VAtomicWriteBuffer), the parent kills it with SIGKILL at a different point each round, and
// the file must then be one of the two complete files, byte for byte.
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "support/TestSupport.h"
#include "PdfTestFiles.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// A document of pageCount pages, each with a few lines of text, so that saves take some time.
void Build(VPdfFile& doc, const char* title, int pageCount) {
    ASSERT_TRUE(doc.CreateNew(title, "Kill Test"));
    for (int k = 0; k < pageCount; ++k) {
        ASSERT_EQ(doc.AddBlankPage(595, 842), k);
        for (int line = 0; line < 40; ++line) {
            VPdfTextRun run;
            run.text = VString::Format("%s page %d line %d: the quick brown fox", title, k + 1, line + 1);
            run.x = 40;
            run.y = 40 + 18 * float(line);
            ASSERT_TRUE(doc.GetPage(k)->AddTextRun(run));
        }
    }
}

// The child: saves the two documents in turn forever (bounded), one byte on the pipe before each.
[[noreturn]] void SaveLoop(VPdfFile& first, VPdfFile& second, const VString& path, int pipeOut) {
    for (int i = 0; i < 100000; ++i) {
        const VByteBuffer bytes = (i % 2 ? second : first).Serialize();
        if (write(pipeOut, "s", 1) != 1) _exit(1);
        if (!VAtomicWriteBuffer(path, bytes)) _exit(2);
    }
    _exit(0);
}

TEST(PdfSaveKill, KilledSaveLeavesTheOldOrTheNewFile) {
    VPdfFile small, large;
    Build(small, "Small", 1);
    Build(large, "Large", 100);
    const std::string smallBytes = pdftest::Bytes(small.Serialize());
    const std::string largeBytes = pdftest::Bytes(large.Serialize());
    ASSERT_GT(largeBytes.size(), 10 * smallBytes.size());
    vtest::TempDir temp;
    const std::string path = temp.File("document.pdf");
    ASSERT_TRUE(VAtomicWriteBuffer(VString(path.c_str()), small.Serialize()));

    int sawSmall = 0, sawLarge = 0;
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            SaveLoop(small, large, VString(path.c_str()), fds[1]);
        }
        close(fds[1]);
        // Let the child start 1 or 2 saves, then run on for a varying stretch (no sleeping: a busy
        // loop whose length changes every round) and kill it wherever it is.
        char mark[4];
        const int saves = 1 + round % 2;
        int got = 0;
        while (got < saves) {
            const ssize_t n = read(fds[0], mark, size_t(saves - got));
            if (n <= 0) break;
            got += int(n);
        }
        EXPECT_EQ(got, saves);
        volatile uint64_t spin = 0;
        const uint64_t stretch = uint64_t((round * 7919) % kRounds) * 60000;
        for (uint64_t i = 0; i < stretch; ++i) spin = spin + i;
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(fds[0]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;

        vtest::Bytes now;
        ASSERT_TRUE(vtest::ReadFile(path, now)) << "round " << round;
        const std::string file(now.begin(), now.end());
        if (file == smallBytes) {
            ++sawSmall;
        } else if (file == largeBytes) {
            ++sawLarge;
        } else {
            ADD_FAILURE() << "round " << round << ": the file is neither save (" << file.size() << " bytes)";
        }
    }
    int leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp.Path()))
        leftovers += entry.path().filename() != "document.pdf";
    printf("[ kill     ] %d kills: the small file %d times, the large one %d times; %d temporary files of "
           "interrupted saves left beside it\n",
           kRounds, sawSmall, sawLarge, leftovers);
    EXPECT_EQ(sawSmall + sawLarge, kRounds);
}

}  // namespace
