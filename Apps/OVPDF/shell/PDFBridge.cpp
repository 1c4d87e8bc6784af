// The tool-box dispatcher; see PDFBridge.h.
#include "Apps/OVPDF/shell/PDFBridge.h"

#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Path/VPath.h"
#include "Data/Serialize/VJson.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// The request's arguments, parsed once. A key that is missing or of another type reads as its
// default. Every string of the parsed tree is wiped when the reader goes, since passwords are
// among them.
class ToolboxArguments {
public:
    // Text that is not JSON leaves a null root, from which every key reads as its default.
    explicit ToolboxArguments(const VString& json) { (void)document_.Parse(json.Data()); }
    // The destructor body runs before document_ is destroyed, so the tree still exists while its
    // strings are wiped.
    ~ToolboxArguments() { VJsonValue::WipeStrings(document_.MutableRoot()); }
    // Copying is ruled out so that exactly one object answers for wiping the tree.
    ToolboxArguments(const ToolboxArguments&) = delete;
    ToolboxArguments& operator=(const ToolboxArguments&) = delete;

    VString String(const char* key) const { return VJsonValue::GetString(document_.Root(), key, ""); }
    double Number(const char* key, double fallback) const {
        return VJsonValue::GetNumber(document_.Root(), key, fallback);
    }
    bool Bool(const char* key, bool fallback) const {
        return VJsonValue::GetBool(document_.Root(), key, fallback);
    }
    // A number field: absent or null reads as fallback; a number, or a string holding one decimal
    // number (blanks around it allowed), as that number. Anything else ("abc", true, a list) is
    // no number: false, with *refusal naming the field and what was given.
    bool NumberField(const char* key, const char* label, double fallback, double* out,
                     VString* refusal) const {
        *out = fallback;
        const VJsonValue* value = VJsonValue::Find(document_.Root(), key);
        // -1 stands for a missing key, which keeps it apart from each real type and lets the next
        // line treat it like null.
        const int32_t type = value ? int32_t(VJsonValue::Type(value)) : -1;
        if (type == -1 || type == VJsonValue::kNull) return true;
        if (type == VJsonValue::kNumber || type == VJsonValue::kNumberAlt) {
            *out = VJsonValue::Number(value);
            // A number that is not finite falls through to the refusal at the end. By then *out
            // has been overwritten, so callers must not use it after false.
            if (std::isfinite(*out)) return true;
        } else if (type == VJsonValue::kString) {
            VString text(VJsonValue::String(value));
            text.Trim();
            char* end = nullptr;
            const double number = text.IsEmpty() ? 0 : strtod(text.Data(), &end);
            if (text.IsEmpty()) return true;  // an empty box: the default
            // The whole text must be consumed: " 12.5 " is trimmed and gives 12.5, while "12pt"
            // stops at 'p' and is refused. "1e999" overflows to infinity and is refused as well.
            if (end != nullptr && *end == '\0' && std::isfinite(number)) {
                *out = number;
                return true;
            }
            *refusal = VString::Format("%s \"%s\" 不是有效的数字", label, text.Data());
            return false;
        }
        *refusal = VString::Format("%s 不是有效的数字", label);
        return false;
    }
    // A finite number truncated towards zero (and held to the 32-bit range), else fallback.
    int32_t Integer(const char* key, int32_t fallback) const {
        const VJsonValue* value = VJsonValue::Find(document_.Root(), key);
        const int32_t type = value ? int32_t(VJsonValue::Type(value)) : -1;
        if (type != VJsonValue::kNumber && type != VJsonValue::kNumberAlt) return fallback;
        const double number = VJsonValue::Number(value);
        if (!std::isfinite(number)) return fallback;
        // The limits are tested before the cast because converting a double outside the int32_t
        // range is undefined in C++. So 3e9 gives INT32_MAX, and -2.9 passes both tests and
        // becomes -2.
        if (number >= 2147483647.0) return INT32_MAX;
        if (number <= -2147483648.0) return INT32_MIN;
        return int32_t(number);
    }

private:
    VJsonDocument document_;
};

// A password read for one call, wiped when the call is over.
class PasswordArgument {
public:
    PasswordArgument(const ToolboxArguments& arguments, const char* key) : text_(arguments.String(key)) {}
    // Runs when the runner's scope ends, which is after its return expression has been evaluated,
    // so the operation sees the password intact.
    ~PasswordArgument() { text_.SecureClear(); }
    PasswordArgument(const PasswordArgument&) = delete;
    PasswordArgument& operator=(const PasswordArgument&) = delete;
    // The reference is valid only as long as this object lives, so the runners keep the object in
    // a named local for the whole call.
    const VString& Text() const { return text_; }

private:
    VString text_;
};

