// The socket object: receiving, sending, closing, the readiness handler and destruction. The
// connect lives in VTcpConnect.cpp, the SOCKS handshakes in VTcpSocks.cpp.
#include "Async/VTcpSocket.h"

#include "Async/VCoroutineWaiter.h"
#include "Async/VError.h"
#include "Async/VEventLoop.h"
#include "Async/VPollEvent.h"
#include "Async/VTcpSocketInternal.h"
#include "Base/Platform/VSysSocket.h"

#include <cerrno>
#include <cstring>

namespace {

// Moves bytes between one non-blocking descriptor, a read buffer and a write queue, and lets
// coroutines wait on that traffic. Loop events enter at OnReady, which settles a pending connect,
// flushes the queue and then reads, either straight into a parked Recv's buffer or through the
// loop's scratch memory. Recv waits by borrowing the data and close callbacks; Send waits in
// parkedWriter_ until FlushWrites empties the queue. Failures leave their code in error_ before
// Close wakes the waiters, and bytes already received stay readable after it. Resuming a coroutine
// can delete the socket, so the order of steps around each resume matters.
thread_local int32_t t_threadAddressFamily = VTcpSocket::kFamilyAny;

// The capacity that holds needed bytes: doubling from current (or the initial capacity), the
// exact size once doubling passes 2^30 - 1.
int64_t GrownCapacity(int64_t current, int64_t needed) {
    int64_t capacity = current > 0 ? current : VTcpSocket::kInitialBufferCapacity;
    // From 4096 with 10000 needed, the capacity goes through 8192 to 16384. With 600000000 needed,
    // 2^29 is too small and the next doubling passes the limit, so exactly 600000000 is returned.
    while (capacity < needed) {
        capacity *= 2;
        if (capacity > VTcpSocket::kDoublingLimit) return needed;
    }
    return capacity;
}

// Appends length bytes to the held bytes between *start and *end of a buffer that grows by
// doubling. The held bytes move to the front only when that moves no more than it frees, and the
// buffer grows otherwise, so that a reader or writer lagging behind costs linear time. False
// (nothing changed) beyond 2^31 - 1 bytes or without memory.
bool AppendBytes(uint8_t** buffer, int32_t* capacity, int32_t* start, int32_t* end, const uint8_t* data,
                 int32_t length) {
    // The sums are 64-bit because two 31-bit counts can exceed int32_t; the limit check then makes
    // the later narrowing to int32_t valid.
    const int64_t held = int64_t(*end) - *start;
    const int64_t needed = held + length;
    if (needed > VTcpSocket::kMaxBuffered) return false;
    if (int64_t(*end) + length > *capacity) {
        // Example: capacity 4096, start 3000, end 4000 and 200 new bytes. The tail lacks room
        // (4200), but 1200 fit in total and 3000 free bytes lie before 1000 held ones, so those
        // 1000 move to the front.
        if (needed <= *capacity && *start >= held) {
            std::memmove(*buffer, *buffer + *start, size_t(held));
        } else {
            const int64_t grownCapacity = GrownCapacity(*capacity, needed);
            auto* grown = static_cast<uint8_t*>(VMalloc(uint64_t(grownCapacity)));
            if (!grown) return false;
            // A first append has no old buffer, so the copy is skipped rather than handed a null
            // source.
            if (held > 0) std::memcpy(grown, *buffer + *start, size_t(held));
            VFree(*buffer);
            *buffer = grown;
            *capacity = int32_t(grownCapacity);
        }
        *start = 0;
        *end = int32_t(held);
    }
    std::memcpy(*buffer + *end, data, size_t(length));
    *end += length;
    return true;
}

// POSIX lets the two codes differ, so both are tested.
bool WouldBlock(int32_t error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

// The state of one parked Recv. It lives in that call's frame and reaches the callbacks as their
// user pointer, so Recv must take the callbacks back before it returns, unless Close has already
// cleared them.
struct VTcpSocket::RecvRecord {
    VTcpSocket* socket = nullptr;
    uint8_t* buffer = nullptr;
    int32_t length = 0;
    int32_t result = -1;
    bool done = false;
    bool timedOut = false;
    bool closeRan = false;  // the close callback ran: the socket's callbacks are cleared
    VCoroutineWaiter waiter;
};

VTcpSocket::VTcpSocket(VEventLoop* loop) : loop_(loop), family_(t_threadAddressFamily) {}

VTcpSocket::~VTcpSocket() {
    // The flag is raised before Close, so that a routine further up the stack which called out
    // learns that its socket is gone.
    if (destroyed_) *destroyed_ = true;
    Close();
    // Close frees the write queue but keeps the read buffer, since Recv may still drain it on a
    // closed socket; it is released only here.
    VFree(readBuffer_);
    readBuffer_ = nullptr;
    localAddress_.Clear();
}

int32_t VTcpSocket::SetThreadAddressFamily(int32_t family) {
    const int32_t previous = t_threadAddressFamily;
    t_threadAddressFamily = family;
    return previous;
}

bool VTcpSocket::SetNoDelay(bool on) { return descriptor_ >= 0 && VSocketSetNoDelay(descriptor_, on); }

bool VTcpSocket::ResumeGuarded(VCoroutineWaiter* waiter) {
    // The guard sits in this frame and not in the socket, so its answer can still be read when the
    // resumed coroutine has deleted the socket.
    CallGuard guard(this);
    VCoroutineWaiter::ResumeTask(waiter);
    return guard.Destroyed();
}

// ---- receiving ----

int32_t VTcpSocket::Recv(void* buffer, int32_t length, uint32_t timeoutMs) {
    VCoroutine* const coroutine = VCoroutine::Current();
    if (!coroutine || !buffer || length <= 0) return kVErrInvalidArgument;
    if (VCoroutineWaiter::IsCancelled(coroutine)) return kVErrCancelled;

    // Buffered bytes are served before the end-of-stream, closed and deadline checks, so none of
    // those states hides data that has already arrived. A request for 100 bytes with 30 buffered
    // returns 30 at once.
    if (readEnd_ > readStart_) {
        const int32_t count = length < readEnd_ - readStart_ ? length : readEnd_ - readStart_;
        std::memcpy(buffer, readBuffer_ + readStart_, size_t(count));
        readStart_ += count;
        // Rewinding an emptied buffer makes its whole capacity usable again without moving
        // anything.
        if (readStart_ == readEnd_) readStart_ = readEnd_ = 0;
        return count;
    }
    if (endOfStream_) return error_ < 0 ? error_ : 0;
    if (closed_ || descriptor_ < 0) return error_ < 0 ? error_ : kVErrGeneric;
    // This may shorten timeoutMs, or turn 0 into a real limit, so it has to come before the timer
    // is set.
    if (!WithinDeadlineBudget(&timeoutMs)) return kVErrTimedOut;

    RecvRecord record;
    record.socket = this;
    record.buffer = static_cast<uint8_t*>(buffer);
    record.length = length;
    const int32_t begun = record.waiter.Begin(loop_);
    if (begun != 0) {
        if (begun == kVErrNoMemory) error_ = kVErrNoMemory;
        return begun;
    }
    // Recv takes over the owner's data and close callbacks while it waits; the saved ones go back
    // once the wait ends with the socket still open.
    const DataCallback savedData = onData_;
    void* const savedDataUser = dataUser_;
    const CloseCallback savedClose = onClose_;
    void* const savedCloseUser = closeUser_;
    if (timeoutMs != 0) {
        record.waiter.timerId = loop_->AddTimer(timeoutMs, &OnRecvTimeout, &record);
        if (!record.waiter.timerId) {
            (void)record.waiter.End(nullptr, false);
            error_ = kVErrNoMemory;
            return kVErrNoMemory;
        }
    }
    onData_ = &OnRecvData;
    dataUser_ = &record;
    onClose_ = &OnRecvClosed;
    closeUser_ = &record;
    VCancelNode node;
    const bool registered = VCoroutineWaiter::RegisterCancel(&record.waiter, coroutine, &node);
    pendingRecv_ = record.buffer;
    pendingRecvLength_ = length;
    // Parks only if nothing has settled the record yet; a record already done would have nobody
    // left to resume it.
    if (!record.done) VCoroutine::Yield();

    const int32_t ended = record.waiter.End(&node, registered);
    // The socket may be gone when a close (its destructor) ended the wait.
    if (!record.closeRan) {
        // Reached only when no close ran, so the members still exist. Clearing pendingRecv_
        // matters after a time-out or a cancellation: OnReady would otherwise read into a buffer
        // the caller has taken back.
        onData_ = savedData;
        dataUser_ = savedDataUser;
        onClose_ = savedClose;
        closeUser_ = savedCloseUser;
        pendingRecv_ = nullptr;
        pendingRecvLength_ = 0;
    }
    if (ended != 0) return ended;
    return record.result;
}

void VTcpSocket::OnRecvData(VTcpSocket* socket, const uint8_t* data, int32_t length, void* user) {
    auto* record = static_cast<RecvRecord*>(user);
    if (record->done || !record->waiter.TryClaim()) return;
    // Equal pointers mean that OnReady received straight into the caller's buffer, so there is
    // nothing to copy. Otherwise the bytes are in scratch memory: if 100 arrive for a Recv of 40,
    // it returns 40 and the other 60 go to the read buffer.
    if (data == record->buffer) {
        record->result = length;
    } else {
        const int32_t count = length < record->length ? length : record->length;
        std::memcpy(record->buffer, data, size_t(count));
        record->result = count;
        if (!socket->AppendReadBuffer(data + count, length - count)) record->result = kVErrNoMemory;
    }
    record->done = true;
    if (!record->waiter.coroutine->IsDone()) (void)socket->ResumeGuarded(&record->waiter);
}

void VTcpSocket::OnRecvClosed(VTcpSocket* socket, void* user) {
    auto* record = static_cast<RecvRecord*>(user);
    // Set before the claim check, because even a Recv already settled by another event must learn
    // that it may no longer touch the socket.
    record->closeRan = true;
    if (record->done || !record->waiter.TryClaim()) return;
    // A close without an error is reported as 0, the end of the stream.
    record->result = socket->error_ < 0 ? socket->error_ : 0;
    record->done = true;
    // Close calls this last and touches the socket no more.
    VCoroutineWaiter::ResumeTask(&record->waiter);
}

void VTcpSocket::OnRecvTimeout(void* user) {
    auto* record = static_cast<RecvRecord*>(user);
    // The timer has fired, so its id is dropped before the coroutine resumes and ends the waiter.
    record->waiter.timerId = 0;
    if (record->done || !record->waiter.TryClaim()) return;
    record->result = kVErrTimedOut;
    record->done = true;
    record->timedOut = true;
    VCoroutineWaiter::ResumeTask(&record->waiter);
}

void VTcpSocket::OnSendTimeout(void* user) {
    auto* waiter = static_cast<VCoroutineWaiter*>(user);
    waiter->timerId = 0;
    if (!waiter->TryClaim()) return;
    // This result is how Send, once resumed, tells an expired deadline from a drained queue.
    waiter->result = kVErrTimedOut;
    VCoroutineWaiter::ResumeTask(waiter);
}

bool VTcpSocket::WithinDeadlineBudget(uint32_t* timeoutMs) const {
    if (deadline_ == 0) return true;
    const uint64_t now = NowMs();
    if (now >= deadline_) return false;
    const uint64_t left = deadline_ - now;
    // With 3000 ms left, a time-out of 5000 or 0 becomes 3000 and one of 1000 stays. What is left
    // is at least 1 here, so the result cannot turn into 0, which would mean no limit.
    if (*timeoutMs == 0 || left < *timeoutMs) *timeoutMs = left > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(left);
    return true;
}

bool VTcpSocket::AppendReadBuffer(const uint8_t* data, int32_t length) {
    if (length <= 0 || !data) return true;
    if (AppendBytes(&readBuffer_, &readCapacity_, &readStart_, &readEnd_, data, length)) return true;
    error_ = kVErrNoMemory;
    return false;
}

// ---- sending ----

int32_t VTcpSocket::Send(const void* data, int32_t length) {
    VCoroutine* const coroutine = VCoroutine::Current();
    if (!coroutine || !data || length <= 0) return kVErrInvalidArgument;
    if (VCoroutineWaiter::IsCancelled(coroutine)) return kVErrCancelled;
    if (closed_ || descriptor_ < 0) return error_ < 0 ? error_ : kVErrNotConnected;

    VCoroutineWaiter waiter;
    // The waiter is prepared before Write, so a failure to set it up is reported before any byte
    // has been sent.
    const int32_t begun = loop_ ? waiter.Begin(loop_) : kVErrNoMemory;
    if (begun != 0) return begun == kVErrCancelled ? kVErrCancelled : kVErrNoMemory;
    if (Write(data, length) < 0) {
        (void)waiter.End(nullptr, false);
        return error_ < 0 ? error_ : VLastSystemError();
    }
    // A non-empty queue means the system has not taken everything yet, so the caller has to wait
    // for FlushWrites.
    if (writeEnd_ > writeStart_) {
        uint32_t budget = 0;
        if (!WithinDeadlineBudget(&budget)) {
            (void)waiter.End(nullptr, false);
            return kVErrTimedOut;
        }
        if (budget != 0) {
            waiter.timerId = loop_->AddTimer(budget, &OnSendTimeout, &waiter);
            if (!waiter.timerId) {
                (void)waiter.End(nullptr, false);
                return kVErrNoMemory;
            }
        }
        // The slot must be filled before yielding, since FlushWrites and Close find the waiter
        // only through it.
        parkedWriter_ = &waiter;
        VCancelNode node;
        const bool registered = VCoroutineWaiter::RegisterCancel(&waiter, coroutine, &node);
        VCoroutine::Yield();
        const int32_t ended = waiter.End(&node, registered);
        // A close that woke this writer may have been the socket's destruction.
        if (waiter.done) return ended != 0 ? ended : waiter.result;
        // After a time-out or a cancellation the slot still points into this frame and would
        // dangle once Send returns. The queued bytes are not withdrawn; they stay in line to be
        // sent.
        if (parkedWriter_ == &waiter) parkedWriter_ = nullptr;
        if (ended != 0) return ended;
        if (waiter.result == kVErrTimedOut) return kVErrTimedOut;
        if (closed_) return error_ < 0 ? error_ : kVErrNotConnected;
        return length;
    }
    (void)waiter.End(nullptr, false);
    return length;
}

int32_t VTcpSocket::Write(const void* data, int32_t length) {
    if (descriptor_ < 0 || closed_ || length < 0) return kVErrGeneric;
    if (length == 0) return 0;
    if (!data) return kVErrGeneric;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Older queued bytes go first to keep the stream in order. The flush may wake a parked writer,
    // which can close or destroy the socket, hence the checks after it.
    if (!connecting_ && writeEnd_ > writeStart_) {
        CallGuard guard(this);
        if (!FlushWrites() || guard.Destroyed()) return kVErrGeneric;
        if (closed_) return kVErrGeneric;
    }
    // The queue is tested again because FlushWrites also returns true when the system takes no
    // more; new bytes then join the end.
    if (connecting_ || writeEnd_ > writeStart_) {
        if (!QueueWrite(bytes, length)) {
            error_ = kVErrNoMemory;
            return kVErrNoMemory;
        }
        return length;
    }
    int32_t sent = 0;
    while (sent < length) {
        const int32_t count = VSocketSend(descriptor_, bytes + sent, length - sent);
        if (count > 0) {
            sent += count;
            continue;
        }
        if (count < 0 && VSocketLastError() == EINTR) continue;
        if (count < 0 && WouldBlock(VSocketLastError())) {
            // Only the unsent rest is queued, yet the full length is reported: of 10000 bytes with
            // 6000 taken, 4000 are queued and 10000 is returned.
            if (!QueueWrite(bytes + sent, length - sent)) {
                error_ = kVErrNoMemory;
                return sent > 0 ? sent : kVErrNoMemory;
            }
            return length;
        }
        break;
    }
    if (sent == length) return length;
    // The error is stored before Close, which passes error_ to the waiters and makes system calls
    // that can replace the last error. An earlier error is kept.
    if (error_ == 0) error_ = VLastSystemError();
    Close();
    return kVErrGeneric;
}

bool VTcpSocket::QueueWrite(const uint8_t* data, int32_t length) {
    if (length <= 0) return true;
    if (!data) return false;
    if (!AppendBytes(&writeBuffer_, &writeCapacity_, &writeStart_, &writeEnd_, data, length)) return false;
    if (!watchingWritable_) {
        // Once the stream has ended there is nothing more to read, so only writability is asked
        // for.
        const uint32_t interest = endOfStream_ ? kVPollWritable : kVPollReadable | kVPollWritable;
        // FlushWrites may have removed the watch after the end of the stream; changing it then
        // fails and a new watch is set.
        if (!loop_->ModifyWatch(descriptor_, interest))
            (void)loop_->Watch(descriptor_, interest, &OnReady, this);
        watchingWritable_ = true;
    }
    return true;
}

bool VTcpSocket::FlushWrites() {
    if (descriptor_ < 0 || !writeBuffer_) return true;
    while (writeEnd_ > writeStart_) {
        const int32_t count = VSocketSend(descriptor_, writeBuffer_ + writeStart_, writeEnd_ - writeStart_);
        if (count > 0) {
            writeStart_ += count;
            continue;
        }
        if (count < 0 && VSocketLastError() == EINTR) continue;
        // The rest stays queued and the writable watch stays on, so the next writable event
        // carries on here.
        if (count < 0 && WouldBlock(VSocketLastError())) return true;
        if (error_ == 0) error_ = VLastSystemError();
        CallGuard guard(this);
        Close();
        // True here means only that the object still exists, not that it is open; callers have to
        // check closed_ as well.
        return !guard.Destroyed();
    }
    writeStart_ = writeEnd_ = 0;
    // An idle connection is nearly always writable, so keeping this interest with an empty queue
    // would wake the loop for nothing.
    if (watchingWritable_) {
        if (endOfStream_) (void)loop_->Unwatch(descriptor_);
        else (void)loop_->ModifyWatch(descriptor_, kVPollReadable);
        watchingWritable_ = false;
    }
    VCoroutineWaiter* const writer = parkedWriter_;
    // The slot is emptied before the writer resumes, because that coroutine may call Send again
    // and park in it.
    parkedWriter_ = nullptr;
    if (writer && writer->TryClaim()) return !ResumeGuarded(writer);
    return true;
}

// ---- closing ----

bool VTcpSocket::WakeOnClose(VCoroutineWaiter* waiter) {
    // Marked even when another event has already claimed the waiter, so that Send leaves the
    // socket alone in that case too.
    waiter->done = true;
    waiter->result = error_ < 0 ? error_ : kVErrNotConnected;
    if (!waiter->TryClaim() || waiter->coroutine->IsDone()) return false;
    return ResumeGuarded(waiter);
}

void VTcpSocket::Close() {
    if (closed_) return;
    // Set first, so that a nested Close, from a woken coroutine or the destructor, returns at
    // once.
    closed_ = true;
    connecting_ = false;
    onConnect_ = nullptr;
    connectUser_ = nullptr;
    onData_ = nullptr;
    dataUser_ = nullptr;
    pendingRecv_ = nullptr;
    pendingRecvLength_ = 0;
    if (descriptor_ >= 0) {
        // The watch goes before the descriptor is closed, as the system may give the same number
        // to a new descriptor right away.
        if (loop_) (void)loop_->Unwatch(descriptor_);
        VSocketClose(descriptor_);
        descriptor_ = -1;
    }
    // Bytes still queued are dropped; Close does not try to send them.
    VFree(writeBuffer_);
    writeBuffer_ = nullptr;
    writeCapacity_ = writeStart_ = writeEnd_ = 0;
    watchingWritable_ = false;

    // Copied and cleared before anyone is woken, so the call at the end needs no member of the
    // socket.
    const CloseCallback onClose = onClose_;
    void* const closeUser = closeUser_;
    onClose_ = nullptr;
    closeUser_ = nullptr;
    for (VCoroutineWaiter** slot : {&parkedConnector_, &parkedWriter_}) {
        VCoroutineWaiter* const waiter = *slot;
        *slot = nullptr;
        // True means that the woken coroutine destroyed the socket, so neither the next slot nor
        // the close callback may be touched.
        if (waiter && WakeOnClose(waiter)) return;
    }
    if (onClose) onClose(this, closeUser);
}

// ---- the loop's side ----

bool VTcpSocket::Adopt(int32_t descriptor) {
    if (descriptor < 0 || descriptor_ >= 0 || closed_ || !loop_) return false;
    if (!VSocketSetNonBlocking(descriptor, true)) return false;
    descriptor_ = descriptor;
    endOfStream_ = false;
    error_ = 0;
    connecting_ = false;
    if (!loop_->Watch(descriptor, kVPollReadable, &OnReady, this)) {
        // On refusal the descriptor is forgotten, not closed: it still belongs to the caller, and
        // a later Close must not close it.
        descriptor_ = -1;
        return false;
    }
    return true;
}

// Unlike Adopt, this owns the descriptor already and closes it on failure. The connect callback is
// dropped without being called, so the caller learns of the failure from the result and status_.
bool VTcpSocket::WatchSocket(uint32_t interest) {
    if (loop_ && descriptor_ >= 0 && loop_->Watch(descriptor_, interest, &OnReady, this)) return true;
    if (descriptor_ >= 0) VSocketClose(descriptor_);
    descriptor_ = -1;
    onConnect_ = nullptr;
    connectUser_ = nullptr;
    connecting_ = false;
    status_ = kStatusConnectFailed;
    return false;
}

void VTcpSocket::ReadyInterest(uint32_t interest) {
    if (descriptor_ >= 0) (void)loop_->ModifyWatch(descriptor_, interest);
}

void VTcpSocket::OnReady(int32_t descriptor, uint32_t events, void* user) {
    auto* socket = static_cast<VTcpSocket*>(user);
    // An event for a descriptor that the socket has since closed or replaced is ignored.
    if (descriptor != socket->descriptor_) return;
    CallGuard guard(socket);

    if (socket->connecting_) {
        // Readiness alone does not say whether a connect worked; the socket's pending error does,
        // with 0 for success.
        const int32_t pending = VSocketPendingError(descriptor);
        if (pending != 0) socket->error_ = VSystemErrorOrFail(pending);
        // Cleared before the callback, so that a Write made from it sends directly instead of
        // queueing.
        socket->connecting_ = false;
        if (socket->writeEnd_ == socket->writeStart_) {
            socket->ReadyInterest(kVPollReadable);
            socket->watchingWritable_ = false;
        } else {
            // Bytes queued during the connect keep the writable watch, and the same event can
            // flush them further down.
            socket->watchingWritable_ = true;
        }
        if (socket->onConnect_) socket->onConnect_(socket, pending == 0, socket->connectUser_);
        if (guard.Destroyed() || socket->closed_ || socket->descriptor_ < 0) return;
        // A failed connect is closed only after the callback has been told. A successful one goes
        // on, since this event may also carry data.
        if (pending != 0) {
            socket->Close();
            return;
        }
    }

    // With readable set as well, the code goes on to the read below, so that bytes which arrived
    // before the hang-up are not lost.
    if ((events & (kVPollError | kVPollHangUp)) != 0 && (events & kVPollReadable) == 0) {
        if ((events & kVPollWritable) != 0 && socket->watchingWritable_) {
            (void)socket->FlushWrites();
            return;
        }
        // No pending error means that the peer simply hung up, which a parked Recv sees as 0.
        const int32_t pending = VSocketPendingError(descriptor);
        if (pending != 0) socket->error_ = VSystemErrorOrFail(pending);
        else socket->endOfStream_ = true;
        socket->Close();
        return;
    }

    if ((events & kVPollWritable) != 0 && socket->watchingWritable_) {
        if (!socket->FlushWrites() || guard.Destroyed() || socket->closed_) return;
    }

    if ((events & kVPollReadable) == 0) return;
    uint8_t* const scratch = socket->loop_->ReadScratch();
    if (!scratch) return;
    bool failed = false;
    uint8_t* direct = nullptr;
    int32_t directCount = 0;
    int32_t scratchCount = 0;

    if (socket->pendingRecv_) {
        // Reading straight into the parked caller's buffer saves a copy. If the call is
        // interrupted or would block, the buffer stays pending and the scratch read below is
        // tried.
        const int32_t count = VSocketRecv(descriptor, socket->pendingRecv_, socket->pendingRecvLength_);
        if (count > 0) {
            direct = socket->pendingRecv_;
            directCount = count;
            socket->pendingRecv_ = nullptr;
            socket->pendingRecvLength_ = 0;
        } else if (count == 0) {
            socket->pendingRecv_ = nullptr;
            socket->pendingRecvLength_ = 0;
            socket->endOfStream_ = true;
        } else if (VSocketLastError() != EINTR && !WouldBlock(VSocketLastError())) {
            socket->error_ = VLastSystemError();
            socket->pendingRecv_ = nullptr;
            socket->pendingRecvLength_ = 0;
            socket->Close();
            return;
        }
    }
    if (!socket->endOfStream_) {
        while (scratchCount < VEventLoop::kReadScratchSize) {
            const int32_t asked = VEventLoop::kReadScratchSize - scratchCount;
            const int32_t count = VSocketRecv(descriptor, scratch + scratchCount, asked);
            if (count > 0) {
                scratchCount += count;
                // A short read suggests that the system's buffer is empty, so another call that
                // would most likely block is saved.
                if (count < asked) break;
                continue;
            }
            if (count == 0) {
                socket->endOfStream_ = true;
            } else if (VSocketLastError() != EINTR && !WouldBlock(VSocketLastError())) {
                socket->error_ = VLastSystemError();
                // The close is put off, so that bytes read before the error are still delivered.
                failed = true;
            }
            break;
        }
    }

    if (directCount > 0) {
        // The surplus is buffered before the callback runs, because the coroutine it resumes may
        // call Recv at once and must find the next bytes. With 350 bytes for a Recv of 100, the
        // other 250 are stored first.
        if (scratchCount > 0 && !socket->AppendReadBuffer(scratch, scratchCount)) failed = true;
        if (socket->onData_) socket->onData_(socket, direct, directCount, socket->dataUser_);
        if (guard.Destroyed()) return;
    } else if (scratchCount > 0) {
        if (socket->onData_) {
            socket->onData_(socket, scratch, scratchCount, socket->dataUser_);
            if (guard.Destroyed()) return;
            // OnRecvData cannot return a failure, so a surplus it could not buffer shows up here
            // through error_.
            if (socket->error_ == kVErrNoMemory) {
                socket->Close();
                return;
            }
        } else if (!socket->AppendReadBuffer(scratch, scratchCount)) {
            socket->Close();
            return;
        }
    }
    // Closing comes last, after delivery, and the socket is not used afterwards because Close may
    // end in its destruction.
    if (failed || socket->endOfStream_) socket->Close();
}
