// What the document replies share: JSON pieces (escaped text, numbers, flags, failures) and access
// to the session table for the operations outside PDFDocument.cpp. Internal to the document layer.
#pragma once

#include "Apps/OVPDF/core/document/PDFDocument.h"
#include "Apps/OVPDF/core/store/PDFStoreState.h"
#include "Base/String/VString.h"
#include "Data/Serialize/VJson.h"

#include <cstdint>

namespace pdfreply {

inline const char* Bool(bool value) { return value ? "true" : "false"; }

inline VString Esc(const VString& text) { return VJsonEscape(text.Data()); }

// "%.1f" of a non-finite float is not JSON.
inline double Num(float value) { return double(StoreFiniteFloat(double(value))); }

inline VString Failure(const char* error) {
    return VString::Format("{\"ok\":false,\"error\":\"%s\"}", VJsonEscape(error).Data());
}

// A refusal the page answers by offering to save a copy.
inline VString SaveAsFailure(const char* error) {
    return VString::Format("{\"ok\":false,\"requires_save_as\":true,\"error\":\"%s\"}",
                           VJsonEscape(error).Data());
}

inline VString NoSession() { return Failure("文档会话不存在"); }

// "#RRGGBB" of an RGBA colour word.
inline VString ColorText(uint32_t rgba) {
    return VString::Format("#%02X%02X%02X", unsigned(rgba >> 24) & 0xFF, unsigned(rgba >> 16) & 0xFF,
                           unsigned(rgba >> 8) & 0xFF);
}

// The sessions in table order; the caller holds the session lock.
int32_t SessionCountLocked();
DocumentSession* SessionAtLocked(int32_t i);

}  // namespace pdfreply
