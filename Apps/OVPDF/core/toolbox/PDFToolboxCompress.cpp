// Image recompression: the document rebuilt with its images scaled down and stored as JPEG, at one
// preset or along a ladder of stronger settings until a target size is met; see PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VArray.h"
#include "Base/File/VAtomicWriteFile.h"
#include "Base/File/VFile.h"
#include "Base/Memory/VMemory.h"
#include "Base/Platform/VFileIo.h"
#include "Base/Platform/VSysMappedBytes.h"
#include "Base/Thread/VThread.h"
#include "Data/Serialize/VJson.h"
#include "File/Image/VJpegFile.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace PDFToolbox {
namespace {

struct CompressStep {
    int32_t quality;  // JPEG quality, 1 to 100
    int32_t side;     // largest image side in pixels
};

constexpr CompressStep kExtreme = {42, 860};
constexpr CompressStep kHigh = {82, 1600};
constexpr CompressStep kBalanced = {62, 1200};
constexpr CompressStep kTargetLadder[] = {{76, 1440}, {58, 1120}, {42, 860}, {30, 640}, {22, 480}};
constexpr int32_t kMinScaledSide = 8;      // a scaled edge is never shorter
constexpr uint8_t kOpaqueAlpha = 250;      // alpha below this keeps an image RGBA
constexpr int32_t kChromaSubsampling = 1;  // 4:2:0
// Images are decoded, scaled and encoded on up to this many threads at once (the calling thread
// included); each holds one decoded image, so memory grows with the count.
constexpr int32_t kMaxImageThreads = 4;

CompressStep PresetStep(const VString& preset) {
    if (preset == "extreme") return kExtreme;
    if (preset == "high") return kHigh;
    return kBalanced;
}

bool HasTransparency(const VByteBuffer& pixels) {
    const uint8_t* p = pixels.Data();
    for (uint64_t i = 3; i < pixels.Size(); i += 4)
        if (p[i] < kOpaqueAlpha) return true;
    return false;
}

// Scales pixels (width x height RGBA) down so that neither side passes the step's; false when
// scaling fails.
bool ScaleToStep(VByteBuffer& pixels, int32_t& width, int32_t& height, const CompressStep& step) {
    if (width > step.side || height > step.side) {
        int64_t newWidth, newHeight;
        if (width < height) {
            newHeight = step.side;
            newWidth = int64_t(width) * step.side / height;
        } else {
            newWidth = step.side;
            newHeight = int64_t(height) * step.side / width;
        }
        if (newWidth < kMinScaledSide) newWidth = kMinScaledSide;
        if (newHeight < kMinScaledSide) newHeight = kMinScaledSide;
        VByteBuffer scaled =
            ResampleImageBilinear(pixels, width, height, int32_t(newWidth), int32_t(newHeight));
        if (scaled.Size() == 0) return false;
        pixels = std::move(scaled);
        width = int32_t(newWidth);
        height = int32_t(newHeight);
    }
    return true;
}

// Scales and re-encodes one image of a copied page. An image the loader kept only as coded bytes is
// decoded here, for this image alone; when it is left as it was, its decoded pixels are dropped
// again. True when the image was replaced.
bool RecompressImage(VPdfImage& image, const CompressStep& step) {
    if (image.pixelWidth <= 0 || image.pixelHeight <= 0) return false;
    const bool hadPixels = image.pixels.Size() > 0;
    VByteBuffer pixels;
    int32_t width = image.pixelWidth, height = image.pixelHeight;
    if (hadPixels) {
        pixels = image.pixels;
    } else if (!VPdfImagePixels(image, pixels, &width, &height) || width <= 0 || height <= 0) {
        return false;
    }
    // Products in 64 bits: a side of 2^26 times the step's side overflows 32.
    if (uint64_t(pixels.Size()) < uint64_t(width) * uint64_t(height) * 4) return false;
    if (!ScaleToStep(pixels, width, height, step)) return false;
    const bool resized = width != image.pixelWidth || height != image.pixelHeight;
    if (HasTransparency(pixels)) {
        // Stays RGBA; the writer keeps the alpha as a soft mask.
        if (!resized) return false;
        image.pixels = std::move(pixels);
        image.pixelWidth = width;
        image.pixelHeight = height;
        image.jpeg.Reset();
        image.jpx.Reset();
        return true;
    }
    VByteBuffer jpeg = VJpegFile::EncodeRgba(pixels.Data(), width, height, step.quality, kChromaSubsampling);
    if (jpeg.Size() == 0) return false;
    if (!image.jpeg.IsEmpty() && jpeg.Size() >= image.jpeg.Size()) return false;
    image.pixelWidth = width;
    image.pixelHeight = height;
    // An image held only as JPEG bytes stays that way, so that a long scan is not kept decoded.
    if (hadPixels) image.pixels = std::move(pixels);
    image.jpeg = VPdfSharedBytes(jpeg);
    image.jpx.Reset();
    return true;
}

// The images of one step, recompressed on a few threads: every image is independent of the
// others (its own pixels, its own JPEG), so the order of the work does not change the result.
struct ImageJob {
    VPdfImage* image;
    uint8_t replaced;
};

struct ImageBatch {
    VArray jobs;  // ImageJob
    CompressStep step{};
    std::atomic<int32_t> next{0};

