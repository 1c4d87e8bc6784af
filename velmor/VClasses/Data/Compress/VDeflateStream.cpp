#include "Data/Compress/VDeflateStream.h"

#include "Base/Memory/VMemory.h"
#include "Base/Thread/VCondition.h"
#include "Base/Thread/VMutex.h"
#include "Base/Thread/VThread.h"
#include "Data/Checksum/VChecksum.h"
#include "Data/Compress/VDeflate.h"

#include <cstring>
#include <thread>

namespace {

constexpr int32_t kHistory = 32768;  // RFC 1951 §2: the farthest a match reaches back
constexpr int32_t kMaxWorkers = 16;
constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
constexpr int64_t kFirstOutputRoom = int64_t(4) << 20;

}  // namespace

// One piece buffer: up to 32 KiB of the bytes before the piece, then the piece. Its encoder keeps
// the compressed piece until the caller's thread has joined it into the output.
struct VDeflateStream::Slot {
    uint8_t* buffer = nullptr;  // kHistory + pieceBytes, in the arena
    int32_t history = 0;
    int32_t length = 0;
    bool last = false;
    bool done = true;  // under the mutex once workers run
    bool ok = true;
    VDeflatePieceEncoder encoder;
    VELMOR_HEAP_OPERATORS
};

struct VDeflateStream::Shared {
    VMutex mutex;
    VCondition changed{mutex};  // a piece was queued or compressed, or the work ends
    Slot* slots = nullptr;
    int32_t slotCount = 0;
    void* arena = nullptr;  // the slots' buffers and the encoders' working memory
    int32_t level = 6;
    uint32_t threads[kMaxWorkers] = {};
    int32_t running = 0;
    // Under the mutex:
    int64_t queued = 0;  // pieces handed to the workers
    int64_t taken = 0;   // pieces a worker has begun
    bool stop = false;

    VELMOR_HEAP_OPERATORS

    static int64_t WorkerMain(void* argument) {
        static_cast<Shared*>(argument)->Work();
        return 0;
    }

    // Pieces are taken in order, so the oldest queued piece is always being worked on.
    void Work() {
        VLockGuard guard(mutex);
        for (;;) {
            while (!stop && taken >= queued) (void)changed.WaitFor(-1);
            if (taken >= queued) return;
            EncodeNext();
        }
    }

    // Takes the next queued piece and compresses it with the lock given up meanwhile (the caller
    // holds the mutex). The caller's thread does this too while it waits for a piece, so a worker
    // that gets no processor never holds the stream up for long.
    void EncodeNext() {
        Slot& slot = slots[taken++ % slotCount];
        mutex.Unlock();
        const bool ok =
            slot.encoder.Encode(slot.buffer + kHistory, slot.history, slot.length, level, slot.last);
        mutex.Lock();
        slot.ok = ok;
        slot.done = true;
        changed.NotifyAll();
    }
};

int32_t VDeflateStream::DefaultWorkers(int32_t max) {
    const int32_t cpus = int32_t(std::thread::hardware_concurrency());
    if (cpus <= 1) return 0;
    return cpus < max ? cpus : max;
}

VDeflateStream::VDeflateStream(int32_t level, int32_t workers, int32_t pieceBytes)
    : level_(level), workers_(workers < 0             ? 0
                              : workers > kMaxWorkers ? kMaxWorkers
                                                      : workers),
      pieceBytes_(pieceBytes < 1 ? 1 : pieceBytes) {
    shared_ = new Shared;
    if (!shared_ || !shared_->mutex.IsValid()) return;
    const int32_t count = workers_ + 2;
    shared_->slots = new Slot[count];
    if (!shared_->slots) return;
    shared_->slotCount = count;
    shared_->level = level_;
    // One block for every buffer and encoder, starting on a 2 MiB boundary: a block this large is
    // backed by huge pages, so the stream's memory costs a few page faults, not one per 4 KiB.
    const uint64_t slotBytes = (uint64_t(kHistory) + uint64_t(pieceBytes_) + 63) & ~uint64_t(63);
    const uint64_t encoderBytes = (uint64_t(VDeflatePieceEncoder::MemoryBytes()) + 63) & ~uint64_t(63);
    shared_->arena = VMalloc(uint64_t(count) * (slotBytes + encoderBytes) + kHugePage);
    if (!shared_->arena) return;
    uint8_t* at = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(shared_->arena) + kHugePage - 1) &
                                             ~uintptr_t(kHugePage - 1));
    for (int32_t i = 0; i < count; ++i, at += slotBytes) shared_->slots[i].buffer = at;
    for (int32_t i = 0; i < count; ++i, at += encoderBytes) shared_->slots[i].encoder.UseMemory(at);
    slotCount_ = count;
}

VDeflateStream::~VDeflateStream() {
    ReleaseWork();
    VFree(outputBlock_);
}

void VDeflateStream::ReleaseWork() {
    if (!shared_) return;
    if (shared_->running > 0) {
        {
            VLockGuard guard(shared_->mutex);
            shared_->stop = true;
            shared_->changed.NotifyAll();
        }
        for (int32_t i = 0; i < shared_->running; ++i) (void)VThread::Join(shared_->threads[i], -1);
    }
    delete[] shared_->slots;  // the encoders first: their memory is in the arena
    VFree(shared_->arena);
    delete shared_;
    shared_ = nullptr;
    slotCount_ = 0;
}

void VDeflateStream::StartWorkers() {
    started_ = true;
    for (int32_t i = 0; i < workers_; ++i) {
        if (!VThread::Start(&Shared::WorkerMain, shared_, &shared_->threads[shared_->running])) break;
        ++shared_->running;
    }
}

