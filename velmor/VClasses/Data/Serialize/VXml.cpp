#include "Data/Serialize/VXml.h"

#include "Base/Log/VLog.h"
#include "Base/String/VString.h"
#include "Base/Text/VUtf.h"

#include <cstring>

namespace {

constexpr const char* kSourceUnit = "velmor/VClasses/Data/Serialize/VXml";
constexpr uint32_t kMaxRecords = 214748364;

inline bool IsWhite(char c) { return c >= 0x01 && c <= 0x20; }
inline bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
}

// Copies bytes up to the first NUL (or length) into a new NUL-terminated block.
char* CopyText(const char* bytes, size_t length) {
    const void* nul = std::memchr(bytes, 0, length);
    if (nul) length = size_t(static_cast<const char*>(nul) - bytes);
    char* copy = static_cast<char*>(VMalloc(uint64_t(length) + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, bytes, length);
    copy[length] = '\0';
    return copy;
}

}  // namespace

// --- VXml ---

VXml::VXml(const char* text) {
    if (!text) return;
    const size_t n = std::strlen(text);
    text_ = CopyText(text, n);
    if (text_ && !ParseDocument()) Free();
}

VXml::~VXml() { Free(); }

void VXml::Free() {
    VFree(text_);
    VFree(elements_);
    text_ = nullptr;
    elements_ = nullptr;
    count_ = 0;
    capacity_ = 0;
}

bool VXml::Parse(const uint8_t* bytes, int32_t length) {
    Free();
    if (!bytes || length <= 0) return false;
    VString utf8;
    if (VUtf16WithMarkToUtf8(bytes, length, &utf8)) {
        if (length / 2 - 1 <= 0) return false;
        text_ = CopyText(utf8.Data(), size_t(utf8.Length()));
    } else {
        if (length > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
            bytes += 3;
            length -= 3;
        }
        text_ = CopyText(reinterpret_cast<const char*>(bytes), size_t(length));
    }
    if (!text_) return false;
    if (!ParseDocument()) {
        Free();
        return false;
    }
    return true;
}

VXmlElement VXml::Root() const {
    if (!text_ || !elements_ || count_ < 2) return VXmlElement();
    return VXmlElement(this, 1);
}

bool VXml::Fail(const char* message, const char* at) {
    std::strncpy(errorMessage_, message, sizeof errorMessage_ - 1);
    errorMessage_[sizeof errorMessage_ - 1] = '\0';
    errorContext_[0] = '\0';
    VLogWrite(1, "VPrintf", kSourceUnit, 570, "XML Error: %s", message);
    if (at) {
        std::strncpy(errorContext_, at, sizeof errorContext_ - 1);
        errorContext_[sizeof errorContext_ - 1] = '\0';
        VLogWrite(1, "VPrintf", kSourceUnit, 571, "%s", at);
    }
    return false;
}

bool VXml::AddElement(uint32_t* index) {
    if (count_ == capacity_) {
        const uint64_t grown = uint64_t(capacity_) + capacity_ / 2 + 500;
        if (grown > kMaxRecords) return false;
        auto* table = static_cast<Record*>(VRealloc(elements_, grown * sizeof(Record)));
        if (!table) return false;
        elements_ = table;
        capacity_ = uint32_t(grown);
    }
    *index = count_;
    std::memset(&elements_[count_], 0, sizeof(Record));
    ++count_;
    return true;
}

void VXml::SkipWhite() {
    while (IsWhite(*cursor_)) ++cursor_;
}

void VXml::SkipName() {
    while (IsNameChar(*cursor_)) ++cursor_;
}

bool VXml::SkipPast(const char* terminator) {
    const char* found = std::strstr(cursor_, terminator);
    if (!found) return false;
    cursor_ = const_cast<char*>(found) + std::strlen(terminator);
    return true;
}

