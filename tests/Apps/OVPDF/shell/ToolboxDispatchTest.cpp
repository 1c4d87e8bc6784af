// The tool-box dispatcher: how it reads a request's arguments (the input list, the defaults of
// missing keys), checked on the files the operations write with poppler's tools; and that no
// password of a tool-box job outlives the job, neither in freed memory nor in the job's texts.
#include "BridgeFixture.h"

#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Memory/VMemory.h"
#include "Data/Serialize/VJson.h"

#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bridgetest::BridgeTest;
using bridgetest::S;
using bridgetest::V;

std::string Json(const std::string& s) { return VJsonEscape(s.c_str()).Data(); }

std::string Dispatch(const std::string& op, const std::string& arguments, const std::string& output) {
    return S(PDFBridge::RunToolboxOperation(V(op), V(arguments), V(output)));
}

bool Ok(const std::string& reply) { return VJsonGetBool(reply.c_str(), "ok", false); }

std::string Stdout(const std::vector<std::string>& argv) {
    const vtest::ToolResult r = vtest::RunTool(argv);
    EXPECT_EQ(r.exitCode, 0) << argv[0] << ": " << std::string(r.err.begin(), r.err.end());
    return std::string(r.out.begin(), r.out.end());
}

// The text of every page, by pdftotext, with white space squeezed.
std::vector<std::string> PageTexts(const std::string& pdf) {
    std::vector<std::string> pages(1);
    for (char c : Stdout({"pdftotext", "-enc", "UTF-8", pdf, "-"})) {
        if (c == '\f') {
            pages.emplace_back();
        } else if (c == ' ' || c == '\n') {
            if (!pages.back().empty() && pages.back().back() != ' ') pages.back() += ' ';
        } else {
            pages.back() += c;
        }
    }
    pages.pop_back();  // after the last form feed
    for (std::string& page : pages)
        while (!page.empty() && page.back() == ' ') page.pop_back();
    return pages;
}

// Page sizes in points, as pdfinfo reads them, to a hundredth.
std::vector<std::pair<long, long>> PageSizes(const std::string& pdf) {
    std::vector<std::pair<long, long>> sizes;
    std::istringstream info(Stdout({"pdfinfo", "-f", "1", "-l", "1000", pdf}));
    std::string line;
    while (std::getline(info, line)) {
        double width = 0, height = 0;
        const size_t at = line.find(" size: ");
        if (line.rfind("Page ", 0) == 0 && at != std::string::npos &&
            std::sscanf(line.c_str() + at + 7, "%lf x %lf", &width, &height) == 2)
            sizes.emplace_back(std::lround(width * 100), std::lround(height * 100));
    }
    return sizes;
}

std::string FileBytes(const std::string& path) {
    vtest::Bytes bytes;
    EXPECT_TRUE(vtest::ReadFile(path, bytes)) << path;
    return std::string(bytes.begin(), bytes.end());
}

class ToolboxDispatch : public BridgeTest {};

TEST_F(ToolboxDispatch, InputListIsSplitAtBarsAndLineFeedsAndTrimmed) {
    VTEST_REQUIRE_TOOL("pdftotext");
    const std::string one = Pdf("one.pdf"), three = Pdf("three.pdf");
    const std::string list = one + "|  " + three + "  \n\n  " + one + "  |";
    const std::string out = home.File("merged.pdf");
    const std::string reply = Dispatch("merge", "{\"input_paths\":\"" + Json(list) + "\"}", out);
    ASSERT_TRUE(Ok(reply)) << reply;
    EXPECT_EQ(VJsonGetInt64(reply.c_str(), "merged_files", 0), 3);
    const std::vector<std::string> expected = {"Single page", "Bridge page 1",
                                               "Bridge page 2 the lighthouse keeper", "Bridge page 3",
                                               "Single page"};
    EXPECT_EQ(PageTexts(out), expected);
}

