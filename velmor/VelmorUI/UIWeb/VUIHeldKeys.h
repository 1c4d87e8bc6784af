// VUIHeldKeys: key events that reach a window before its content can take them (a first frame
// covers a web page that is still starting), kept in the order they came and handed on, oldest
// first, once it can, so that a key typed at once is not lost. The queue does not read the
// events: each is its own from Keep until Release hands it on, or until the queue frees it with
// the function it was made with. Everything runs on the UI thread.
#pragma once

#include <cstdint>

class VUIHeldKeys {
public:
    // Presses and releases kept at most; later ones are dropped.
    static constexpr int32_t kMaxKeys = 256;
    using FreeEvent = void (*)(void* event);
    using DeliverEvent = void (*)(void* event, void* userData);

    explicit VUIHeldKeys(FreeEvent freeEvent) : free_(freeEvent) {}
    ~VUIHeldKeys() { Drop(); }
    VUIHeldKeys(const VUIHeldKeys&) = delete;
    VUIHeldKeys& operator=(const VUIHeldKeys&) = delete;

    // From now on Keep takes the events.
    void Hold() { holding_ = true; }
    bool Holding() const { return holding_; }
    // While holding: takes the event over and answers true (past kMaxKeys it is freed at once).
    // Otherwise false: the caller passes the event on as usual.
    bool Keep(void* event);
    // Stops holding and hands each kept event, oldest first, to deliver, which takes it over. An
    // event that comes while they are handed on is not held.
    void Release(DeliverEvent deliver, void* userData);
    // Stops holding and frees what was kept.
    void Drop();
    int32_t Count() const { return count_; }

private:
    FreeEvent free_;
    void* events_[kMaxKeys] = {};
    int32_t count_ = 0;
    bool holding_ = false;
};
