/*
 * Installs the dictionary before choosing the language; a null setting counts as empty, and either
 * source passes through the same parser.
 */
#include "Apps/OVPDF/shell/PDFDictionary.h"

#include "Base/String/VString.h"

void PDFInitLanguage(const char* settingsLanguage) {
    VI18n::SetDictionary(PDFDictionary(), PDFDictionaryCount());
    VString language(settingsLanguage ? settingsLanguage : "");
    if (language.IsEmpty() || language == "auto") language = VI18n::LoadLanguageFile("OVPDF");
    VI18n::SetLanguage(VI18n::ParseLanguage(language.Data()));
}
