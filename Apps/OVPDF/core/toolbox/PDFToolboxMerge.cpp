// Merge: many documents into one PDF; see PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Container/VFnv.h"
#include "Base/Container/VGrowArray.h"
#include "Base/Container/VIntHashMap.h"
#include "Base/Path/VPath.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

namespace {

// The form fields of the merged document by name. A field's full name is what a reader fills in
// by, so two inputs' fields of the same name would share one value: a later one gets the first
// free "<name>_<n>", n from 2. The map holds one field index per name hash; a hash shared by two
// different names falls back to a scan, so the merge stays linear in the fields it copies unless
// their names' hashes collide.
class MergedFieldNames {
public:
    explicit MergedFieldNames(const VPdfFile& merged) : merged_(merged) {}

    [[nodiscard]] bool Init() { return byHash_.Init(64); }

    bool Taken(const VString& name) const {
        const VVariant cell = byHash_.Get(Hash(name));
        if (cell.type == kVVariantNone) return false;
        const VPdfFormField* field = merged_.formFields.At(int32_t(cell.payload));
        if (field && field->name == name) return true;
        for (const VPdfFormField& other : merged_.formFields) {
            if (other.name == name) return true;
        }
        return false;
    }

    // Records the field just appended at index; false when the map cannot take it.
    [[nodiscard]] bool Add(const VString& name, int32_t index) {
        return byHash_.Contains(Hash(name)) ||
               byHash_.Insert(Hash(name), VVariant{kVVariantInt32, uint64_t(index)});
    }

    VString FreeName(const VString& name) const {
        if (!Taken(name)) return name;
        for (int32_t n = 2;; ++n) {
            VString candidate = VString::Format("%s_%d", name.Data(), n);
            if (!Taken(candidate)) return candidate;
        }
    }

private:
    static uint32_t Hash(const VString& name) { return VFnv1a32(name.Data(), name.Length()); }

    const VPdfFile& merged_;
    VIntHashMap byHash_;
};

// Appends the input's form fields, placed on its pages from first on. False when a field could
// not be stored (the fields stored so far stay).
bool AppendFormFields(const VPdfFile& input, int32_t first, MergedFieldNames& names, VPdfFile& merged) {
    for (const VPdfFormField& field : input.formFields) {
        VPdfFormField copy = field;
        copy.name = names.FreeName(field.name);
        copy.pageIndex = first + field.pageIndex;
        copy.widgetObjectNumber = 0;  // the merged file numbers its own widgets
        if (copy.name.IsEmpty() || !merged.formFields.AppendMove(copy)) return false;
        const int32_t index = merged.formFields.Count() - 1;
        if (!names.Add(merged.formFields.At(index)->name, index)) return false;
    }
    return true;
}

// Every input a PDF the carrying writer reads: its pages are written with all they hold, each
// input's outline under an entry of its file name, named destinations and fields renamed on
// clashes. *carried false (reply empty) when an input is of another kind or unreadable, so that
// the page model takes over; true with the reply otherwise.
VString MergeCarried(const VString* paths, int32_t count, const VString& outputPath, const VString& password,
                     bool* carried) {
    using namespace PDFToolbox;
    *carried = false;
    VGrowArray<CarryInput*> inputs;
    VGrowArray<VPdfCarrySource*> sources;
    VGrowArray<VString> titles;
    struct Cleanup {
        VGrowArray<CarryInput*>& inputs;
        ~Cleanup() {
            for (int32_t i = 0; i < inputs.Count(); ++i) delete inputs[i];
        }
    } cleanup{inputs};
    for (int32_t i = 0; i < count; ++i) {
        if (paths[i].IsEmpty()) continue;
        auto* input = new CarryInput();
        if (input == nullptr || !inputs.Push(input)) {
            delete input;
            return VString();
        }
        VString error;
        const CarryInput::Outcome outcome = input->Open(paths[i], password, &error);
        if (outcome == CarryInput::kRefused) {
            *carried = true;
            return LoadFailedWithNameJson(paths[i], error);
        }
        if (outcome != CarryInput::kReady) return VString();
        if (!sources.Push(&input->source) || !titles.Push(VPathFileName(paths[i]))) return VString();
    }
    if (sources.Count() == 0) return VString();
    *carried = true;
    VPdfCarryWriter writer(&sources[0], sources.Count());
    int32_t pages = 0;
    for (int32_t s = 0; s < sources.Count(); ++s) {
        if (!writer.AddAllPages(s)) return ErrorJson("内存不足");
        pages += sources[s]->PageCount();
    }
    VPdfCarryOptions options;
    options.sourceTitles = &titles[0];
    options.title = "Merged Document";
    options.author = "Orvane PDF Toolbox";
    const VString target = VPathNormalize(outputPath);
    int64_t size = 0;
    const VString failure = WriteCarried(writer, target, options, &size, "写入合并文件失败: %s");
    if (!failure.IsEmpty()) return failure;
    return VString::Format(
        "{\"ok\":true,\"output_path\":\"%s\",\"merged_files\":%d,\"total_pages\":%d,\"file_size\":%lld,"
        "\"file_size_str\":\"%s\"}",
        VJsonEscape(target.Data()).Data(), sources.Count(), pages, static_cast<long long>(size),
        FormatFileSize(size).Data());
}

}  // namespace

