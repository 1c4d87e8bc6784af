// The bridge under test: a store in a private data folder, the headless web shell on the test's
// thread (the UI thread), a host that records wake-ups, a stepped pump clock and scripted file
// dialogs. PDFs come from bridge_pdfs.py (reportlab), made once per test program.
#pragma once

#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/shell/PDFBridge.h"
#include "Base/Path/VPath.h"
#include "velmor/VelmorUI/UIWeb/VFileDialog.h"
#include "VelmorUI/UIWeb/WebShellFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bridgetest {

using vtest::V;
inline std::string S(const VString& s) { return std::string(s.Data(), size_t(s.Length())); }

// Counts the worker's wake-ups; the test waits on them instead of sleeping.
class RecordingHost : public PDFAppHost {
public:
    void BeginMoveOrResize(int32_t) override {}
    void Minimize() override {}
    void ToggleMaximize() override {}
    bool RequestClose() override { return true; }
    void OnPageReady() override {}
    bool UsesNativeChrome() override { return false; }
    void OpenExternalUrl(const VString&) override {}
    void RevealInExplorer(const VString&) override {}
    VUIWindow* GetWindow() override { return nullptr; }
    bool LaunchInverseSearch(const VString&, const VString&, int32_t) override { return false; }
    void WakeUiThread() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++wakes_;
        woken_.notify_all();
    }
    int Wakes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return wakes_;
    }
    // Waits (bounded, so that a lost job fails instead of hanging) for count wake-ups in all.
    bool WaitForWakes(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return woken_.wait_for(lock, std::chrono::seconds(120), [&] { return wakes_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    int wakes_ = 0;
};

class BridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pdfs_ = new vtest::TempDir();
        const auto made = vtest::RunTool({"/usr/bin/python3", BRIDGE_PDFS_PY, pdfs_->Path()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    static void TearDownTestSuite() {
        delete pdfs_;
        pdfs_ = nullptr;
    }
    static std::string Pdf(const std::string& name) { return pdfs_->File(name); }

    void SetUp() override {
        ASSERT_TRUE(VSetAppDataDirOverride((home.Path() + "/").c_str()));
        PDFStore::ResetForTesting();
        PDFStore::Init(VString());
        PDFBridge::AttachHost(&host);
        PDFBridge::SetClockForTesting(Clock);
        PDFBridge::ResetPumpForTesting();
        now_ = 100000;
        VFileDialog::ClearScripted();
        VFileDialog::SetScripted(true);
        kept().clear();
        shell.shell.RegisterMethod("keep", Keep, nullptr);
    }
    void TearDown() override {
        PDFBridge::Shutdown();
        PDFBridge::SetDocumentCallsForTesting(nullptr);
        PDFBridge::SetThreadStartForTesting(nullptr);
        PDFBridge::SetClockForTesting(nullptr);
        PDFBridge::ResetPumpForTesting();
        PDFBridge::AttachHost(nullptr);
        VFileDialog::SetScripted(false);
        VFileDialog::ClearScripted();
        kept().clear();
        PDFStore::ResetForTesting();
        ASSERT_TRUE(VSetAppDataDirOverride(nullptr));
    }

    // A request "keep" with this id; its reply token, as a handler would hold it.
    VWebReply Request(int id) {
        shell.shell.HandleWebMessage(
            ("{\"t\":\"req\",\"id\":" + std::to_string(id) + ",\"m\":\"keep\"}").c_str());
        EXPECT_FALSE(kept().empty());
        VWebReply reply = kept().back();
        kept().pop_back();
        return reply;
    }
    // Every script the page has run since the last call, raw.
    std::vector<std::string> Scripts() {
        std::vector<std::string> out;
        for (int32_t i = 0; i < shell.backend->ScriptCount(); ++i)
            out.push_back(S(shell.backend->ScriptAt(i)));
        shell.backend->ClearRecords();
        return out;
    }
    // The bridge messages among them.
    std::vector<std::string> Delivered() {
        std::vector<std::string> out;
        for (const std::string& script : Scripts()) {
            const std::string message = webshelltest::MessageOfScript(script);
            if (!message.empty()) out.push_back(message);
        }
        return out;
    }
    // Waits until the worker has finished count more jobs.
    void WaitForJobs(int count) {
        expectedWakes_ += count;
        ASSERT_TRUE(host.WaitForWakes(expectedWakes_)) << "the worker did not finish its jobs";
    }
    static void Step(int64_t ms) { now_ += ms; }

    vtest::TempDir home;
    RecordingHost host;
    webshelltest::ShellFixture shell;

private:
    static std::vector<VWebReply>& kept() {
        static std::vector<VWebReply> replies;
        return replies;
    }
    static void Keep(const char*, VWebReply reply, void*) { kept().push_back(reply); }
    static int64_t Clock() { return now_; }

    static inline vtest::TempDir* pdfs_ = nullptr;
    static inline int64_t now_ = 0;
    int expectedWakes_ = 0;
};

// The result text of a {"t":"res","id":N,"r":R} message, or "" for any other.
inline std::string ResultOf(const std::string& message, int id) {
    const std::string head = "{\"t\":\"res\",\"id\":" + std::to_string(id) + ",\"r\":";
    if (message.rfind(head, 0) != 0 || message.back() != '}') return "";
    return message.substr(head.size(), message.size() - head.size() - 1);
}

}  // namespace bridgetest
