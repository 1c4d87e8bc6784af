#include "File/Document/VPdfFile/VPdfInteractive.h"

#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfLoader.h"
#include "File/Document/VPdfFile/VPdfNamedDestinations.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <algorithm>
#include <atomic>

namespace {

// Outline targets are measured against an A4 page height whatever the target page's size.
constexpr float kOutlinePageHeight = 842;

// /Subtype and /FT: a name, or a non-empty string's raw bytes.
VString RawText(VPdfParser& parser, const VPdfObject* value) {
    const VPdfObject* resolved = parser.Resolve(value);
    return resolved != nullptr ? resolved->AsText() : VString();
}

// The object number of an array element: its reference's number, else the number of the object
// that holds it.
int32_t ElementNumber(const VPdfObject* element, const VPdfObject* resolved) {
    if (element->IsReference()) return element->refNumber;
    return resolved != nullptr ? resolved->ownerNumber : element->ownerNumber;
}

// The value of /V, or of /DV when /V is absent or resolves to nothing.
const VPdfObject* FieldValue(VPdfParser& parser, const VPdfObject& field) {
    const VPdfObject* value = field.DictFind("V");
    if (value != nullptr && parser.Resolve(value) != nullptr) return parser.Resolve(value);
    return parser.Resolve(field.DictFind("DV"));
}

// The name of a widget's "on" appearance (ISO 32000-1 §12.7.4.2.3): the key of /AP /N other than
// /Off; empty when it has none.
VString OnState(VPdfParser& parser, const VPdfObject& widget) {
    const VPdfObject* appearances = parser.Resolve(widget.DictFind("AP"));
    const VPdfObject* normal = appearances != nullptr && appearances->IsDictionary()
                                   ? parser.Resolve(appearances->DictFind("N"))
                                   : nullptr;
    if (normal == nullptr || !normal->IsDictionary()) return VString();
    for (int32_t i = 0; i < normal->entryCount; ++i) {
        if (!(normal->keys[i] == "Off")) return normal->keys[i];
    }
    return VString();
}

// A button field's on-states, one line per widget: the field itself when it is its own widget,
// else its kids in order.
VString ButtonOnStates(VPdfParser& parser, const VPdfObject& field, const VPdfObject* kids) {
    if (kids == nullptr || !kids->IsArray() || kids->itemCount == 0) return OnState(parser, field);
    VString out;
    for (int32_t i = 0; i < kids->itemCount && i < VPdfLimits::kMaxChoiceOptions; ++i) {
        const VPdfObject* kid = parser.Resolve(kids->Item(i));
        if (i > 0) out.AppendChar('\n');
        if (kid != nullptr && kid->IsDictionary()) out.Append(OnState(parser, *kid));
    }
    return out;
}

// The boxes of a field's widgets (its kids, else the field itself) as VPdfFormField::widgets has
// them; a widget whose page or box cannot be read is a line "-1 0 0 0 0 0", keeping the order.
VString WidgetBoxes(VPdfParser& parser, const VPdfObject* field, const VPdfObject* kids,
                    const VPdfPageRef* pages, int32_t pageCount, const VPdfFile& document) {
    VString out;
    const bool many = kids != nullptr && kids->IsArray() && kids->itemCount > 0;
    const int32_t count = many ? std::min(kids->itemCount, VPdfLimits::kMaxChoiceOptions) : 1;
    for (int32_t i = 0; i < count; ++i) {
        const VPdfObject* element = many ? kids->Item(i) : field;
        const VPdfObject* widget = parser.Resolve(element);
        if (i > 0) out.AppendChar('\n');
        int32_t index = -1;
        VPdfRect rect;
        if (widget != nullptr && widget->IsDictionary()) {
            const VPdfObject* page = widget->DictFind("P");
            if (page != nullptr && page->IsReference())
                index = VPdfFindPageIndex(pages, pageCount, page->refNumber);
            const VPdfPage* holder = index >= 0 ? document.GetPage(index) : nullptr;
            if (holder == nullptr || !VPdfReadPageRect(parser, widget->DictFind("Rect"), holder->height,
                                                       holder->originX, holder->originY, rect))
                index = -1;
        }
        if (index < 0) {
            out.AppendCStr("-1 0 0 0 0 0");
            continue;
        }
        out.Append(VString::Format("%d %.2f %.2f %.2f %.2f %d", index, double(rect.x), double(rect.y),
                                   double(rect.width), double(rect.height),
                                   element->IsReference() ? element->refNumber : 0));
    }
    return out;
}

// An explicit destination [page /XYZ left top zoom]// An explicit destination [page /XYZ left top zoom] and
// the like (ISO 32000-1 §12.3.2.2): the page by reference (or, from other documents' habits, by number) and
// the top edge of /XYZ.
int32_t ResolveExplicitDestination(VPdfParser& parser, const VPdfObject& destination,
                                   const VPdfPageRef* pages, int32_t pageCount, float pageHeight,
                                   float& targetY) {
    if (!destination.IsArray() || destination.itemCount < 1) return -1;
    const VPdfObject* first = destination.Item(0);
    if (first->IsReference()) {
        const int32_t index = VPdfFindPageIndex(pages, pageCount, first->refNumber);
        if (index < 0) return -1;
        const VPdfObject* top = destination.itemCount > 3 ? parser.Resolve(destination.Item(3)) : nullptr;
        if (top != nullptr && top->IsNumber()) {
            const float y = pageHeight - float(top->number);
            targetY = y < 0 || !(y == y) ? 0 : y;
        }
        return index;
    }
    if (first->IsNumber()) {
        const double index = first->number;
        if (index >= 0 && index < double(pageCount)) return int32_t(index);
    }
    return -1;
}

void SetUri(VString& uri, VString& scheme, const VString& text) {
    uri = text;
    scheme = VPdfUriScheme(text.Data());
}

}  // namespace