namespace PDFToolbox {

VString MergeFilesToPdfJson(const VString* paths, int32_t count, const VString& outputPath,
                            const VString& password) {
    if (!paths || count < 1 || outputPath.IsEmpty()) return ErrorJson("请提供待合并的文件列表与输出路径");
    if (PDFStore::IsUnsafeRemoteOrDevicePath(outputPath)) return ErrorJson(kUnsafePathMessage);
    if (OutputIsAnInput(outputPath, paths, count)) return ErrorJson(kOutputIsInputMessage);

    for (int32_t i = 0; i < count; ++i)
        if (!paths[i].IsEmpty() && PDFStore::IsUnsafeRemoteOrDevicePath(paths[i]))
            return ErrorJson(kUnsafePathMessage);
    bool carried = false;
    const VString reply = MergeCarried(paths, count, outputPath, password, &carried);
    if (carried) return reply;

    VPdfFile merged;
    if (!merged.CreateNew("Merged Document", "Orvane PDF Toolbox")) return ErrorJson("内存不足");
    MergedFieldNames fieldNames(merged);
    if (!fieldNames.Init()) return ErrorJson("内存不足");
    bool formsDropped = false;
    int32_t mergedFiles = 0;
    bool retypeset = false;  // a PDF among the inputs, typeset anew with the others
    for (int32_t i = 0; i < count; ++i) {
        const VString& path = paths[i];
        if (path.IsEmpty()) continue;
        if (PDFStore::IsUnsafeRemoteOrDevicePath(path)) return ErrorJson(kUnsafePathMessage);
        // One input at a time: the merged document and the current input are all that is held.
        VPdfFile input;
        VString error, format;
        if (!LoadDocumentAsPdf(path, password, input, &format, &error, nullptr))
            return LoadFailedWithNameJson(path, error);
        retypeset = retypeset || format == "PDF";
        if (const VString refusal = CutInputRefusalJson(input, path); !refusal.IsEmpty()) return refusal;
        const int32_t first = merged.PageCount();
        if (!merged.AppendDocument(input)) continue;
        if (!formsDropped && !AppendFormFields(input, first, fieldNames, merged)) formsDropped = true;
        VPdfOutlineEntry entry;
        entry.title = VPathFileName(path);
        entry.pageIndex = first;
        entry.targetY = 0;
        entry.level = 0;
        entry.open = true;
        // A bookmark that cannot be stored loses only the bookmark; the pages are in.
        (void)merged.AddOutlineEntry(entry);
        ++mergedFiles;
    }
    if (mergedFiles == 0 || merged.PageCount() == 0) return ErrorJson("没有可合并的有效页面");

    const VString target = VPathNormalize(outputPath);
    int32_t size = 0;
    if (!WritePdfAtomically(merged, target, &size))
        return ErrorJson(VString::Format("写入合并文件失败: %s", target.Data()));
    return RetypesetReply(
        VString::Format("{\"ok\":true,\"output_path\":\"%s\",\"merged_files\":%d,\"total_pages\":%d,"
                        "\"file_size\":%d,\"file_size_str\":\"%s\"%s}",
                        VJsonEscape(target.Data()).Data(), mergedFiles, merged.PageCount(), size,
                        FormatFileSize(size).Data(), formsDropped ? ",\"forms_dropped\":true" : ""),
        retypeset);
}

}  // namespace PDFToolbox
