// The appearance streams of a page's annotations; see VPdfAppearances.h.
#include "File/Document/VPdfFile/VPdfAppearances.h"

#include "Base/Memory/VMemory.h"
#include "File/Document/VPdfFile/VPdfFieldAppearance.h"
#include "File/Document/VPdfFile/VPdfInteractive.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfStandardFonts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// Annotation flags of ISO 32000-1 Table 165.
constexpr int32_t kHidden = 1 << 1;
constexpr int32_t kNoView = 1 << 5;
// The states of one button's appearance read at most (on, off and a spare).
constexpr int32_t kMaxStates = 4;

// The object number of the field a widget belongs to: the first dictionary up its /Parent chain
// (the widget included) that has a /T; 0 when none has.
int32_t FieldNumberOf(VPdfParser& parser, const VPdfObject* element) {
    for (int32_t depth = 0; element != nullptr && depth < 32; ++depth) {
        const VPdfObject* node = parser.Resolve(element);
        if (node == nullptr || !node->IsDictionary()) return 0;
        if (node->DictFind("T") != nullptr) return element->IsReference() ? element->refNumber : 0;
        element = node->DictFind("Parent");
    }
    return 0;
}

// A new empty page of the size and origin of page, or null without memory.
VPdfPage* NewLayer(const VPdfPage& page) {
    void* block = VMalloc(sizeof(VPdfPage));
    if (block == nullptr) return nullptr;
    VPdfPage* layer = ::new (block) VPdfPage();
    layer->index = page.index;
    layer->width = page.width;
    layer->height = page.height;
    layer->originX = page.originX;
    layer->originY = page.originY;
    return layer;
}

// Reads one state's form into a new appearance record of page (content, when set, stands for the
// form's stream data).
void AddAppearance(VPdfParser& parser, const VPdfObject& form, const float* rect, int32_t number,
                   int32_t field, const VString& state, bool shown, VPdfPage& page,
                   const VByteBuffer* content = nullptr) {
    VPdfPage* layer = NewLayer(page);
    if (layer == nullptr) {
        parser.memoryShort = true;
        return;
    }
    layer->layer = page.appearances.Count() + 1;
    VPdfAppearance record;
    record.items = layer;
    record.objectNumber = number;
    record.fieldNumber = field;
    record.state = state;
    record.shown = shown;
    parser.InterpretAppearance(form, rect, *layer, content);
    layer->changed = false;
    (void)layer->BuildTextAndContentBox();
    // The content box is the annotation's box: a widget's value is laid out in it when it changes.
    const float left = std::fmin(rect[0], rect[2]) - page.originX,
                top = std::fmax(rect[1], rect[3]) - page.originY;
    layer->contentBox =
        VPdfRect{left, page.height - top, std::fabs(rect[2] - rect[0]), std::fabs(rect[3] - rect[1])};
    // An empty appearance is kept for a widget only: a value set later shows in it.
    if (field == 0 && layer->textRuns.IsEmpty() && layer->paths.IsEmpty() && layer->images.IsEmpty()) return;
    if (!page.appearances.AppendMove(record) && page.appearances.Count() < VPdfLimits::kAnnotationsMax)
        parser.memoryShort = true;
}

// The document's interactive form dictionary; null when it has none.
const VPdfObject* AcroFormOf(VPdfParser& parser) {
    const VPdfObject* catalog = parser.Resolve(parser.trailer.DictFind("Root"));
    const VPdfObject* form = catalog != nullptr && catalog->IsDictionary()
                                 ? parser.Resolve(catalog->DictFind("AcroForm"))
                                 : nullptr;
    return form != nullptr && form->IsDictionary() ? form : nullptr;
}