namespace {

// The page rectangle of a /Rect's four numbers (v[0] .. v[3], any two opposite corners); false
// when it has no area.
bool PageRectOf(const float v[4], float pageHeight, float originX, float originY, VPdfRect& out) {
    const float left = v[0] < v[2] ? v[0] : v[2];
    const float right = v[0] < v[2] ? v[2] : v[0];
    const float bottom = v[1] < v[3] ? v[1] : v[3];
    const float top = v[1] < v[3] ? v[3] : v[1];
    if (!(right - left > 0) || !(top - bottom > 0)) return false;
    out.x = left - originX;
    out.y = pageHeight + originY - top;
    out.width = right - left;
    out.height = top - bottom;
    return true;
}

// A number at the lexer as the parser reads it, in the short forms the lexer reads directly; the
// position ends after it. False, position unchanged, for anything else. (An integer that starts a
// reference reads as a number here, but the "R" after it is no number, so the array is still
// refused as a rectangle.)
bool PlainNumberAt(VPdfLexer& lexer, double* number) {
    bool digitsOnly = false;
    return lexer.ReadShortNumber(number, &digitsOnly);
}

}  // namespace

bool VPdfReadPageRect(VPdfParser& parser, const VPdfObject* value, float pageHeight, float originX,
                      float originY, VPdfRect& out) {
    const VPdfObject* rect = parser.Resolve(value);
    if (rect == nullptr || !rect->IsArray() || rect->itemCount < 4) return false;
    float v[4];
    for (int32_t i = 0; i < 4; ++i) {
        const VPdfObject* item = parser.Resolve(rect->Item(i));
        v[i] = item != nullptr && item->IsNumber() ? float(item->number) : 0.0f;
    }
    return PageRectOf(v, pageHeight, originX, originY, out);
}

VString VPdfTextValue(VPdfParser& parser, const VPdfObject* value) {
    return value != nullptr ? parser.GetTextString(*value) : VString();
}