    void Work() {
        for (int32_t i = next.fetch_add(1); i < jobs.Count(); i = next.fetch_add(1)) {
            ImageJob* job = static_cast<ImageJob*>(jobs.At(i));
            job->replaced = RecompressImage(*job->image, step) ? 1 : 0;
        }
    }
};

int64_t ImageWorkerMain(void* argument) {
    static_cast<ImageBatch*>(argument)->Work();
    return 0;
}

// Recompresses every image of the batch; returns how many were replaced. A thread that cannot be
// started leaves its share to the others; the calling thread always works.
int32_t RecompressImages(ImageBatch& batch) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    int64_t count = online > 1 ? online : 1;
    if (count > kMaxImageThreads) count = kMaxImageThreads;
    if (count > batch.jobs.Count()) count = batch.jobs.Count();
    uint32_t threads[kMaxImageThreads];
    int32_t started = 0;
    for (int64_t t = 1; t < count; ++t)
        if (VThread::Start(ImageWorkerMain, &batch, &threads[started])) ++started;
    batch.Work();
    for (int32_t t = 0; t < started; ++t) (void)VThread::Join(threads[t], -1);
    int32_t replaced = 0;
    for (int32_t i = 0; i < batch.jobs.Count(); ++i)
        replaced += static_cast<ImageJob*>(batch.jobs.At(i))->replaced;
    return replaced;
}

struct ColumnWeight {
    uint32_t offset0;  // byte offset of the left source pixel in a row
    uint32_t offset1;  // of the right one
    float fx;          // weight of the right one
};

// One target row from two source rows. Every value is worked out in single precision in the
// order of the formula, four channels at a time where SSE2 is there: the vector form rounds each
// operation as the scalar one does, so both give the same bytes.
void ResampleRow(const uint8_t* row0, const uint8_t* row1, const ColumnWeight* columns, int32_t width,
                 float fy, uint8_t* target) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 top = _mm_set1_ps(255.0f);
    const __m128 wy = _mm_set1_ps(fy);
    const __m128 wy0 = _mm_set1_ps(1 - fy);
    auto load = [zero](const uint8_t* p) {
        int32_t v;
        memcpy(&v, p, 4);
        return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero), zero));
    };
    for (int32_t x = 0; x < width; ++x) {
        const ColumnWeight& c = columns[x];
        const __m128 wx = _mm_set1_ps(c.fx);
        const __m128 wx0 = _mm_sub_ps(one, wx);
        const __m128 upper =
            _mm_add_ps(_mm_mul_ps(load(row0 + c.offset0), wx0), _mm_mul_ps(load(row0 + c.offset1), wx));
        const __m128 lower =
            _mm_add_ps(_mm_mul_ps(load(row1 + c.offset0), wx0), _mm_mul_ps(load(row1 + c.offset1), wx));
        __m128 v = _mm_add_ps(_mm_add_ps(_mm_mul_ps(upper, wy0), _mm_mul_ps(lower, wy)), half);
        v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), top);
        const __m128i i = _mm_cvttps_epi32(v);
        const int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(i, i), zero));
        memcpy(target + int64_t(x) * 4, &packed, 4);
    }