// An inheritable field entry (ISO 32000-1 §12.7.3.1): the widget's own, else the nearest
// parent's; null when none has it.
const VPdfObject* InheritedEntry(VPdfParser& parser, const VPdfObject* node, const char* key) {
    for (int32_t depth = 0; node != nullptr && depth < 32; ++depth) {
        const VPdfObject* dictionary = parser.Resolve(node);
        if (dictionary == nullptr || !dictionary->IsDictionary()) return nullptr;
        if (const VPdfObject* value = dictionary->DictFind(key)) return parser.Resolve(value);
        node = dictionary->DictFind("Parent");
    }
    return nullptr;
}

float NumberOr(const VPdfObject* value, float fallback) {
    return value != nullptr && value->IsNumber() && std::isfinite(value->number) ? float(value->number)
                                                                                 : fallback;
}

// A text or choice widget without a normal appearance: readers make one from the field's value,
// /DA and /DR (ISO 32000-1 §12.7.3.3), as a saved file gets it, and it is drawn like a stored
// one. A button without one draws nothing (its state has no look to take). False when the widget
// is not a text or choice field's, or its appearance could not be made.
bool AddMadeAppearance(VPdfParser& parser, const VPdfObject* element, const VPdfObject& widget,
                       const float* rect, int32_t number, int32_t field, VPdfPage& page) {
    const VPdfObject* type = InheritedEntry(parser, element, "FT");
    const bool choice = type != nullptr && type->IsName("Ch");
    if (field == 0 || type == nullptr || !(type->IsName("Tx") || choice)) return false;
    VPdfObject fieldReference = VPdfObject::MakeReference(field, 0);
    const VPdfObject* fieldDictionary = parser.Resolve(&fieldReference);
    if (fieldDictionary == nullptr || !fieldDictionary->IsDictionary()) return false;
    float width = std::fabs(rect[2] - rect[0]), height = std::fabs(rect[3] - rect[1]);
    if (!(width > 0 && height > 0 && width < 14400 && height < 14400)) return false;

    const VPdfObject* form = AcroFormOf(parser);
    VPdfFieldLook look;
    const VPdfObject* da = InheritedEntry(parser, element, "DA");
    if ((da == nullptr || !da->IsString()) && form != nullptr) da = parser.Resolve(form->DictFind("DA"));
    if (da != nullptr && da->IsString()) {
        const VByteBuffer bytes = parser.GetStringBytes(*da);
        VPdfReadDefaultAppearance(VString::FromBytes(bytes.Data(), int32_t(bytes.Size())), look);
    }
    const VPdfObject* q = InheritedEntry(parser, element, "Q");
    if (q == nullptr && form != nullptr) q = parser.Resolve(form->DictFind("Q"));
    look.quadding = int32_t(NumberOr(q, 0));
    look.flags = int32_t(NumberOr(InheritedEntry(parser, element, "Ff"), 0));
    look.choice = choice;
    if (choice) look.options = VPdfChoiceOptions(parser, *fieldDictionary);
    look.topIndex = int32_t(NumberOr(InheritedEntry(parser, element, "TI"), 0));
    const VString value = VPdfFieldValueText(parser, *fieldDictionary);

    // The /DA font from the form's resources, else the widget's: kept when it shows the
    // appearance's WinAnsiEncoding bytes, otherwise the standard Helvetica.
    const VPdfObject* named = nullptr;
    for (const VPdfObject* owner : {form, &widget}) {
        const VPdfObject* resources = owner != nullptr ? parser.Resolve(owner->DictFind("DR")) : nullptr;
        const VPdfObject* fonts =
            resources != nullptr ? parser.Resolve(resources->DictFind("Font")) : nullptr;
        named =
            fonts != nullptr && fonts->IsDictionary() ? fonts->DictFind(look.fontResource.Data()) : nullptr;
        if (named != nullptr) break;
    }
    const VPdfObject* font = parser.Resolve(named);
    float widths[256];
    if (font != nullptr && font->IsDictionary() &&
        VPdfFieldFontFits(parser.Resolve(font->DictFind("Subtype")),
                          parser.Resolve(font->DictFind("Encoding")),
                          parser.Resolve(font->DictFind("BaseFont")))) {
        const VPdfObject* list = parser.Resolve(font->DictFind("Widths"));
        const VPdfObject* first = parser.Resolve(font->DictFind("FirstChar"));
        if (list != nullptr && list->IsArray() && first != nullptr && first->IsNumber()) {
            look.firstChar = int32_t(first->number);
            look.widthCount = std::min(list->itemCount, 256);
            for (int32_t i = 0; i < look.widthCount; ++i)
                widths[i] = NumberOr(parser.Resolve(list->Item(i)), 500);
            look.widths = widths;
        }
    } else {
        named = nullptr;
    }
    VPdfObject fontValue;
    if (named != nullptr) {
        fontValue = *named;
    } else {
        look.fontResource = "Helv";
        look.widths = nullptr;
        fontValue = VPdfObject::MakeDictionary();
        fontValue.DictSet("Type", VPdfObject::MakeName("Font"));
        fontValue.DictSet("Subtype", VPdfObject::MakeName("Type1"));
        fontValue.DictSet("BaseFont", VPdfObject::MakeName("Helvetica"));
        fontValue.DictSet("Encoding", VPdfObject::MakeName("WinAnsiEncoding"));
    }

    // A value (or a list's option) outside WinAnsiEncoding: no font program can be embedded in
    // an appearance made in memory, so it is shown through the page model's CJK font (UTF-16
    // codes, read back as the characters they are); password fields keep their asterisks.
    if ((look.flags & (1 << 13)) == 0 &&
        (VPdfOutsideWinAnsi(value) || (choice && VPdfOutsideWinAnsi(look.options)))) {
        look.fontResource = "OvUtf16";
        look.widths = nullptr;
        look.utf16 = true;
        fontValue = VPdfObject::MakeDictionary();
        fontValue.DictSet("Type", VPdfObject::MakeName("Font"));
        fontValue.DictSet("Subtype", VPdfObject::MakeName("Type0"));
        fontValue.DictSet("BaseFont", VPdfObject::MakeName("STSong-Light"));
        fontValue.DictSet("Encoding", VPdfObject::MakeName("UniGB-UTF16-H"));
        VPdfObject system = VPdfObject::MakeDictionary();
        system.DictSet("Registry", VPdfObject::MakeString("Adobe", 5));
        system.DictSet("Ordering", VPdfObject::MakeString("GB1", 3));
        system.DictSet("Supplement", VPdfObject::MakeNumber(2));
        VPdfObject descendant = VPdfObject::MakeDictionary();
        descendant.DictSet("Type", VPdfObject::MakeName("Font"));
        descendant.DictSet("Subtype", VPdfObject::MakeName("CIDFontType0"));
        descendant.DictSet("BaseFont", VPdfObject::MakeName("STSong-Light"));
        descendant.DictSet("CIDSystemInfo", std::move(system));
        descendant.DictSet("DW", VPdfObject::MakeNumber(1000));
        VPdfObject descendants = VPdfObject::MakeArray();
        descendants.ArrayAppend(std::move(descendant));
        fontValue.DictSet("DescendantFonts", std::move(descendants));
    }

    const VPdfObject* mk = parser.Resolve(widget.DictFind("MK"));
    const bool hasMk = mk != nullptr && mk->IsDictionary();
    if (hasMk) {
        look.background = VPdfMkColorOperator(parser.Resolve(mk->DictFind("BG")), false);
        look.border = VPdfMkColorOperator(parser.Resolve(mk->DictFind("BC")), true);
    }
    // A turned widget (/MK /R) lays its text along the turned box (§12.5.5).
    const int32_t turn =
        hasMk ? ((int32_t(NumberOr(parser.Resolve(mk->DictFind("R")), 0)) % 360) + 360) % 360 : 0;
    if (turn == 90 || turn == 270) std::swap(width, height);
    look.width = width;
    look.height = height;
    look.topIndex = VPdfListTopIndex(look, value);
    const VString content = VPdfFieldAppearanceContent(look, value);
    if (content.IsEmpty()) return false;

    VPdfObject xobject = VPdfObject::MakeDictionary();
    VPdfObject box = VPdfObject::MakeArray();
    for (const float v : {0.0f, 0.0f, width, height}) box.ArrayAppend(VPdfObject::MakeNumber(v));
    xobject.DictSet("BBox", std::move(box));
    if (turn == 90 || turn == 180 || turn == 270) {
        const float c = turn == 180 ? -1 : 0, s = turn == 90 ? 1 : turn == 270 ? -1 : 0;
        VPdfObject matrix = VPdfObject::MakeArray();
        for (const float v : {c, s, -s, c, 0.0f, 0.0f}) matrix.ArrayAppend(VPdfObject::MakeNumber(v));
        xobject.DictSet("Matrix", std::move(matrix));
    }
    VPdfObject fonts = VPdfObject::MakeDictionary();
    fonts.DictSet(look.fontResource, std::move(fontValue));
    VPdfObject resources = VPdfObject::MakeDictionary();
    resources.DictSet("Font", std::move(fonts));
    xobject.DictSet("Resources", std::move(resources));
    // A stream whose data is the content made here, not bytes of the file.
    xobject.streamOffset = 0;
    const VByteBuffer data = VByteBuffer::FromBytes(content.Data(), uint32_t(content.Length()));
    AddAppearance(parser, xobject, rect, number, field, VString(), true, page, &data);
    return true;
}

}  // namespace