using ToolboxRunner = VString (*)(const ToolboxArguments& arguments, const VString& output);

// Like the other runners, this only maps JSON keys to the parameters of one PDFToolbox call and
// returns that call's JSON unchanged. The path array has kMaxInputPaths slots, the same limit that
// is passed to the splitter, so the two must change together.
VString RunMerge(const ToolboxArguments& arguments, const VString& output) {
    VString paths[PDFToolbox::kMaxInputPaths];
    const int32_t count =
        PDFToolbox::SplitInputPaths(arguments.String("input_paths"), paths, PDFToolbox::kMaxInputPaths);
    const PasswordArgument password(arguments, "password");
    return PDFToolbox::MergeFilesToPdfJson(paths, count, output, password.Text());
}

VString RunPdfToOffice(const ToolboxArguments& arguments, const VString& output) {
    const PasswordArgument password(arguments, "password");
    return PDFToolbox::ConvertPdfToOfficeJson(arguments.String("input_path"),
                                              arguments.String("target_format"), output, password.Text());
}

VString RunSplit(const ToolboxArguments& arguments, const VString& output) {
    const PasswordArgument password(arguments, "password");
    return PDFToolbox::SplitOrExtractPagesJson(arguments.String("input_path"), arguments.String("page_range"),
                                               output, password.Text());
}

VString RunWatermark(const ToolboxArguments& arguments, const VString& output) {
    const PasswordArgument password(arguments, "password");
    double size = 0;
    VString refusal;
    // A field that is not a number ends the run here with the refusal as the error JSON, before
    // the operation touches the input. A missing or empty field takes the default font size
    // instead.
    if (!arguments.NumberField("font_size", "字号", PDFToolbox::kDefaultWatermarkFontSize, &size, &refusal))
        return PDFToolbox::ErrorJson(refusal);
    // A size no float can hold would not convert; the operation treats it as no size given.
    if (!(size >= -FLT_MAX && size <= FLT_MAX)) size = 0;
    return PDFToolbox::AddWatermarkToFileJson(arguments.String("input_path"),
                                              arguments.String("watermark_text"), float(size),
                                              arguments.String("color"), output, password.Text());
}

// Three separate passwords are read here: the current one opens the input, while the user and
// owner ones are passed on for the result. None of them falls back to the plain "password" key.
VString RunEncrypt(const ToolboxArguments& arguments, const VString& output) {
    const PasswordArgument current(arguments, "current_password");
    const PasswordArgument user(arguments, "user_password");
    const PasswordArgument owner(arguments, "owner_password");
    return PDFToolbox::EncryptOrUnlockPdfJson(arguments.String("input_path"), current.Text(), user.Text(),
                                              owner.Text(), output, arguments.Bool("save_password", false));
}

VString RunExport(const ToolboxArguments& arguments, const VString& output) {
    const PasswordArgument password(arguments, "password");
    VString format = arguments.String("export_format");
    // A missing or non-text "export_format" also reads as empty, so it ends up as png too. The
    // page defaults to 1 here, whereas RunEditContent uses 0.
    if (format.IsEmpty()) format = "png";
    return PDFToolbox::ExportDocumentJson(arguments.String("input_path"), format,
                                          arguments.Integer("page_no", 1), output, password.Text());
}

VString RunRepair(const ToolboxArguments& arguments, const VString& output) {
    return PDFToolbox::RepairPdfJson(arguments.String("input_path"), output);
}

VString RunMarkdownToPdf(const ToolboxArguments& arguments, const VString& output) {
    return PDFToolbox::CreatePdfFromMarkdownJson(arguments.String("title"), arguments.String("author"),
                                                 arguments.String("markdown_text"), output);
}

VString RunCompress(const ToolboxArguments& arguments, const VString& output) {
    const PasswordArgument password(arguments, "password");
    double target = 0;
    VString refusal;
    if (!arguments.NumberField("target_max_kb", "目标大小", 0, &target, &refusal))
        return PDFToolbox::ErrorJson(refusal);
    // Holds the target to the int32_t range before the cast, as Integer does, but starts from
    // NumberField so that typed text is accepted: "512.9" gives 512 and 5e9 gives INT32_MAX.
    const int32_t targetKb = target >= 2147483647.0    ? INT32_MAX
                             : target <= -2147483648.0 ? INT32_MIN
                                                       : int32_t(target);
    return PDFToolbox::CompressPdfJson(arguments.String("input_path"), arguments.String("quality_preset"),
                                       targetKb, output, password.Text());
}