// A declaration such as a document type: up to the first '>' outside quotes and brackets.
bool VXml::SkipDeclaration() {
    int brackets = 0;
    char quote = 0;
    for (;;) {
        const char c = *cursor_;
        if (c == '\0') return Fail("Unclosed declaration", cursor_);
        if (quote) {
            if (c == quote) quote = 0;
            ++cursor_;
            continue;
        }
        if (c == '<' && std::strncmp(cursor_, "<!--", 4) == 0) {
            cursor_ += 4;
            if (!SkipPast("-->")) return Fail("Unclosed comment in declaration", cursor_);
            continue;
        }
        if (c == '"' || c == '\'') quote = c;
        else if (c == '[') ++brackets;
        else if (c == ']' && brackets > 0) --brackets;
        else if (c == '>' && brackets == 0) {
            ++cursor_;
            return true;
        }
        ++cursor_;
    }
}

char* VXml::DecodeText(char stop) {
    static const struct {
        const char* name;
        size_t length;
        char value;
    } kEntities[] = {
        {"&amp;", 5, '&'}, {"&apos;", 6, '\''}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&lt;", 4, '<'}};
    char* write = cursor_;
    while (*cursor_ && *cursor_ != stop) {
        if (*cursor_ == '&') {
            bool decoded = false;
            for (const auto& e : kEntities) {
                if (std::strncmp(cursor_, e.name, e.length) == 0) {
                    *write++ = e.value;
                    cursor_ += e.length;
                    decoded = true;
                    break;
                }
            }
            if (decoded) continue;
        }
        *write++ = *cursor_++;
    }
    // What decoding freed up between the text and its end becomes blanks.
    for (char* p = write; p < cursor_; ++p) *p = ' ';
    return write;
}

bool VXml::ParseDocument() {
    count_ = 0;
    uint32_t dummy;
    if (!AddElement(&dummy)) return Fail("Out of memory while allocating XML element", nullptr);
    errorMessage_[0] = '\0';
    errorContext_[0] = '\0';
    cursor_ = text_;
    return ParseElement(0, 0);
}

bool VXml::ParseAttributes() {
    for (;;) {
        SkipWhite();
        if (*cursor_ == '>' || *cursor_ == '/' || *cursor_ == '\0') return true;
        char* name = cursor_;
        SkipName();
        if (cursor_ == name) return Fail("Error while parsing attributes", cursor_);
        char* afterName = cursor_;
        SkipWhite();
        if (*cursor_ != '=') return Fail("Error while parsing attributes", cursor_);
        *cursor_ = ' ';
        *afterName = '\0';
        ++cursor_;
        SkipWhite();
        if (*cursor_ != '"') return Fail("Expected attribute value", cursor_);
        ++cursor_;
        char* end = DecodeText('"');
        if (*cursor_ == '\0') return Fail("Error while parsing attribute string", cursor_);
        *cursor_ = ' ';  // the closing mark
        *end = '\0';     // wins when nothing was decoded and the end is the closing mark itself
        ++cursor_;
    }
}

bool VXml::ParseElement(uint32_t parent, int32_t depth) {
    if (depth >= kMaxDepth) return Fail("XML nesting too deep", cursor_);
    uint32_t previous = 0;
    for (;;) {
        SkipWhite();
        if (*cursor_ == '\0') return parent == 0 ? true : Fail("Expected start tag", cursor_);
        if (*cursor_ != '<') return Fail("Expected start tag", cursor_);
        if (cursor_[1] == '/') return parent != 0 ? true : Fail("Unexpected end tag", cursor_);
        *cursor_++ = '\0';
        SkipWhite();
        if (*cursor_ == '?') {
            if (!SkipPast("?>")) return Fail("Unclosed processing instruction", cursor_);
            continue;
        }
        if (std::strncmp(cursor_, "!--", 3) == 0) {
            cursor_ += 3;
            if (!SkipPast("-->")) return Fail("Unclosed comment", cursor_);
            continue;
        }
        if (std::strncmp(cursor_, "![CDATA[", 8) == 0) {
            cursor_ += 8;
            if (!SkipPast("]]>")) return Fail("Unclosed CDATA section", cursor_);
            continue;
        }
        if (*cursor_ == '!') {
            if (!SkipDeclaration()) return false;
            continue;
        }

        uint32_t index;
        if (!AddElement(&index)) return Fail("Out of memory while allocating XML element", nullptr);
        elements_[index].nameOffset = uint32_t(cursor_ - text_);
        elements_[index].parent = parent;
        if (previous == 0) {
            if (parent != 0) elements_[parent].firstChild = index;
        } else {
            elements_[previous].nextSibling = index;
        }
        previous = index;

        char* name = cursor_;
        SkipName();
        const size_t nameLength = size_t(cursor_ - name);
        if (nameLength == 0 || *cursor_ == '\0') return Fail("Error parsing element name", cursor_);
        if (IsWhite(*cursor_)) *cursor_++ = '\0';
        if (!ParseAttributes()) return false;
        SkipWhite();
        if (cursor_[0] == '/' && cursor_[1] == '>') {
            *cursor_ = '\0';
            elements_[index].startTagEnd = uint32_t(cursor_ - text_);
            cursor_ += 2;
            continue;
        }
        if (*cursor_ != '>') return Fail("Expected start-tag closing", cursor_);
        *cursor_++ = '\0';
        elements_[index].startTagEnd = uint32_t(cursor_ - text_);

        char* textEnd = DecodeText('<');
        if (*cursor_ == '\0') return Fail("Expected end-tag start", cursor_);
        if (cursor_[1] != '/') {
            if (!ParseElement(index, depth + 1)) return false;
            if (!(cursor_[0] == '<' && cursor_[1] == '/')) return Fail("Unclosed element", cursor_);
        }
        cursor_ += 2;
        if (std::strncmp(cursor_, name, nameLength) != 0) return Fail("Unmatched closing tag", cursor_);
        cursor_ += nameLength;
        SkipWhite();
        if (*cursor_ != '>') return Fail("Unmatched closing tag", cursor_);
        ++cursor_;
        // The element's text is what stands before its first child.
        *textEnd = '\0';
        name[nameLength] = '\0';
    }
}

// --- VXmlElement ---

bool VXmlElement::IsValid() const {
    return document_ && document_->text_ && document_->elements_ && index_ > 0 &&
           uint32_t(index_) < document_->count_;
}

const char* VXmlElement::Name() const {
    if (!IsValid()) return nullptr;
    return document_->text_ + document_->elements_[index_].nameOffset;
}

VXmlElement VXmlElement::FirstChild() const {
    if (!IsValid()) return VXmlElement();
    const uint32_t child = document_->elements_[index_].firstChild;
    return child ? VXmlElement(document_, int32_t(child)) : VXmlElement();
}

VXmlElement VXmlElement::NextSibling() const {
    if (!IsValid()) return VXmlElement();
    const uint32_t next = document_->elements_[index_].nextSibling;
    return next ? VXmlElement(document_, int32_t(next)) : VXmlElement();
}

void VXmlElement::LoadAttributes() {
    attributeCount_ = 0;
    if (!IsValid()) return;
    const char* text = document_->text_;
    const VXml::Record& record = document_->elements_[index_];
    uint32_t at = record.nameOffset + uint32_t(std::strlen(text + record.nameOffset));
    const uint32_t end = record.startTagEnd;
    while (attributeCount_ < uint32_t(kMaxAttributes)) {
        while (at < end && (text[at] == '\0' || IsWhite(text[at]))) ++at;
        if (at >= end || !IsNameChar(text[at])) return;
        const uint32_t nameAt = at;
        at += uint32_t(std::strlen(text + at));
        while (at < end && (text[at] == '\0' || IsWhite(text[at]))) ++at;
        if (at >= end || text[at] != '"') return;
        const uint32_t valueAt = at + 1;
        pairs_[attributeCount_][0] = nameAt;
        pairs_[attributeCount_][1] = valueAt;
        ++attributeCount_;
        at = valueAt + uint32_t(std::strlen(text + valueAt)) + 1;
    }
}

const char* VXmlElement::Attribute(const char* name) {
    if (!IsValid()) return nullptr;
    if (!name) return "";
    if (attributeCount_ == 0) LoadAttributes();
    const char* text = document_->text_;
    for (uint32_t i = 0; i < attributeCount_; ++i)
        if (std::strcmp(text + pairs_[i][0], name) == 0) return text + pairs_[i][1];
    return "";
}