int32_t VPdfParser::ResolveLinkAction(const VPdfObject* value, const VPdfPageRef* pages, int32_t pageCount,
                                      float pageHeight, float& targetY, VString& uri, int32_t hops) {
    targetY = 0;
    uri = VString();
    while (value != nullptr) {
        if (hops > VPdfLimits::kMaxActionHops) return -1;
        const VPdfObject* resolved = Resolve(value);
        if (resolved == nullptr) return -1;
        if ((resolved->IsName() || resolved->IsString()) && namedDestinations != nullptr) {
            // A named destination: its value is followed like any other target.
            value = namedDestinations->Find(*this, *resolved);
            ++hops;
            continue;
        }
        if (!resolved->IsDictionary())
            return ResolveExplicitDestination(*this, *resolved, pages, pageCount, pageHeight, targetY);
        // The action type is not looked at: a URI action gives its URI, anything with /D is followed.
        if (const VPdfObject* target = resolved->DictFind("URI")) {
            uri = VPdfTextValue(*this, target);
            return -1;
        }
        value = resolved->DictFind("D");
        ++hops;
    }
    return -1;
}

namespace {
std::atomic<bool> g_readDirectly{true};  // VPdfSetDirectReadingForTesting
}  // namespace

bool VPdfSetDirectReadingForTesting(bool direct) { return g_readDirectly.exchange(direct); }

bool VPdfDirectReadingOn() { return g_readDirectly.load(std::memory_order_relaxed); }

// The common link, << /Type /Annot /Subtype /Link /Border [0 0 0] /Rect [..] /A << /S /GoTo
// /D (name) >> >> in an object stream, is read where it stands: the dictionaries are scanned for
// the few keys the import reads, each of those values is parsed where the general reading would
// parse it (at the same depth), and the import goes on as ImportAnnotations goes on from them.
// Strings in an object stream are never decrypted on their own, but a document with a security
// handler is left to the general reading all the same.
bool VPdfParser::ImportLinkDirect(const VPdfObject* element, const VPdfPageRef* pages, int32_t pageCount,
                                  VPdfPage& page, VPdfFile& document, bool* appearance) {
    VPdfLexer lexer{};
    if (securityHandler != nullptr || !VPdfDirectReadingOn() || !LocateForOneUse(element, &lexer))
        return false;
    const int32_t owner = element->refNumber;
    static constexpr VPdfScanKey kKeys[] = {{"Subtype", 7}, {"Rect", 4}, {"A", 1}, {"Dest", 4}, {"AP", 2}};
    int32_t at[5];
    if (!VPdfScanDictionary(lexer, 0, kKeys, 5, at) || at[0] < 0) return false;
    // /Subtype: the name Link, written plainly.
    lexer.position = at[0];
    lexer.SkipWhitespace();
    const VPdfTokenSpan subtype = lexer.NextTokenSpan();
    if (!subtype.Equals("/Link")) return false;
    *appearance = at[4] >= 0;
    // /Rect: an array of four to eight plain numbers.
    if (at[1] < 0) return false;
    lexer.position = at[1];
    lexer.SkipWhitespace();
    if (lexer.Peek() != '[') return false;
    ++lexer.position;
    float v[4] = {0, 0, 0, 0};
    int32_t items = 0;
    for (;;) {
        lexer.SkipWhitespace();
        if (lexer.AtEnd() || items > 8) return false;
        if (lexer.Peek() == ']') break;
        double number = 0;
        if (!PlainNumberAt(lexer, &number)) {
            const VPdfObject item = VPdfObject::Parse(lexer, 2, owner, 0);
            if (!item.IsNumber() || item.memoryShort) return false;
            number = item.number;
        }
        if (items < 4) v[items] = float(number);
        ++items;
    }
    if (items < 4) return false;
    VPdfRect rect;
    if (!PageRectOf(v, page.height, page.originX, page.originY, rect)) return true;  // no area: no link
    // The target: /A, else /Dest. A direct /A dictionary is scanned for /URI and /D as the action
    // is followed (a URI first); any other value is parsed and followed whole.
    VPdfLink link;
    link.x = rect.x;
    link.y = rect.y;
    link.width = rect.width;
    link.height = rect.height;
    VString uri;
    const int32_t target = at[2] >= 0 ? at[2] : at[3];
    if (target < 0) {
        link.destPageIndex = ResolveLinkAction(nullptr, pages, pageCount, page.height, link.destY, uri, 0);
    } else {
        lexer.position = target;
        lexer.SkipWhitespace();
        int32_t action[2];
        static constexpr VPdfScanKey kActionKeys[] = {{"URI", 3}, {"D", 1}};
        VPdfLexer inner = lexer;
        if (at[2] >= 0 && lexer.Peek() == '<' && VPdfScanDictionary(inner, 1, kActionKeys, 2, action)) {
            link.destY = 0;
            if (action[0] >= 0) {
                inner.position = action[0];
                const VPdfObject value = VPdfObject::Parse(inner, 2, owner, 0);
                if (value.memoryShort) memoryShort = true;
                uri = VPdfTextValue(*this, &value);
                link.destPageIndex = -1;
            } else if (action[1] >= 0) {
                inner.position = action[1];
                const uint8_t* name = nullptr;
                int32_t nameLength = 0;
                if (namedDestinations != nullptr && VPdfPlainLiteralAt(inner, &name, &nameLength)) {
                    // A named destination (hyperref's every link): looked up with the string's
                    // bytes where they stand, and its value followed as the string's would be.
                    const VPdfObject* found = namedDestinations->FindBytes(*this, name, nameLength);
                    link.destPageIndex =
                        ResolveLinkAction(found, pages, pageCount, page.height, link.destY, uri, 2);
                } else {
                    const VPdfObject value = VPdfObject::Parse(inner, 2, owner, 0);
                    if (value.memoryShort) memoryShort = true;
                    link.destPageIndex =
                        ResolveLinkAction(&value, pages, pageCount, page.height, link.destY, uri, 1);
                }
            } else {
                link.destPageIndex = -1;
            }
        } else {
            const VPdfObject value = VPdfObject::Parse(lexer, 1, owner, 0);
            if (value.memoryShort) memoryShort = true;
            link.destPageIndex = ResolveLinkAction(&value, pages, pageCount, page.height, link.destY, uri, 0);
        }
    }
    SetUri(link.uri, link.uriScheme, uri);
    if (!page.AddLink(link) && page.links.Count() >= VPdfLimits::kLinksMax)
        document.info.cutAtLimit |= kVPdfCutLinks;
    return true;
}

