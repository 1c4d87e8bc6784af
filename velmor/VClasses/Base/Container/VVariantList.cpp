#include "Base/Container/VVariantList.h"

#include "Base/String/VString.h"

VVariantList* VVariantList::Create(int32_t n) {
    if (n < 0 || n > kMaxCells) return nullptr;
    auto* list = new VVariantList();
    if (!list) return nullptr;
    if (!list->cells_.Init(sizeof(VVariant), n == 0 ? 1 : n)) {
        delete list;
        return nullptr;
    }
    return list;
}

bool VVariantList::AppendString(VVariantList* list, VString text) {
    if (!list) return false;
    VVariant cell{kVVariantString, 0};
    if (!text.IsSharedEmpty()) {
        text.RetainHeader();
        cell.payload = VVariant::FromPointer(text.Data());
    }
    if (list->cells_.Append(&cell)) return true;
    VVariant::Release(cell);
    return false;
}

VVariant VVariantList::At(const VVariantList* list, int32_t i) {
    if (!list) return VVariant::None();
    const auto* cell = static_cast<const VVariant*>(list->cells_.At(i));
    return cell ? *cell : VVariant::None();
}

VString VVariantList::GetString(const VVariantList* list, int32_t i) {
    const VVariant cell = At(list, i);
    VString result;
    if (cell.type != kVVariantString || cell.payload == 0) return result;
    VString borrowed;
    borrowed.Attach(static_cast<char*>(cell.Pointer()));
    result = borrowed;
    borrowed.Forget();  // the cell keeps its own reference
    return result;
}

int32_t VVariantList::Count(const VVariantList* list) { return list ? list->cells_.Count() : 0; }

void VVariantList::Retain(VVariantList* list) {
    if (list) ++list->refCount_;
}

void VVariantList::Release(VVariantList* list) {
    if (!list) return;
    if (--list->refCount_ > 0) return;
    for (int32_t i = 0; i < list->cells_.Count(); ++i)
        VVariant::Release(*static_cast<VVariant*>(list->cells_.At(i)));
    delete list;  // the cell storage goes with the array's destructor
}