// Keys that are missing take their defaults: the same output as with the defaults written out,
// another one with a different value.
TEST_F(ToolboxDispatch, MissingKeysTakeTheirDefaults) {
    VTEST_REQUIRE_TOOL("pdfinfo");
    VTEST_REQUIRE_TOOL("pdftoppm");
    const std::string three = "\"input_path\":\"" + Json(Pdf("three.pdf")) + "\"";

    // export: "png" of page 1.
    const std::string png = home.File("default.png");
    std::string reply = Dispatch("export", "{" + three + "}", png);
    ASSERT_TRUE(Ok(reply)) << reply;
    const std::string page1 = home.File("page1.png"), page2 = home.File("page2.png");
    ASSERT_TRUE(Ok(Dispatch("export", "{" + three + ",\"export_format\":\"png\",\"page_no\":1}", page1)));
    ASSERT_TRUE(Ok(Dispatch("export", "{" + three + ",\"export_format\":\"png\",\"page_no\":2}", page2)));
    EXPECT_EQ(FileBytes(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(FileBytes(png), FileBytes(page1));
    EXPECT_NE(FileBytes(png), FileBytes(page2));

    // organize: no crop margin, every page kept as it is.
    const std::string organized = home.File("organized.pdf"), cropped = home.File("cropped.pdf");
    reply = Dispatch("organize", "{" + three + "}", organized);
    ASSERT_TRUE(Ok(reply)) << reply;
    EXPECT_EQ(PageSizes(organized), PageSizes(Pdf("three.pdf")));
    EXPECT_EQ(PageSizes(organized).size(), 3u);
    ASSERT_TRUE(Ok(Dispatch("organize", "{" + three + ",\"crop_margin_pt\":100}", cropped)));
    EXPECT_NE(PageSizes(cropped), PageSizes(Pdf("three.pdf")));

    // invoice_nup: cut lines drawn.
    const std::string list = "\"input_paths\":\"" + Json(Pdf("one.pdf") + "|" + Pdf("one.pdf")) + "\"";
    auto sheet = [&](const std::string& name, const std::string& extra) {
        const std::string pdf = home.File(name + ".pdf");
        const std::string layout = Dispatch("invoice_nup", "{" + list + extra + "}", pdf);
        EXPECT_TRUE(Ok(layout)) << name << ": " << layout;
        return Stdout({"pdftoppm", "-r", "30", "-gray", "-f", "1", "-l", "1", pdf});
    };
    const std::string byDefault = sheet("nup-default", "");
    EXPECT_EQ(byDefault, sheet("nup-lines", ",\"draw_cut_lines\":true"));
    EXPECT_NE(byDefault, sheet("nup-plain", ",\"draw_cut_lines\":false"));
}

// ---- Password hygiene ----

// Passes every request to the allocator it replaces, and looks through each block before it is
// freed (or moved by a reallocation) for the secret.
class SecretScanningAllocator final : public VAllocator {
public:
    SecretScanningAllocator(VAllocator* inner, std::string secret)
        : inner_(inner), secret_(std::move(secret)) {}

    VAllocator* Destroy(uint32_t) override { return this; }
    void* Alloc(uint64_t size) override { return inner_->Alloc(size); }
    void* Calloc(int32_t count, uint64_t size) override { return inner_->Calloc(count, size); }
    void* Realloc(void* block, uint64_t size) override {
        const bool held = block && Holds(block);
        void* moved = inner_->Realloc(block, size);
        if (held && (size == 0 || (moved && moved != block))) found_.fetch_add(1);
        return moved;
    }
    void Free(void* block) override {
        if (block) {
            if (std::this_thread::get_id() != owner_) otherThreadFrees_.fetch_add(1);
            if (Holds(block)) found_.fetch_add(1);
        }
        inner_->Free(block);
    }
    int Found() const { return found_.load(); }
    int OtherThreadFrees() const { return otherThreadFrees_.load(); }

private:
    bool Holds(void* block) const {
        const size_t size = malloc_usable_size(block);
        return size >= secret_.size() && memmem(block, size, secret_.data(), secret_.size()) != nullptr;
    }

    VAllocator* inner_;
    const std::string secret_;
    const std::thread::id owner_ = std::this_thread::get_id();
    std::atomic<int> found_{0};
    std::atomic<int> otherThreadFrees_{0};
};

// Jobs of the operations that take passwords run on the worker while the scanning allocator
// serves every thread of the default slot (the worker's among them); no freed block and no
// text left in the job may hold the password.
TEST_F(ToolboxDispatch, NoPasswordOutlivesItsJob) {
    const std::string secret = "Qv7#tidepool-2291";
    const std::string one = Json(Pdf("one.pdf")), locked = home.File("locked.pdf");
    struct Step {
        const char* op;
        std::string arguments, output;
    } steps[] = {
        {"encrypt",
         "{\"input_path\":\"" + one + "\",\"user_password\":\"" + secret + "\",\"owner_password\":\"" +
             secret + "\"}",
         locked},
        {"merge", "{\"input_paths\":\"" + Json(locked) + "\",\"password\":\"" + secret + "\"}",
         home.File("merged.pdf")},
        {"diff",
         "{\"path_a\":\"" + Json(locked) + "\",\"path_b\":\"" + one + "\",\"password_a\":\"" + secret +
             "\",\"password_b\":\"" + secret + "\"}",
         ""},
        {"encrypt",
         "{\"input_path\":\"" + Json(locked) + "\",\"current_password\":\"" + secret +
             "\",\"user_password\":\"\"}",
         home.File("unlocked.pdf")},
        // The batch's "encrypt" takes its password in param1.
        {"batch",
         "{\"input_paths\":\"" + Json(locked) + "\",\"batch_action\":\"encrypt\",\"param1\":\"" + secret +
             "\",\"password\":\"" + secret + "\"}",
         home.Path()},
    };
    int id = 1;
    for (const Step& step : steps) {
        // Everything the request needs is made before the scanner goes in, so that only the
        // job's own copies can reach it.
        auto* job = new PDFBridgeJob();
        job->type = PDFBridgeJob::kToolbox;
        job->toolbox.operation = step.op;
        job->toolbox.argumentsJson = V(step.arguments);
        job->toolbox.outputPath = V(step.output);
        job->reply = Request(id++);

        const uint32_t slot = 0;  // the slot of every thread that has not chosen another
        SecretScanningAllocator scanner(VRuntimeSlotAllocator(slot), secret);
        VAllocator* previous = VRuntimeReplaceSlotAllocatorForTesting(slot, &scanner);
        PDFBridge::EnqueueJob(job);
        WaitForJobs(1);
        const std::string result = S(job->result);
        const bool textsClean = S(job->toolbox.operation).find(secret) == std::string::npos &&
                                S(job->toolbox.argumentsJson).find(secret) == std::string::npos &&
                                S(job->toolbox.outputPath).find(secret) == std::string::npos;
        EXPECT_TRUE(PDFBridge::Pump(&shell.shell, false));  // answers and frees the job
        (void)VRuntimeReplaceSlotAllocatorForTesting(slot, previous);

        EXPECT_TRUE(Ok(result)) << step.op << ": " << result;
        EXPECT_EQ(result.find(secret), std::string::npos) << step.op;
        EXPECT_TRUE(textsClean) << step.op << ": a job text still holds the password";
        EXPECT_EQ(scanner.Found(), 0) << step.op << ": freed blocks held the password";
        EXPECT_GT(scanner.OtherThreadFrees(), 0)
            << step.op << ": the worker's frees did not reach the scanner";
        (void)Delivered();
    }
}

// A job freed without running (a closed tab's, or one left at shutdown) wipes its passwords,
// search words, save paths and tool-box texts as it goes.
TEST_F(ToolboxDispatch, FreedJobsWipeTheirTexts) {
    const std::string secret = "Kp4!harbour-7730";
    // A block of its own for each field: a shared one would outlive the job unwiped.
    const auto text = [&] { return V(secret); };
    std::vector<PDFBridgeJob*> jobs;
    for (uint32_t type = PDFBridgeJob::kOpen; type <= PDFBridgeJob::kToolbox; ++type) {
        auto* job = new PDFBridgeJob();
        job->type = type;
        jobs.push_back(job);
    }
    jobs[0]->open.password = text();
    jobs[3]->search.keyword = text();
    jobs[4]->saveAs.path = text();
    jobs[4]->saveAs.password = text();
    jobs[5]->saveIncremental.saveAs = text();
    jobs[6]->toolbox.argumentsJson = text();
    jobs[6]->toolbox.outputPath = text();

    const uint32_t slot = 0;
    SecretScanningAllocator scanner(VRuntimeSlotAllocator(slot), secret);
    VAllocator* previous = VRuntimeReplaceSlotAllocatorForTesting(slot, &scanner);
    for (PDFBridgeJob* job : jobs) delete job;
    (void)VRuntimeReplaceSlotAllocatorForTesting(slot, previous);
    EXPECT_EQ(scanner.Found(), 0) << "a freed job's block held the secret";
}

}  // namespace
