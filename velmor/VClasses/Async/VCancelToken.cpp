/*
 * Holds a one-way cancellation flag and runs the registered callbacks when it is set. Cancel sets
 * the flag, moves the list to running_ and works through it with the lock released around each
 * callback, while RemoveCallback may still unlink nodes that have not run. A query looks through
 * the ancestors, but Cancel runs only callbacks registered on its own token. Parents are not owned
 * and must outlive queries on their children.
 */
#include "Async/VCancelToken.h"

#include "Base/Platform/VSysThread.h"

VCancelToken::VCancelToken(VCancelToken* parent) : parent_(parent), condition_(lock_) {}

VCancelToken::~VCancelToken() = default;

VCancelToken* VCancelToken::Create(VCancelToken* parent) { return new VCancelToken(parent); }

void VCancelToken::Destroy(void* token) { delete static_cast<VCancelToken*>(token); }

bool VCancelToken::IsCancelled(void* token) {
    for (auto* t = static_cast<VCancelToken*>(token); t; t = t->parent_) {
        if (t->cancelled_.load() != 0) return true;
    }
    return false;
}

bool VCancelToken::AddCallback(VCancelNode* node, VCancelCallback callback, void* argument) {
    node->callback = callback;
    node->argument = argument;
    lock_.Lock();
    // Cancel sets the flag before it takes the lock, so a node linked here while the flag reads 0
    // is still found by Cancel, and none is missed.
    if (cancelled_.load() == 0) {
        node->previous = nullptr;
        node->next = callbacks_;
        if (callbacks_) callbacks_->previous = node;
        callbacks_ = node;
        lock_.Unlock();
        return true;
    }
    lock_.Unlock();
    callback(argument);
    return false;
}

void VCancelToken::Cancel() {
    if (cancelled_.exchange(1) != 0) return;
    const uint32_t self = VSysThreadCurrentId();
    lock_.Lock();
    running_ = callbacks_;
    callbacks_ = nullptr;
    while (running_) {
        VCancelNode* node = running_;
        running_ = node->next;
        if (running_) running_->previous = nullptr;
        // With its links cleared and neither list head pointing to it, a RemoveCallback for this
        // node unlinks nothing and only waits.
        node->next = node->previous = nullptr;
        const VCancelCallback callback = node->callback;
        void* const argument = node->argument;
        current_ = node;
        currentThread_ = self;
        lock_.Unlock();
        // The node may go away once current_ is cleared; only the copies are used.
        if (callback) callback(argument);
        // The token is used again after each callback, so no callback may destroy it.
        lock_.Lock();
        current_ = nullptr;
        currentThread_ = 0;
        condition_.NotifyAll();
    }
    lock_.Unlock();
}

void VCancelToken::RemoveCallback(VCancelToken* token, VCancelNode* node) {
    if (!token || !node) return;
    const uint32_t self = VSysThreadCurrentId();
    VLockGuard guard(token->lock_);
    if (node->previous) node->previous->next = node->next;
    else if (token->callbacks_ == node) token->callbacks_ = node->next;
    else if (token->running_ == node) token->running_ = node->next;
    if (node->next) node->next->previous = node->previous;
    node->next = node->previous = nullptr;
    while (token->current_ == node && token->currentThread_ != self) token->condition_.WaitFor(kRemoveWaitMs);
}