void VPdfParser::ImportAnnotations(const VPdfObject* annots, const VPdfPageRef* pages, int32_t pageCount,
                                   VPdfPage& page, VPdfFile& document, VGrowArray<uint8_t>* plainLinks) {
    const VPdfObject* list = Resolve(annots);
    if (list == nullptr || !list->IsArray()) return;
    if (plainLinks != nullptr && !plainLinks->Resize(list->itemCount)) plainLinks = nullptr;
    for (int32_t i = 0; i < list->itemCount; ++i) {
        if (importElementsLeft-- <= 0) {
            document.info.cutAtLimit |= kVPdfCutAnnotations;
            return;
        }
        const VPdfObject* element = list->Item(i);
        bool appearance = true;
        if (ImportLinkDirect(element, pages, pageCount, page, document, &appearance)) {
            if (plainLinks != nullptr && !appearance) (*plainLinks)[i] = 1;
            continue;
        }
        // Each annotation is read for this page only: it is not kept in the cache, which would
        // otherwise hold every link of a large document until the load ends.
        VPdfObject scratch;
        const VPdfObject* annotation = ResolveForOneUse(element, scratch);
        if (annotation == nullptr || !annotation->IsDictionary()) continue;
        const int32_t number = ElementNumber(element, annotation);
        const VString subtype = RawText(*this, annotation->DictFind("Subtype"));
        if (subtype.IsEmpty()) continue;
        VPdfRect rect;
        const bool hasRect = VPdfReadPageRect(*this, annotation->DictFind("Rect"), page.height, page.originX,
                                              page.originY, rect);

        if (subtype == "Widget") {
            // Widgets without /T are the kids of a field; the field tree imports those.
            if (annotation->DictFind("T") == nullptr) continue;
            VPdfFormField field;
            field.name = VPdfTextValue(*this, annotation->DictFind("T"));
            if (field.name.IsEmpty()) continue;
            const VString type = RawText(*this, annotation->DictFind("FT"));
            field.fieldType = type.IsEmpty() ? VString("Tx") : type;
            field.value = VPdfTextValue(*this, FieldValue(*this, *annotation));
            const VPdfObject* flags = Resolve(annotation->DictFind("Ff"));
            field.flags = flags != nullptr && flags->IsNumber() ? VPdfNumberToInt32(flags->number) : 0;
            field.readOnly = (field.flags & 1) != 0;
            if (field.fieldType == "Ch") field.options = VPdfChoiceOptions(*this, *annotation);
            if (field.fieldType == "Btn") field.onStates = OnState(*this, *annotation);
            field.pageIndex = page.index;
            field.widgetObjectNumber = number;
            if (hasRect)
                field.widgets =
                    VString::Format("%d %.2f %.2f %.2f %.2f %d", page.index, double(rect.x), double(rect.y),
                                    double(rect.width), double(rect.height), number);
            if (hasRect) {
                field.x = rect.x;
                field.y = rect.y;
                field.width = rect.width;
                field.height = rect.height;
            }
            (void)document.UpsertFormField(field);
            continue;
        }
        if (!hasRect) continue;

        if (subtype == "Link") {
            VPdfLink link;
            link.x = rect.x;
            link.y = rect.y;
            link.width = rect.width;
            link.height = rect.height;
            const VPdfObject* target = annotation->DictFind("A");
            if (target == nullptr) target = annotation->DictFind("Dest");
            VString uri;
            link.destPageIndex = ResolveLinkAction(target, pages, pageCount, page.height, link.destY, uri, 0);
            SetUri(link.uri, link.uriScheme, uri);
            if (!page.AddLink(link) && page.links.Count() >= VPdfLimits::kLinksMax)
                document.info.cutAtLimit |= kVPdfCutLinks;
            continue;
        }

        int32_t type = 0;
        if (!VPdfAnnotTypeFromName(subtype.Data(), &type)) continue;
        VPdfAnnotation record;
        record.type = type;
        record.pageIndex = page.index;
        record.subtype = subtype;
        record.x = rect.x;
        record.y = rect.y;
        record.width = rect.width;
        record.height = rect.height;
        record.contents = VPdfTextValue(*this, annotation->DictFind("Contents"));
        record.author = VPdfTextValue(*this, annotation->DictFind("T"));
        record.modifiedDate = VPdfTextValue(*this, annotation->DictFind("M"));
        record.id = VPdfTextValue(*this, annotation->DictFind("NM"));
        if (record.id.IsEmpty()) record.id = VString::Format("annot_%d_%d", page.index + 1, i + 1);
        const VPdfObject* color = Resolve(annotation->DictFind("C"));
        if (color != nullptr && color->IsArray() && color->itemCount >= 3) {
            float c[3];
            for (int32_t k = 0; k < 3; ++k) {
                const VPdfObject* component = Resolve(color->Item(k));
                c[k] = component != nullptr && component->IsNumber() ? float(component->number) : 0.0f;
            }
            const VPdfObject* opacity = Resolve(annotation->DictFind("CA"));
            float alpha = type == kVPdfAnnotHighlight ? 0.42f : 0.9f;
            if (opacity != nullptr && opacity->IsNumber()) alpha = float(opacity->number);
            record.color = VPdfPackColor(c[0], c[1], c[2], alpha);
        }
        record.rgb = record.color >> 8;
        record.sourceObjectNumber = element->IsReference() ? element->refNumber : -1;
        if (!page.AddAnnotation(record) && page.annotations.Count() >= VPdfLimits::kAnnotationsMax)
            document.info.cutAtLimit |= kVPdfCutAnnotations;
    }
}