#else
    for (int32_t x = 0; x < width; ++x) {
        const ColumnWeight& c = columns[x];
        const float fx = c.fx;
        for (int32_t k = 0; k < 4; ++k) {
            const float upper = float(row0[c.offset0 + k]) * (1 - fx) + float(row0[c.offset1 + k]) * fx;
            const float lower = float(row1[c.offset0 + k]) * (1 - fx) + float(row1[c.offset1 + k]) * fx;
            float v = upper * (1 - fy) + lower * fy + 0.5f;
            if (v < 0) v = 0;
            if (v > 255) v = 255;
            target[int64_t(x) * 4 + k] = uint8_t(v);
        }
    }
#endif
}

}  // namespace

VByteBuffer ResampleImageBilinear(const VByteBuffer& pixels, int32_t sourceWidth, int32_t sourceHeight,
                                  int32_t targetWidth, int32_t targetHeight) {
    VByteBuffer out;
    if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0) return out;
    const uint64_t sourceBytes = uint64_t(sourceWidth) * uint64_t(sourceHeight) * 4;
    if (pixels.Size() == 0 || uint64_t(pixels.Size()) < sourceBytes) return out;
    const uint64_t targetBytes = uint64_t(targetWidth) * uint64_t(targetHeight) * 4;
    if (targetBytes > 0xFFFFFFFFu || !out.Resize(uint32_t(targetBytes))) return VByteBuffer();
    // The columns' source positions are the same on every row: worked out once.
    ColumnWeight* columns = static_cast<ColumnWeight*>(VMalloc(uint64_t(targetWidth) * sizeof(ColumnWeight)));
    if (columns == nullptr) return VByteBuffer();
    const float scaleX = float(sourceWidth) / float(targetWidth);
    const float scaleY = float(sourceHeight) / float(targetHeight);
    for (int32_t x = 0; x < targetWidth; ++x) {
        float sx = scaleX * (float(x) + 0.5f) - 0.5f;
        if (sx < 0) sx = 0;
        const int32_t x0 = int32_t(sx);
        columns[x].offset0 = uint32_t(x0) * 4;
        columns[x].offset1 = uint32_t(x0 + 1 < sourceWidth ? x0 + 1 : sourceWidth - 1) * 4;
        columns[x].fx = sx - float(x0);
    }
    const uint8_t* src = pixels.Data();
    uint8_t* dst = out.MutableData();
    for (int32_t y = 0; y < targetHeight; ++y) {
        float sy = scaleY * (float(y) + 0.5f) - 0.5f;
        if (sy < 0) sy = 0;
        const int32_t y0 = int32_t(sy);
        const int32_t y1 = y0 + 1 < sourceHeight ? y0 + 1 : sourceHeight - 1;
        const float fy = sy - float(y0);
        const uint8_t* row0 = src + uint64_t(y0) * uint64_t(sourceWidth) * 4;
        const uint8_t* row1 = src + uint64_t(y1) * uint64_t(sourceWidth) * 4;
        ResampleRow(row0, row1, columns, targetWidth, fy, dst + uint64_t(y) * uint64_t(targetWidth) * 4);
    }
    VFree(columns);
    return out;
}

