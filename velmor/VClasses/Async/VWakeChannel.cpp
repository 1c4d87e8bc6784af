/*
 * Wraps one event descriptor that Signal makes readable and Drain resets, so a loop watching
 * ReadSocket's descriptor wakes and can then block again.
 */
#include "Async/VWakeChannel.h"

#include "Async/VNetInit.h"
#include "Base/Platform/VSysPoll.h"

VWakeChannel* VWakeChannel::Create() {
    (void)VWinsockInit();
    const int32_t descriptor = VSysEventFdCreate();
    if (descriptor < 0) return nullptr;
    VWakeChannel* channel = new VWakeChannel;
    if (!channel) {
        // The descriptor has no owner yet, so it is closed here.
        VSysCloseDescriptor(descriptor);
        return nullptr;
    }
    channel->descriptor_ = descriptor;
    return channel;
}

// Call only once no thread can still use the channel.
void VWakeChannel::Destroy(VWakeChannel* channel) {
    if (!channel) return;
    VSysCloseDescriptor(channel->descriptor_);
    delete channel;
}

void VWakeChannel::Signal(VWakeChannel* channel) {
    if (channel) VSysEventFdSignal(channel->descriptor_);
}

void VWakeChannel::Drain(VWakeChannel* channel) {
    if (channel) VSysEventFdDrain(channel->descriptor_);
}

int32_t VWakeChannel::ReadSocket(const VWakeChannel* channel) { return channel ? channel->descriptor_ : -1; }
