#include "Base/Container/VVariant.h"

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VVariantList.h"
#include "Base/Container/VVariantMap.h"
#include "Base/String/VString.h"
#include "Base/String/VWString.h"

void VVariant::Release(VVariant cell) {
    if (cell.payload == 0) return;
    switch (cell.type) {
    case kVVariantWString: {
        VWString holder;
        holder.Attach(static_cast<char16_t*>(cell.Pointer()));
        break;
    }
    case kVVariantString: {
        VString holder;
        holder.Attach(static_cast<char*>(cell.Pointer()));
        break;
    }
    case kVVariantBytes: {
        VByteBuffer holder;
        holder.Attach(static_cast<uint8_t*>(cell.Pointer()));
        break;
    }
    case kVVariantList: VVariantList::Release(static_cast<VVariantList*>(cell.Pointer())); break;
    case kVVariantMapType: VVariantMap::Release(static_cast<VVariantMap*>(cell.Pointer())); break;
    default: break;
    }
}