namespace {

// The picture coder of a preset: scaled to its side, JPEG at its quality.
bool EncodeAtStep(void* context, const uint8_t* rgba, int32_t width, int32_t height, VByteBuffer* jpeg,
                  int32_t* outWidth, int32_t* outHeight) {
    const CompressStep& step = *static_cast<const CompressStep*>(context);
    VByteBuffer pixels;
    if (width > step.side || height > step.side) {
        pixels = VByteBuffer::FromBytes(rgba, uint32_t(uint64_t(width) * uint64_t(height) * 4));
        if (pixels.IsEmpty() || !ScaleToStep(pixels, width, height, step)) return false;
        rgba = pixels.Data();
    }
    *jpeg = VJpegFile::EncodeRgba(rgba, width, height, step.quality, kChromaSubsampling);
    *outWidth = width;
    *outHeight = height;
    return !jpeg->IsEmpty();
}

// A compression written into the atomic write's temporary: each attempt from the file's start,
// so that only the output on disk grows with the document, never a copy of it in memory.
struct CompressJob {
    VPdfCarryWriter* writer = nullptr;
    const VPdfCarryOptions* options = nullptr;
    VPdfCarryPictureCoder* coder = nullptr;
    const CompressStep* steps = nullptr;  // null: pictures stay as they are
    int32_t stepCount = 0;
    int64_t target = 0;  // bytes; 0: the first step alone
    const VByteBuffer* original = nullptr;
    VPdfCarryStatus status = VPdfCarryStatus::kOk;
    VPdfCarryReport report;
    const CompressStep* step = nullptr;  // the step of the output kept
    int64_t bytes = 0;                   // the output's size
    bool keepOriginal = false;
};

// Writes the output of step s (any s without steps) over whatever the file held.
bool WriteAttempt(CompressJob& job, VFile& file, int32_t s, int64_t* size, VPdfCarryReport* report) {
    if (!VFileIoEmpty(file.Handle())) {
        job.status = VPdfCarryStatus::kWriteFailed;
        return false;
    }
    job.coder->context = job.steps != nullptr ? const_cast<CompressStep*>(&job.steps[s]) : nullptr;
    job.status = job.writer->WriteToHandle(file.Handle(), *job.options, report);
    if (job.status != VPdfCarryStatus::kOk) return false;
    *size = VFileIoSize(file.Handle());
    return *size >= 0;
}

// The input's own bytes, in pieces whose pages (of a mapped input) go back once written.
bool WriteOriginal(const VByteBuffer& original, VFile& file) {
    if (!VFileIoEmpty(file.Handle())) return false;
    constexpr int64_t kPiece = int64_t(8) << 20;
    for (int64_t at = 0; at < int64_t(original.Size());) {
        const int32_t n = int32_t(std::min<int64_t>(kPiece, int64_t(original.Size()) - at));
        const int32_t wrote = VFileIoWrite(file.Handle(), original.Data() + at, n);
        if (wrote <= 0) return false;
        VSysDropMappedPages(original.Data() + at, wrote);
        at += wrote;
    }
    return true;
}

bool WriteCompressed(void* context, VFile& file) {
    CompressJob& job = *static_cast<CompressJob*>(context);
    const int32_t attempts = job.steps != nullptr ? job.stepCount : 1;
    int32_t best = -1, inFile = -1;
    int64_t bestSize = 0;
    for (int32_t s = 0; s < attempts; ++s) {
        int64_t size = 0;
        VPdfCarryReport report;
        if (!WriteAttempt(job, file, s, &size, &report)) return false;
        inFile = s;
        if (best < 0 || size < bestSize) {
            best = s;
            bestSize = size;
            job.report = report;
        }
        if (job.target <= 0 || bestSize <= job.target) break;
    }
    job.step = job.steps != nullptr ? &job.steps[best] : nullptr;
    // A rewrite that saves nothing is no compression: the input's own bytes are kept.
    job.keepOriginal = bestSize >= int64_t(job.original->Size());
    if (job.keepOriginal) {
        job.bytes = int64_t(job.original->Size());
        return WriteOriginal(*job.original, file);
    }
    job.bytes = bestSize;
    // A later step came out larger than an earlier one: the smaller is made again.
    if (inFile != best) {
        VPdfCarryReport report;
        if (!WriteAttempt(job, file, best, &job.bytes, &report)) return false;
    }
    return true;
}

// The document carried whole, its streams compressed again; with steps, its pictures re-encoded
// at each step in turn (where that makes them smaller) until the output is no larger than
// target bytes (0: the first step alone), the smallest output kept.
VString CompressCarried(CarryInput& carry, const VString& outputPath, const CompressStep* steps,
                        int32_t stepCount, int64_t target) {
    VPdfCarrySource* sources[] = {&carry.source};
    VPdfCarryWriter writer(sources, 1);
    if (!writer.AddAllPages(0)) return ErrorJson("内存不足");
    VPdfCarryOptions options;
    options.wholeDocument = true;
    options.flateLevel = 9;
    options.objectStreams = true;
    options.mergeDuplicateStreams = true;
    VPdfCarryPictureCoder coder;
    coder.encode = EncodeAtStep;
    if (steps != nullptr) options.pictures = &coder;
    CompressJob job;
    job.writer = &writer;
    job.options = &options;
    job.coder = &coder;
    job.steps = steps;
    job.stepCount = stepCount;
    job.target = target;
    job.original = &carry.Bytes();
    if (!VAtomicWriteStream(outputPath.Data(), WriteCompressed, &job, false)) {
        if (job.status != VPdfCarryStatus::kOk && job.status != VPdfCarryStatus::kWriteFailed)
            return ErrorJson(CarryFailureMessage(job.status));
        return ErrorJson("压缩并写出 PDF 失败");
    }
    const int64_t originalBytes = int64_t(carry.Bytes().Size());
    const bool keepOriginal = job.keepOriginal;
    const CompressStep* step = job.step;
    const VPdfCarryReport& report = job.report;
    const int64_t compressedBytes = job.bytes;
    const int64_t savedBytes = originalBytes - compressedBytes;
    const double savedPercent = originalBytes > 0 ? double(savedBytes) * 100.0 / double(originalBytes) : 0.0;
    return VString::Format(
        "{\"ok\":true,\"original_bytes\":%lld,\"compressed_bytes\":%lld,\"saved_bytes\":%lld,"
        "\"saved_percent\":%.1f,\"final_quality\":%d,\"recompressed_images\":%d,\"kept_original\":%s%s,"
        "\"output_path\":\"%s\"}",
        static_cast<long long>(originalBytes), static_cast<long long>(compressedBytes),
        static_cast<long long>(savedBytes), savedPercent, step != nullptr ? step->quality : 0,
        keepOriginal ? 0 : report.recodedPictures, keepOriginal ? "true" : "false",
        keepOriginal ? ",\"message\":\"文件已无法更小，已保留原文件内容\"" : "",
        VJsonEscape(outputPath.Data()).Data());
}

}  // namespace