void VPdfParser::ImportOutline(const VPdfObject* first, int32_t level, const VPdfPageRef* pages,
                               int32_t pageCount, VPdfFile& document, int32_t& visits) {
    const VPdfObject* item = first;
    while (item != nullptr) {
        if (visits >= VPdfLimits::kMaxOutlineVisits || level > VPdfLimits::kMaxOutlineLevel) return;
        ++visits;
        const VPdfObject* node = Resolve(item);
        if (node == nullptr || !node->IsDictionary()) return;
        VPdfOutlineEntry entry;
        entry.title = VPdfTextValue(*this, node->DictFind("Title"));
        if (!entry.title.IsEmpty()) {
            entry.level = level;
            const VPdfObject* count = Resolve(node->DictFind("Count"));
            entry.open = !(count != nullptr && count->IsNumber() && count->number < 0);
            const VPdfObject* target = node->DictFind("Dest");
            if (target == nullptr) target = node->DictFind("A");
            const VPdfObject* resolved = Resolve(target);
            int32_t index = -1;
            if (resolved != nullptr && resolved->IsDictionary()) {
                if (const VPdfObject* uri = resolved->DictFind("URI")) {
                    SetUri(entry.uri, entry.uriScheme, VPdfTextValue(*this, uri));
                } else if (resolved->DictFind("D") != nullptr) {
                    VString uri;
                    index = ResolveLinkAction(resolved, pages, pageCount, kOutlinePageHeight, entry.targetY,
                                              uri, 1);
                    if (!uri.IsEmpty()) SetUri(entry.uri, entry.uriScheme, uri);
                }
            } else if (resolved != nullptr) {
                VString uri;
                index =
                    ResolveLinkAction(resolved, pages, pageCount, kOutlinePageHeight, entry.targetY, uri, 1);
            }
            // Unresolvable targets go to the first page.
            entry.pageIndex = index >= 0 ? index : 0;
            if (document.GrowOutline()) (void)document.outline.Append(entry);
        }
        ImportOutline(node->DictFind("First"), level + 1, pages, pageCount, document, visits);
        item = node->DictFind("Next");
    }
}

