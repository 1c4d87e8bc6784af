#include "Base/Log/VBreadcrumb.h"

#include <atomic>

namespace {
std::atomic<VBreadcrumbHook> g_breadcrumbHook{nullptr};
}  // namespace

VBreadcrumbHook VSetBreadcrumbHook(VBreadcrumbHook hook) {
    return g_breadcrumbHook.exchange(hook, std::memory_order_acq_rel);
}

void VRecordBreadcrumb(const char* category, const char* action, const char* detail) {
    const VBreadcrumbHook hook = g_breadcrumbHook.load(std::memory_order_acquire);
    if (hook) hook(category, action, detail);
}