void VPdfImportAppearances(VPdfParser& parser, const VPdfObject& pageDictionary, VPdfPage& page,
                           const VGrowArray<uint8_t>* plainLinks) {
    const VPdfObject* annots = parser.Resolve(pageDictionary.DictFind("Annots"));
    if (annots == nullptr || !annots->IsArray()) return;
    const int32_t count = std::min(annots->itemCount, VPdfLimits::kAnnotationsMax);
    // /NeedAppearances (ISO 32000-1 Table 218): the stored appearances may not show the values, and
    // readers make every widget's anew; a button keeps its states' (their look has no value in it).
    const VPdfObject* form = AcroFormOf(parser);
    const VPdfObject* need = form != nullptr ? parser.Resolve(form->DictFind("NeedAppearances")) : nullptr;
    const bool makeAll = need != nullptr && need->kind == kVPdfBoolean && need->boolean != 0;
    for (int32_t i = 0; i < count && !parser.tooComplex; ++i) {
        const VPdfObject* element = annots->Item(i);
        // A link the import read where it stands and found without /AP has nothing to show;
        // resolving it would parse (and keep) its whole dictionary, action included, and
        // hyperlinked manuals hold tens of thousands of them.
        if (plainLinks != nullptr && i < plainLinks->Count() && (*plainLinks)[i] != 0) continue;
        const VPdfObject* annotation = parser.Resolve(element);
        if (annotation == nullptr || !annotation->IsDictionary()) continue;
        const VPdfObject* subtype = parser.Resolve(annotation->DictFind("Subtype"));
        if (subtype != nullptr && subtype->IsName("Popup")) continue;
        const VPdfObject* flags = parser.Resolve(annotation->DictFind("F"));
        if (flags != nullptr && flags->IsNumber() && (int64_t(flags->number) & (kHidden | kNoView)) != 0)
            continue;
        const VPdfObject* ap = parser.Resolve(annotation->DictFind("AP"));
        const VPdfObject* normal =
            ap != nullptr && ap->IsDictionary() ? parser.Resolve(ap->DictFind("N")) : nullptr;
        const VPdfObject* rectObject = parser.Resolve(annotation->DictFind("Rect"));
        if (rectObject == nullptr || !rectObject->IsArray() || rectObject->itemCount != 4) continue;
        float rect[4];
        bool numbers = true;
        for (int32_t k = 0; k < 4; ++k) {
            const VPdfObject* v = parser.Resolve(rectObject->Item(k));
            numbers = numbers && v != nullptr && v->IsNumber() && std::isfinite(v->number);
            rect[k] = numbers ? float(v->number) : 0;
        }
        if (!numbers) continue;
        const int32_t number = element->IsReference() ? element->refNumber : 0;
        const int32_t field =
            subtype != nullptr && subtype->IsName("Widget") ? FieldNumberOf(parser, element) : 0;
        const bool stored = normal != nullptr && (normal->IsStream() || normal->IsDictionary());
        if ((!stored || (makeAll && field != 0)) &&
            AddMadeAppearance(parser, element, *annotation, rect, number, field, page))
            continue;
        if (!stored) continue;
        if (normal->IsStream()) {
            AddAppearance(parser, *normal, rect, number, field, VString(), true, page);
            continue;
        }
        // A dictionary of states (§12.7.4.2.3): each is read, the one /AS names is shown.
        const VPdfObject* as = parser.Resolve(annotation->DictFind("AS"));
        for (int32_t k = 0; k < normal->entryCount && k < kMaxStates; ++k) {
            const VPdfObject* form = parser.Resolve(&normal->values[k]);
            if (form == nullptr || !form->IsStream()) continue;
            const bool shown = as != nullptr && as->IsName() && as->name == normal->keys[k];
            AddAppearance(parser, *form, rect, number, field, normal->keys[k], shown, page);
        }
    }
}

