// Key events held while a window's content cannot take them; see VUIHeldKeys.h.
#include "velmor/VelmorUI/UIWeb/VUIHeldKeys.h"

#include <cstring>

bool VUIHeldKeys::Keep(void* event) {
    if (!holding_) return false;
    if (count_ == kMaxKeys) {
        if (free_ && event) free_(event);
        return true;
    }
    events_[count_++] = event;
    return true;
}

void VUIHeldKeys::Release(DeliverEvent deliver, void* userData) {
    holding_ = false;
    // Taken out first: a delivery may bring the queue back (Keep, Hold) without disturbing the
    // events still to be handed on.
    void* events[kMaxKeys];
    const int32_t count = count_;
    memcpy(events, events_, sizeof(void*) * size_t(count));
    count_ = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (deliver) deliver(events[i], userData);
        else if (free_) free_(events[i]);
    }
}

void VUIHeldKeys::Drop() {
    holding_ = false;
    for (int32_t i = 0; i < count_; ++i)
        if (free_) free_(events_[i]);
    count_ = 0;
}