VString CompressPdfJson(const VString& inputPath, const VString& preset, int32_t targetMaxKb,
                        const VString& outputPath, const VString& password) {
    if (inputPath.IsEmpty() || outputPath.IsEmpty()) return ErrorJson("输入与输出路径不能为空");
    if (OutputIsAnInput(outputPath, inputPath)) return ErrorJson(kOutputIsInputMessage);
    // Checked before the file is opened for its size: opening a device or a share can block.
    if (PDFStore::IsUnsafeRemoteOrDevicePath(inputPath)) return ErrorJson(kUnsafePathMessage);
    int64_t originalBytes = 0;
    {
        VFile file;
        if (file.OpenRead(inputPath.Data())) originalBytes = file.Size();
    }
    VString error;
    {
        CarryInput carry;
        const CarryInput::Outcome outcome = carry.Open(inputPath, password, &error);
        if (outcome == CarryInput::kRefused) return LoaderErrorJson(error, "无法加载源 PDF");
        // Pictures are re-encoded only when the user asks for it (a preset or a target size);
        // every other object of the document stays as it is.
        if (outcome == CarryInput::kReady) {
            const CompressStep step = PresetStep(preset);
            if (targetMaxKb > 0)
                return CompressCarried(carry, outputPath, kTargetLadder,
                                       int32_t(sizeof kTargetLadder / sizeof kTargetLadder[0]),
                                       int64_t(targetMaxKb) * 1024);
            return CompressCarried(carry, outputPath, preset.IsEmpty() ? nullptr : &step, 1, 0);
        }
    }
    VPdfFile source;
    VString format;
    if (!LoadDocumentAsPdf(inputPath, password, source, &format, &error, nullptr))
        return LoaderErrorJson(error, "无法加载源 PDF");
    if (const VString refusal = CutInputRefusalJson(source, inputPath); !refusal.IsEmpty()) return refusal;

    const CompressStep presetStep = PresetStep(preset);
    const bool targetMode = targetMaxKb > 0;
    const CompressStep* steps = targetMode ? kTargetLadder : &presetStep;
    const int32_t stepCount = targetMode ? int32_t(sizeof kTargetLadder / sizeof kTargetLadder[0]) : 1;
    const int64_t target = int64_t(targetMaxKb) * 1024;

    VByteBuffer best;
    int32_t bestQuality = 0, bestReplaced = 0;
    for (int32_t s = 0; s < stepCount; ++s) {
        const CompressStep& step = steps[s];
        int32_t replaced = 0;
        VByteBuffer bytes;
        {
            VPdfFile rebuilt;
            if (!rebuilt.CreateNew(source.info.title.Data(), source.info.author.Data())) break;
            for (int32_t i = 0; i < source.outline.Count(); ++i)
                (void)rebuilt.AddOutlineEntry(*source.GetOutlineEntry(i));
            VPdfFormField field;
            for (int32_t i = 0; source.GetFormField(i, field); ++i) (void)rebuilt.UpsertFormField(field);
            ImageBatch batch;
            batch.step = step;
            (void)batch.jobs.Init(sizeof(ImageJob), 0);
            const bool lastStep = s == stepCount - 1;
            for (int32_t p = 0; p < source.PageCount(); ++p) {
                VPdfPage* original = source.GetPage(p);
                VPdfPage* page = rebuilt.GetPage(rebuilt.AppendPageCopy(*original));
                if (page) page->changed = true;
                // No later step reads the source's pixels: the copy alone holds them now, so an
                // image that is replaced frees its decoded pixels at once.
                if (lastStep)
                    for (int32_t k = 0; k < original->images.Count(); ++k)
                        original->images.At(k)->pixels.Reset();
            }
            // Listed once every page is in place: appending may move the pages.
            for (int32_t p = 0; p < rebuilt.PageCount(); ++p) {
                VPdfPage* page = rebuilt.GetPage(p);
                for (int32_t k = 0; k < page->images.Count(); ++k) {
                    const ImageJob job = {page->images.At(k), 0};
                    // Without room in the list the image is done here and now.
                    if (!batch.jobs.Append(&job) && RecompressImage(*job.image, step)) ++replaced;
                }
            }
            replaced += RecompressImages(batch);
            bytes = rebuilt.Serialize();
        }
        if (bytes.Size() > 0 && (best.Size() == 0 || bytes.Size() < best.Size())) {
            best = std::move(bytes);
            bestQuality = step.quality;
            bestReplaced = replaced;
        }
        if (targetMode && best.Size() > 0 && int64_t(best.Size()) <= target) break;
    }
    if (best.Size() == 0) return ErrorJson("压缩并写出 PDF 失败");
    // Never larger than the input: then the input's own bytes are written, and the reply says so.
    VByteBuffer input;
    const bool keepOriginal = originalBytes > 0 && int64_t(best.Size()) >= originalBytes &&
                              (input = VReadFileBytes(inputPath.Data())).Size() == uint64_t(originalBytes);
    if (!VAtomicWriteBuffer(outputPath, keepOriginal ? input : best)) return ErrorJson("压缩并写出 PDF 失败");
    if (keepOriginal) bestReplaced = 0;

    const int64_t compressedBytes = keepOriginal ? originalBytes : int64_t(best.Size());
    const int64_t savedBytes = originalBytes > compressedBytes ? originalBytes - compressedBytes : 0;
    const double savedPercent = originalBytes > 0 ? double(savedBytes) * 100.0 / double(originalBytes) : 0.0;
    // The input's own bytes kept: nothing was typeset.
    return RetypesetReply(
        VString::Format(
            "{\"ok\":true,\"original_bytes\":%lld,\"compressed_bytes\":%lld,\"saved_bytes\":%lld,"
            "\"saved_percent\":%.1f,\"final_quality\":%d,\"recompressed_images\":%d,\"kept_original\":%s%s,"
            "\"output_path\":\"%s\"}",
            static_cast<long long>(originalBytes), static_cast<long long>(compressedBytes),
            static_cast<long long>(savedBytes), savedPercent, bestQuality, bestReplaced,
            keepOriginal ? "true" : "false",
            keepOriginal ? ",\"message\":\"文件已无法更小，已保留原文件内容\"" : "",
            VJsonEscape(outputPath.Data()).Data()),
        !keepOriginal && format == "PDF");
}

}  // namespace PDFToolbox