VString RunSeal(const ToolboxArguments& arguments, const VString& output) {
    const PasswordArgument password(arguments, "password");
    return PDFToolbox::SignOrSealPdfJson(arguments.String("input_path"), arguments.String("sign_mode"),
                                         arguments.String("seal_text"), arguments.String("signer_name"),
                                         arguments.String("seal_image"), arguments.String("page_range"),
                                         output, password.Text());
}

// The output path is unused because the verification call takes none; the parameter is there to
// match ToolboxRunner.
VString RunVerifySignature(const ToolboxArguments& arguments, const VString&) {
    const PasswordArgument password(arguments, "password");
    return PDFToolbox::VerifySignatureJson(arguments.String("input_path"), password.Text());
}

VString RunEditContent(const ToolboxArguments& arguments, const VString& output) {
    const PasswordArgument password(arguments, "password");
    return PDFToolbox::EditPdfContentJson(arguments.String("input_path"), arguments.Integer("page_no", 0),
                                          arguments.String("find_text"), arguments.String("replace_text"),
                                          arguments.Integer("replace_image_index", 0),
                                          arguments.String("new_image_path"), output, password.Text());
}

VString RunBatch(const ToolboxArguments& arguments, const VString& output) {
    VString paths[PDFToolbox::kMaxInputPaths];
    const int32_t count =
        PDFToolbox::SplitInputPaths(arguments.String("input_paths"), paths, PDFToolbox::kMaxInputPaths);
    // param1 and param2 carry the passwords of "encrypt" and "unlock".
    const PasswordArgument param1(arguments, "param1");
    const PasswordArgument param2(arguments, "param2");
    const PasswordArgument password(arguments, "password");
    return PDFToolbox::BatchProcessJson(paths, count, arguments.String("batch_action"), param1.Text(),
                                        param2.Text(), output, password.Text());
}

VString RunInvoiceNup(const ToolboxArguments& arguments, const VString& output) {
    VString paths[PDFToolbox::kMaxInputPaths];
    const int32_t count =
        PDFToolbox::SplitInputPaths(arguments.String("input_paths"), paths, PDFToolbox::kMaxInputPaths);
    const PasswordArgument password(arguments, "password");
    // The summary always goes beside the output.
    return PDFToolbox::LayoutInvoicesJson(paths, count, arguments.String("layout_mode"),
                                          arguments.Bool("draw_cut_lines", true), output, VString(),
                                          password.Text());
}

VString RunOrganize(const ToolboxArguments& arguments, const VString& output) {
    const PasswordArgument password(arguments, "password");
    double margin = 0;
    VString refusal;
    if (!arguments.NumberField("crop_margin_pt", "裁剪边距", 0, &margin, &refusal))
        return PDFToolbox::ErrorJson(refusal);
    // A margin outside one million points either way counts as none. The bound also keeps the
    // int32_t cast below in range; that cast drops the fraction, so 12.7 is passed on as 12.
    if (!(margin >= -1e6 && margin <= 1e6)) margin = 0;
    return PDFToolbox::OrganizePagesJson(arguments.String("input_path"), arguments.String("page_order"),
                                         arguments.Bool("remove_blank", false),
                                         arguments.Bool("unify_a4", false), float(int32_t(margin)),
                                         arguments.String("bookmarks_spec"), output, password.Text());
}

VString RunRedact(const ToolboxArguments& arguments, const VString& output) {
    const PasswordArgument password(arguments, "password");
    return PDFToolbox::RedactPdfJson(arguments.String("input_path"), arguments.String("keywords"),
                                     arguments.String("preset_masks"), arguments.String("page_range"), output,
                                     password.Text());
}

// Each document has its own path and password key, so "input_path" and "password" are not read
// here. The result is only returned as JSON, hence no output path.
VString RunDiff(const ToolboxArguments& arguments, const VString&) {
    const PasswordArgument passwordA(arguments, "password_a");
    const PasswordArgument passwordB(arguments, "password_b");
    return PDFToolbox::CompareDocumentsJson(arguments.String("path_a"), arguments.String("path_b"),
                                            passwordA.Text(), passwordB.Text());
}

VString RunOcr(const ToolboxArguments& arguments, const VString& output) {
    const PasswordArgument password(arguments, "password");
    return PDFToolbox::MakeSearchablePdfJson(arguments.String("input_path"), arguments.String("lang_hint"),
                                             arguments.String("page_range"), output, password.Text());
}

