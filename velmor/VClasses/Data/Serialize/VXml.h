// VXml: an in-place parser for data-style XML (the fixed pages of XPS documents). It copies the
// text once, cuts names and values into NUL-terminated pieces inside the copy, and records the
// elements in a flat table linked as a tree; VXmlElement is a cursor over that table.
//
// Tolerance: processing instructions, comments, CDATA sections and declarations are skipped; the
// five predefined entities are decoded and every other '&' is kept as written; text after a child
// element (mixed content), single-quoted attributes and unbalanced tags refuse the document with
// a fixed message. A failed document has no elements.
// Ownership: the document owns its text copy and table; cursors point into them and are valid
// only while the document lives and is not parsed again.
#pragma once

#include "Base/Memory/VMemory.h"

#include <cstdint>

class VXml;

class VXmlElement {
public:
    static constexpr int kMaxAttributes = 64;

    VXmlElement() = default;
    VXmlElement(const VXml* document, int32_t index) : index_(index), document_(document) {}

    bool IsValid() const;
    const char* Name() const;
    VXmlElement FirstChild() const;
    VXmlElement NextSibling() const;
    // The value of the first attribute with this name (case-sensitive); "" when absent or for a
    // null name; null for an invalid cursor. Only the first 64 attributes are seen.
    const char* Attribute(const char* name);
    void LoadAttributes();

private:
    int32_t index_ = 0;                       // element record, 0 = invalid
    uint32_t attributeCount_ = 0;             // 0 = not collected yet
    uint32_t pairs_[kMaxAttributes][2] = {};  // (name, value) offsets into the document text
    const VXml* document_ = nullptr;          // owning document, null = invalid
};

class VXml {
public:
    static constexpr int kMaxDepth = 1025;

    struct Record {
        uint32_t nameOffset;   // into the text
        uint32_t firstChild;   // 0 = none
        uint32_t nextSibling;  // 0 = none
        uint32_t parent;       // 0 = top level
        uint32_t startTagEnd;  // just after the start tag's ">" (or at the "/" of "/>")
    };
    static_assert(sizeof(Record) == 20);

    explicit VXml(const char* text = nullptr);
    ~VXml();
    VXml(const VXml&) = delete;
    VXml& operator=(const VXml&) = delete;
    VELMOR_HEAP_OPERATORS

    // Parses bytes in UTF-8 (an optional byte-order mark is skipped) or UTF-16 with a byte-order
    // mark. Any earlier content is freed first. False on any error (see ErrorMessage).
    [[nodiscard]] bool Parse(const uint8_t* bytes, int32_t length);
    VXmlElement Root() const;
    const char* ErrorMessage() const { return errorMessage_; }
    const char* ErrorContext() const { return errorContext_; }
    uint32_t ElementCount() const { return count_; }

private:
    friend class VXmlElement;

    void Free();
    bool ParseDocument();
    bool ParseElement(uint32_t parent, int32_t depth);
    bool ParseAttributes();
    bool AddElement(uint32_t* index);
    bool Fail(const char* message, const char* at);
    void SkipWhite();
    void SkipName();
    bool SkipPast(const char* terminator);
    bool SkipDeclaration();
    // Decodes text in place from the cursor up to stop (or NUL); returns the write end.
    char* DecodeText(char stop);

    char* text_ = nullptr;        // writable copy of the text, NUL after it
    Record* elements_ = nullptr;  // record 0 is a zeroed dummy
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
    char errorMessage_[100] = {};
    char errorContext_[50] = {};
    char* cursor_ = nullptr;  // parse position
};