bool VPdfShowFieldValue(VPdfPage& page, int32_t fieldNumber, const char* fieldType, const VString& value) {
    if (fieldNumber < 1) return false;
    bool found = false;
    const bool button = std::strcmp(fieldType, "Btn") == 0;
    for (VPdfAppearance& appearance : page.appearances) {
        if (appearance.fieldNumber != fieldNumber || appearance.items == nullptr) continue;
        found = true;
        if (button) {
            // A widget shows the state named by the value when it has one, else "Off" (a radio
            // button other than the chosen one, §12.7.4.2.4).
            bool has = false;
            for (const VPdfAppearance& other : page.appearances)
                has = has || (other.objectNumber == appearance.objectNumber && other.state == value);
            const VString wanted = has && !value.IsEmpty() ? value : VString("Off");
            appearance.shown = !appearance.state.IsEmpty() && appearance.state == wanted;
            continue;
        }
        if (!appearance.shown) continue;
        // The old value's text goes; the new value is laid out in the widget's box as a single
        // line of the first run's size and colour (the file's appearance is regenerated on save).
        VPdfPage& items = *appearance.items;
        VPdfTextRun run;
        float left = items.contentBox.x, top = items.contentBox.y, boxHeight = items.contentBox.height;
        if (!items.textRuns.IsEmpty()) {
            const VPdfTextRun& first = *items.textRuns.At(0);
            run.fontSize = first.fontSize;
            run.lineHeight = first.lineHeight;
            run.color = first.color;
            // The font the file drew the old value in may hold only that value's glyphs (an
            // embedded subset): the new value is drawn in Helvetica, which every renderer has.
            left = first.x;
            top = first.y;
            boxHeight = 0;
        }
        items.textRuns.Clear();
        items.glyphData.Reset();
        if (value.IsEmpty()) continue;
        if (boxHeight > 0) {
            run.fontSize = std::clamp(boxHeight * 0.7f, 4.0f, 12.0f);
            run.lineHeight = run.fontSize * 1.15f;
            top += (boxHeight - run.lineHeight) / 2;
            left += 2;
        }
        run.x = left;
        run.y = top;
        run.text = value;
        run.width =
            VPdfStandardTextWidth(VPdfStandardFontIndex(run.fontName), value.Data(), run.fontSize, 0, 0, 100);
        (void)items.AddTextRun(run);
        items.changed = false;
        (void)items.BuildTextAndContentBox();
    }
    return found;
}