void VPdfParser::ImportAcroForm(const VPdfObject* fields, const VPdfPageRef* pages, int32_t pageCount,
                                VPdfFile& document, const VString& parentName, const VString& parentType,
                                int32_t parentFlags, int32_t depth) {
    if (depth >= VPdfLimits::kMaxFieldDepth) return;
    const VPdfObject* list = Resolve(fields);
    if (list == nullptr || !list->IsArray()) return;
    for (int32_t i = 0; i < list->itemCount; ++i) {
        if (importElementsLeft-- <= 0) {
            document.info.cutAtLimit |= kVPdfCutFields;
            return;
        }
        const VPdfObject* element = list->Item(i);
        const VPdfObject* node = Resolve(element);
        if (node == nullptr || !node->IsDictionary()) continue;
        const int32_t number = ElementNumber(element, node);
        // ISO 32000-1 §12.7.3.2: the full name joins the partial names with periods.
        const VString partial = VPdfTextValue(*this, node->DictFind("T"));
        VString name = parentName;
        if (!name.IsEmpty() && !partial.IsEmpty()) name += '.';
        name += partial;
        VString type = RawText(*this, node->DictFind("FT"));
        if (type.IsEmpty()) type = parentType;
        const VPdfObject* ownFlags = Resolve(node->DictFind("Ff"));
        const int32_t flags =
            ownFlags != nullptr && ownFlags->IsNumber() ? VPdfNumberToInt32(ownFlags->number) : parentFlags;

        // Kids with names are fields of their own; kids without are this field's widgets.
        const VPdfObject* kids = Resolve(node->DictFind("Kids"));
        bool namedKids = false;
        for (int32_t k = 0; kids != nullptr && kids->IsArray() && k < kids->itemCount && !namedKids &&
                            importElementsLeft-- > 0;
             ++k) {
            const VPdfObject* kid = Resolve(kids->Item(k));
            namedKids = kid != nullptr && kid->IsDictionary() && kid->DictFind("T") != nullptr;
        }
        if (importElementsLeft < 0) document.info.cutAtLimit |= kVPdfCutFields;
        if (namedKids) {
            ImportAcroForm(kids, pages, pageCount, document, name, type, flags, depth + 1);
            continue;
        }
        if (name.IsEmpty()) continue;

        VPdfFormField field;
        field.name = name;
        field.fieldType = type.IsEmpty() ? VString("Tx") : type;
        field.readOnly = (flags & 1) != 0;
        field.flags = flags;
        field.widgetObjectNumber = number;
        if (field.fieldType == "Ch") field.options = VPdfChoiceOptions(*this, *node);
        if (field.fieldType == "Btn") field.onStates = ButtonOnStates(*this, *node, kids);
        field.widgets = WidgetBoxes(*this, element, kids, pages, pageCount, document);
        field.value = VPdfFieldValueText(*this, *node);
        const VPdfObject* pageValue = node->DictFind("P");
        const VPdfObject* rectValue = node->DictFind("Rect");
        const VPdfObject* firstKid =
            kids != nullptr && kids->IsArray() && kids->itemCount > 0 ? Resolve(kids->Item(0)) : nullptr;
        if (firstKid != nullptr && firstKid->IsDictionary()) {
            if (pageValue == nullptr) pageValue = firstKid->DictFind("P");
            if (rectValue == nullptr) rectValue = firstKid->DictFind("Rect");
        }
        if (pageValue != nullptr && pageValue->IsReference()) {
            const int32_t index = VPdfFindPageIndex(pages, pageCount, pageValue->refNumber);
            field.pageIndex = index >= 0 ? index : 0;
        }
        const VPdfPage* holder = document.GetPage(field.pageIndex);
        VPdfRect rect;
        if (VPdfReadPageRect(*this, rectValue, holder != nullptr ? holder->height : kOutlinePageHeight,
                             holder != nullptr ? holder->originX : 0, holder != nullptr ? holder->originY : 0,
                             rect)) {
            field.x = rect.x;
            field.y = rect.y;
            field.width = rect.width;
            field.height = rect.height;
        }
        // A widget with its own /T under a named parent was read from its page's /Annots under
        // that partial name; the tree gives its full name, and that record becomes this field.
        // Kept as a second field, a full save would write the widget twice.
        bool replaced = false;
        for (VPdfFormField& existing : document.formFields) {
            if (number < 1 || existing.widgetObjectNumber != number || existing.name == name) continue;
            existing = std::move(field);
            replaced = true;
            break;
        }
        if (!replaced) (void)document.UpsertFormField(field);
    }
}

VString VPdfChoiceOptions(VPdfParser& parser, const VPdfObject& field) {
    const VPdfObject* list = parser.Resolve(field.DictFind("Opt"));
    VString out;
    if (list == nullptr || !list->IsArray()) return out;
    for (int32_t i = 0; i < list->itemCount && i < VPdfLimits::kMaxChoiceOptions; ++i) {
        const VPdfObject* item = parser.Resolve(list->Item(i));
        if (item != nullptr && item->IsArray() && item->itemCount > 0) item = parser.Resolve(item->Item(0));
        VString text = VPdfTextValue(parser, item);
        for (int32_t k = 0; k < text.Length(); ++k) {
            if (text.CharAt(k) == '\n' || text.CharAt(k) == '\r') text.SetAt(k, ' ');
        }
        if (!out.IsEmpty() || i > 0) out.AppendChar('\n');
        out.Append(text);
    }
    return out;
}

VString VPdfFieldValueText(VPdfParser& parser, const VPdfObject& field) {
    const VPdfObject* value = FieldValue(parser, field);
    if (value != nullptr && value->IsNumber()) return VString::Format("%g", value->number);
    return VPdfTextValue(parser, value);
}
