// The AV1 decoder's entry: walks the OBUs of one coded item (after the configuration OBUs of its
// av1C property), parses the sequence and frame headers and walks the tile groups of the frame.
//
// Each frame runs the in-loop post filters after its last tile; the picture is taken from
// FilteredFrame when it exists, else from CurrFrame. Tests reach every frame through
// VAv1DecodeForTesting's hooks, with a chosen set of filter stages.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1Picture.h"
#include "File/Image/Av1/VAv1PostFilters.h"
#include "File/Image/Av1/VAv1SymbolDecoder.h"

#include <cstdint>

// Decodes one item into picture; true when a picture was produced. config and configLength are
// the av1C property's configuration OBUs and may be absent.
[[nodiscard]] bool VAv1Decode(const uint8_t* data, int64_t length, VAv1Picture* picture,
                              const uint8_t* config, int64_t configLength);

// Observers of the walk, for tests: onTile sees each tile's bytes with the state's tile fields
// set, onTileDone the tile's symbol decoder after its last block, before the exit check, and
// onFrame the state once a frame's last tile has been walked and filtered. Any may be null.
struct VAv1DecodeHooks {
    void* context = nullptr;
    // Walks the OBUs, headers and tile groups without decoding the tiles, for crafted streams
    // whose tile bytes are placeholders.
    bool headersOnly = false;
    // The post-filter stages run after each frame's last tile (kAv1Stage* bits), before onFrame.
    uint8_t filterStages = kAv1StagesAll;
    void (*onTile)(void* context, const VAv1DecoderState& state, int tileNum, const uint8_t* tile,
                   uint64_t size) = nullptr;
    void (*onTileDone)(void* context, const VAv1DecoderState& state, int tileNum,
                       const VAv1SymbolDecoder& symbols) = nullptr;
    void (*onFrame)(void* context, const VAv1DecoderState& state) = nullptr;
};

// Runs the walk of VAv1Decode with hooks; true when it ended with a walked frame and no refusal,
// whether or not the frame would need in-loop filters.
[[nodiscard]] bool VAv1DecodeForTesting(const uint8_t* data, int64_t length, const uint8_t* config,
                                        int64_t configLength, const VAv1DecodeHooks& hooks);

// The number of threads a group's tiles are decoded on, for tests: 1 keeps them in order on the
// calling thread, n > 1 uses up to n (at most 8) whatever the frame's size, 0 (the default)
// decides by frame size and processor count.
void VAv1SetTileThreadsForTesting(int threads);

// For tests and fuzz targets: observer is called at the end of every VAv1Decode on this thread,
// with its result and the picture (reset when the result is false), so that a harness driving a
// container decode can check the picture without decoding the item a second time. A null
// observer (the default) turns it off; the setting is per thread.
using VAv1PictureObserver = void (*)(void* context, bool decoded, const VAv1Picture& picture);
void VAv1SetPictureObserverForTesting(VAv1PictureObserver observer, void* context);
