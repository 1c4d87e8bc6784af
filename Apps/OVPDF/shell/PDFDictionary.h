// The program's Chinese-to-English dictionary (one constant table, keys unique), and the start-up
// step that installs it with the saved language choice.
#pragma once

#include "velmor/VelmorUI/UIWeb/VI18n.h"

#include <cstdint>

const VI18nPair* PDFDictionary();
int32_t PDFDictionaryCount();

// Installs the dictionary and the language: the settings' "language" ("zh" or "en") wins; empty
// or "auto" defers to "lang.txt" in the folder "OVPDF". The bridge's InitLanguage calls this with
// the store's language setting.
void PDFInitLanguage(const char* settingsLanguage);