// Ties an operation name, as the page sends it, to the runner that unpacks its arguments.
struct ToolboxRow {
    const char* op;
    ToolboxRunner run;
};

// The one list of known operations, searched from top to bottom by both functions below. A new row
// is runnable at once, but ToolboxInputRefusal will demand an "input_path" for it unless the name
// is added to one of its special cases.
constexpr ToolboxRow kToolboxTable[] = {
    {"merge", RunMerge},
    {"split", RunSplit},
    {"watermark", RunWatermark},
    {"encrypt", RunEncrypt},
    {"export", RunExport},
    {"repair", RunRepair},
    {"md2pdf", RunMarkdownToPdf},
    {"pdf_to_office", RunPdfToOffice},
    {"compress", RunCompress},
    {"esign", RunSeal},
    {"verify_sig", RunVerifySignature},
    {"redact", RunRedact},
    {"diff", RunDiff},
    {"batch", RunBatch},
    {"invoice_nup", RunInvoiceNup},
    {"organize", RunOrganize},
    {"ocr", RunOcr},
    {"edit_content", RunEditContent},
};

}  // namespace

VString PDFBridge::RunToolboxOperation(const VString& op, const VString& argumentsJson,
                                       const VString& outputPath) {
    // Tested before the operation is looked up or its JSON parsed, so an unsafe output path gets
    // this answer even for an unknown operation. An empty path skips the test and is passed on to
    // the runner.
    if (!outputPath.IsEmpty() && PDFStore::IsUnsafeRemoteOrDevicePath(outputPath))
        return PDFToolbox::ErrorJson(PDFToolbox::kUnsafePathMessage);
    for (const ToolboxRow& row : kToolboxTable) {
        if (!(op == row.op)) continue;  // exact bytes and length
        // Parsed only once a row matches, and alive until the runner's result has been formed; its
        // destructor then wipes the argument strings.
        const ToolboxArguments arguments(argumentsJson);
        return row.run(arguments, outputPath);
    }
    return PDFToolbox::ErrorJson("未知工具箱操作");
}

// Checks the input files ahead of the run: an empty result means no objection, anything else is
// the error JSON to show. The special cases decide which keys hold the files, and the collected
// paths are then tested in one loop.
VString PDFBridge::ToolboxInputRefusal(const VString& op, const VString& argumentsJson) {
    bool known = false;
    for (const ToolboxRow& row : kToolboxTable) known = known || op == row.op;
    // An unknown operation is not refused here; RunToolboxOperation answers it with its own error.
    if (!known) return VString();
    const ToolboxArguments arguments(argumentsJson);
    constexpr const char* kImageKeys[] = {"seal_image", "new_image_path"};
    // The two extra slots are for the two image keys. With a full list of kMaxInputPaths files,
    // both images still fit.
    VString paths[PDFToolbox::kMaxInputPaths + 2];
    int32_t count = 0;
    if (op == "merge" || op == "batch" || op == "invoice_nup") {
        count =
            PDFToolbox::SplitInputPaths(arguments.String("input_paths"), paths, PDFToolbox::kMaxInputPaths);
        if (count == 0) return PDFToolbox::ErrorJson("文件路径不能为空");
    } else if (op == "diff" || op == "verify_sig" || op == "md2pdf") {
        // Returning here skips the image keys and the file tests as well, so for these operations
        // a missing file is reported by the operation itself, if at all.
        return VString();  // no output dialog, or no input file
    } else {
        paths[count] = arguments.String("input_path");
        if (paths[count].IsEmpty()) return PDFToolbox::ErrorJson("文件路径不能为空");
        ++count;
    }
    // The images a seal or an edit takes besides, when given.
    for (const char* key : kImageKeys) {
        // The value is stored first and counted only if it is not empty, so an unused slot is
        // overwritten by the next key. Both keys are read for whichever operation gets this far,
        // not just for the seal and the edit.
        paths[count] = arguments.String(key);
        if (!paths[count].IsEmpty()) ++count;
    }
    // The first bad path decides the answer, with input files ahead of images. The path test sees
    // the text as it was given and comes before normalising and the look at the disk; the
    // not-found message shows the normalised form.
    for (int32_t i = 0; i < count; ++i) {
        if (PDFStore::IsUnsafeRemoteOrDevicePath(paths[i]))
            return PDFToolbox::ErrorJson(PDFToolbox::kUnsafePathMessage);
        const VString normalised = VPathNormalize(paths[i]);
        if (!PDFStore::IsOpenableRegularFile(normalised))
            return PDFToolbox::ErrorJson(VString::Format("找不到文件: %s", normalised.Data()).Data());
    }
    return VString();
}