// Waits for the piece in slotIndex (the oldest one not yet joined) and appends it to the output.
bool VDeflateStream::Collect(int32_t slotIndex) {
    Slot& slot = shared_->slots[slotIndex];
    if (shared_->running > 0) {
        VLockGuard guard(shared_->mutex);
        while (!slot.done) {
            if (shared_->taken < shared_->queued) shared_->EncodeNext();
            else (void)shared_->changed.WaitFor(-1);
        }
    }
    ++collected_;
    if (!slot.ok) return false;
    const int64_t size = outputLength_ + slot.encoder.Size();
    if (size > int64_t(VByteBuffer::kMaxSize)) return false;
    if (size > outputCapacity_) {
        // Half again as much room as needed, at least 4 MiB, from a 2 MiB boundary on: the heap backs
        // such a block with huge pages, so the stream costs a few page faults, not one per 4 KiB.
        int64_t room = size + size / 2;
        if (room < kFirstOutputRoom) room = kFirstOutputRoom;
        void* block = VMalloc(uint64_t(room) + kHugePage);
        if (!block) return false;
        uint8_t* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block) + kHugePage - 1) &
                                                      ~uintptr_t(kHugePage - 1));
        if (outputLength_ > 0) std::memcpy(aligned, output_, size_t(outputLength_));
        VFree(outputBlock_);
        outputBlock_ = block;
        output_ = aligned;
        outputCapacity_ = room;
    }
    if (slot.encoder.Size() > 0)
        std::memcpy(output_ + outputLength_, slot.encoder.Data(), size_t(slot.encoder.Size()));
    outputLength_ = size;
    return true;
}

uint8_t* VDeflateStream::NextPiece() {
    if (slotCount_ == 0 || open_ || ended_) {
        ReleaseWork();
        slotCount_ = 0;
        return nullptr;
    }
    const int32_t index = int32_t(next_ % slotCount_);
    // The buffer's previous piece is joined first: pieces are joined in order.
    while (collected_ + slotCount_ <= next_)
        if (!Collect(int32_t(collected_ % slotCount_))) {
            ReleaseWork();
            return nullptr;
        }
    Slot& slot = shared_->slots[index];
    slot.history = 0;
    if (next_ > 0) {
        const Slot& previous = shared_->slots[(index + slotCount_ - 1) % slotCount_];
        const int32_t held = previous.history + previous.length;
        slot.history = held < kHistory ? held : kHistory;
        std::memcpy(slot.buffer + kHistory - slot.history,
                    previous.buffer + kHistory + previous.length - slot.history, size_t(slot.history));
    }
    open_ = true;
    return slot.buffer + kHistory;
}

bool VDeflateStream::Submit(int32_t n, bool last) {
    if (slotCount_ == 0 || !open_ || n < 0 || n > pieceBytes_) {
        ReleaseWork();
        return false;
    }
    open_ = false;
    Slot& slot = shared_->slots[next_ % slotCount_];
    slot.length = n;
    slot.last = last;
    if (n > 0) crc_ = VCrc32Core(crc_, slot.buffer + kHistory, uint64_t(n));
    length_ += n;
    ++next_;
    ended_ = last;
    if (!started_ && !last) StartWorkers();
    if (shared_->running > 0) {
        VLockGuard guard(shared_->mutex);
        slot.done = false;
        ++shared_->queued;
        shared_->changed.NotifyAll();
    } else {
        slot.ok = slot.encoder.Encode(slot.buffer + kHistory, slot.history, n, level_, last);
        slot.done = true;
    }
    return true;
}

bool VDeflateStream::Finish() {
    bool ok = slotCount_ > 0 && ended_ && !open_;
    while (ok && collected_ < next_) ok = Collect(int32_t(collected_ % slotCount_));
    ReleaseWork();
    if (!ok) {
        VFree(outputBlock_);
        outputBlock_ = nullptr;
        output_ = nullptr;
        outputLength_ = outputCapacity_ = 0;
        return false;
    }
    finished_ = true;
    return true;
}

VByteBuffer VZlibCompressOnWorkers(int64_t length, int32_t level, int32_t workers, int32_t pieceBytes,
                                   VZlibPieceSource source, void* context) {
    if (length < 0 || length > INT32_MAX || pieceBytes < 1 || (source == nullptr && length > 0)) return {};
    VDeflateStream stream(level, workers, pieceBytes);
    uint32_t adler = 1;
    int64_t at = 0;
    do {
        uint8_t* piece = stream.NextPiece();
        if (!piece) return {};
        const int32_t n = length - at < pieceBytes ? int32_t(length - at) : pieceBytes;
        if (n > 0 && !source(context, piece, n)) return {};
        adler = VAdler32Update(piece, n, adler);
        at += n;
        if (!stream.Submit(n, at == length)) return {};
    } while (at < length);
    if (!stream.Finish()) return {};
    return VZlibFromRaw(stream.Data(), stream.Size(), level, adler);
}

VByteBuffer VZlibCompressOnWorkers(const uint8_t* data, int32_t length, int32_t level, int32_t workers,
                                   int32_t pieceBytes) {
    if (!data && length > 0) return {};
    struct Copier {
        const uint8_t* next;
        static bool Fill(void* context, uint8_t* out, int32_t n) {
            auto* self = static_cast<Copier*>(context);
            std::memcpy(out, self->next, size_t(n));
            self->next += n;
            return true;
        }
    } copier{data};
    return VZlibCompressOnWorkers(length, level, workers, pieceBytes, Copier::Fill, &copier);
}
