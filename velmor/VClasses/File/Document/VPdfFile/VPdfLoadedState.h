// VPdfLoadedState: what the model held right after loading, kept so that an incremental update
// can tell what was edited since and rewrite only those objects, leaving everything the model
// cannot express (appearance streams, pop-ups, attachments, the page tree's nodes, the catalog's
// other entries) as the file has it.
//
// Records are compared by the object they came from: pages by their source object number,
// annotations by theirs, form fields by their field dictionary's number.
#pragma once

#include "Base/Container/VGrowArray.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include <cstdint>

class VPdfFile;

// One loaded page: its object, its rotation and how many annotations and links it had.
struct VPdfLoadedPage {
    int32_t sourceObjectNumber = 0;
    int32_t rotation = 0;
    int32_t annotationCount = 0;  // markup annotations of an object of their own
    int32_t linkCount = 0;
    int32_t firstDirect = 0;  // index of its first annotation written inside /Annots
    int32_t directCount = 0;  // annotations written inside /Annots (no object of their own)
};

class VPdfLoadedState {
public:
    VPdfLoadedState() = default;
    VPdfLoadedState(const VPdfLoadedState&) = delete;
    VPdfLoadedState& operator=(const VPdfLoadedState&) = delete;

    // Records document as loaded; false (and empty) without memory.
    [[nodiscard]] bool Capture(const VPdfFile& document);
    void Clear();
    void Swap(VPdfLoadedState& other);

    // Whether Capture succeeded since the last Clear.
    bool IsCaptured() const { return captured_; }
    // The loaded page of this object, or null.
    const VPdfLoadedPage* FindPage(int32_t sourceObjectNumber) const;
    // The loaded annotation of this object, or null.
    const VPdfAnnotation* FindAnnotation(int32_t sourceObjectNumber) const;
    // Whether page holds the annotations written inside its loaded /Annots as they were loaded
    // (true for a page that was not loaded). An update keeps those as the file has them.
    bool SameDirectAnnotations(const VPdfPage& page) const;
    // The loaded field of this field dictionary, or null.
    const VPdfFormField* FindField(int32_t widgetObjectNumber) const;
    // Page i of the loaded order (source object numbers), for telling whether the page tree changed.
    int32_t PageCount() const { return pages_.Count(); }
    int32_t PageSourceAt(int32_t i) const { return pages_[i].sourceObjectNumber; }
    // Whether the outline and the information equal the loaded ones.
    bool SameOutline(const VPdfFile& document) const;
    bool SameInfo(const VPdfDocumentInfo& info) const;
    const VPdfDocumentInfo& Info() const { return info_; }

private:
    bool captured_ = false;
    VGrowArray<VPdfLoadedPage> pages_;        // in page order
    VGrowArray<VPdfLoadedPage> byNumber_;     // the same, sorted by source object number
    VGrowArray<VPdfAnnotation> annotations_;  // sorted by source object number
    VGrowArray<VPdfAnnotation> direct_;       // those written inside /Annots, in page order
    VGrowArray<VPdfFormField> fields_;        // sorted by widget object number
    VGrowArray<VPdfOutlineEntry> outline_;
    VPdfDocumentInfo info_;
};
