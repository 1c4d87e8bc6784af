// Comic archive conversion; see PDFComicConverter.h.
#include "Apps/OVPDF/core/convert/PDFComicConverter.h"
#include "Apps/OVPDF/core/convert/PDFEpubConverter.h"

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "Base/Path/VPath.h"
#include "Base/Thread/VCondition.h"
#include "Base/Thread/VMutex.h"
#include "Base/Thread/VThread.h"
#include "Data/Archive/VTarFile.h"
#include "Data/Archive/VZipFile.h"
#include "File/Image/VImageDecoder.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <thread>

namespace {

// One collected picture: its entry name (sorting, extension and outline title only) and index.
struct Picture {
    VString name;
    int32_t index = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint8_t Fold(char c) {
    if (c >= 'A' && c <= 'Z') return uint8_t(c - 'A' + 'a');
    if (c == '\\') return uint8_t('/');
    return uint8_t(c);
}

// Collects up to kComicMaxPictures pictures whose declared sizes are within the entry limit.
bool CollectZip(const VZipIndex& zip, VGrowArray<Picture>& pictures) {
    const int32_t count = zip.Count();
    const int32_t wanted = count < kComicMaxPictures ? count : kComicMaxPictures;
    for (int32_t i = 0; i < count && pictures.Count() < wanted; ++i) {
        VZipEntry entry;
        if (!zip.GetEntry(i, &entry) || entry.directory || !IsComicImageName(entry.name)) continue;
        if (entry.compressedSize > kComicMaxEntryBytes || entry.uncompressedSize > kComicMaxEntryBytes)
            continue;
        Picture picture;
        picture.name = entry.name;
        picture.index = i;
        if (!pictures.Push(picture)) return false;
    }
    return true;
}

bool CollectTar(const VTarFile& tar, VGrowArray<Picture>& pictures) {
    const int32_t count = tar.EntryCount();
    const int32_t wanted = count < kComicMaxPictures ? count : kComicMaxPictures;
    for (int32_t i = 0; i < count && pictures.Count() < wanted; ++i) {
        VTarEntry entry;
        if (!tar.GetEntryInfo(i, &entry) || entry.typeFlag == '5' || entry.size > kComicMaxEntryBytes)
            continue;
        const VString name(entry.name);
        if (!IsComicImageName(name)) continue;
        Picture picture;
        picture.name = name;
        picture.index = i;
        if (!pictures.Push(picture)) return false;
    }
    return true;
}

// Stable insertion sort: an element moves before its predecessor only while that one compares
// greater, so equal names keep archive order.
void SortPictures(VGrowArray<Picture>& pictures) {
    for (int32_t i = 1; i < pictures.Count(); ++i) {
        for (int32_t j = i; j > 0 && NaturalCompare(pictures[j - 1].name, pictures[j].name) > 0; --j) {
            VString name = pictures[j].name;
            const int32_t index = pictures[j].index;
            pictures[j] = pictures[j - 1];
            pictures[j - 1].name = name;
            pictures[j - 1].index = index;
        }
    }
}

// One picture between extraction and decoding: its file and what decoding it will hold.
struct Prepared {
    VByteBuffer file;
    bool readable = false;  // the file was read, within the size limits
    // The declared size is known: pixels are its RGBA bytes and scratch the decoder's working
    // memory on top of them (decompressed rows, sample planes or coefficients; at most twice the
    // pixels for the formats peeked at).
    bool sized = false;
    bool oversized = false;  // the declared width or height is outside 1 .. kComicMaxPictureSide
    int64_t pixels = 0;
    int64_t scratch = 0;
};

// Reads the picture's file and peeks at its size. Reads the archive through const functions only
// (the ZIP index and the TAR file allow any number of readers).
void PreparePicture(const Picture& picture, bool zip, const VZipIndex& index, const VTarFile& tar,
                    Prepared& out) {
    out.file =
        zip ? index.ExtractEntry(picture.index, nullptr, nullptr, nullptr) : tar.GetEntryData(picture.index);
    if (out.file.Size() < 1 || out.file.Size() > kComicMaxEntryBytes) {
        out.file.Reset();
        return;
    }
    out.readable = true;
    int64_t width = 0, height = 0;
    if (!VImageDecoder::DeclaredSize(out.file.Data(), int32_t(out.file.Size()), VPathExtension(picture.name),
                                     &width, &height))
        return;
    out.sized = true;
    out.oversized = width < 1 || height < 1 || width > kComicMaxPictureSide || height > kComicMaxPictureSide;
    if (out.oversized) return;
    out.pixels = width * height * 4;
    out.scratch = out.pixels * 2;
}

// One picture after decoding: what the in-order walk needs to add its page. Usable only when the
// file decoded within the picture limits. overBudget: its declared pixels did not fit the budget
// when the walk reached it, so it was not decoded (decoding it would only have ended the walk).
struct Decoded {
    bool usable = false;
    bool overBudget = false;
    int32_t width = 0;
    int32_t height = 0;
    VByteBuffer pixels;
    VByteBuffer jpeg;  // the file's bytes when it is a JPEG, else empty
};

// Decodes a prepared picture (any thread).
void DecodePicture(const Picture& picture, const Prepared& prepared, Decoded& out) {
    if (!prepared.readable || prepared.oversized) return;
    const VByteBuffer& file = prepared.file;
    int32_t width = 0, height = 0;
    if (!VImageDecoder::Decode(file.Data(), int32_t(file.Size()), VPathExtension(picture.name), &width,
                               &height, &out.pixels))
        return;
    if (width < 1 || height < 1 || width > kComicMaxPictureSide || height > kComicMaxPictureSide ||
        int64_t(out.pixels.Size()) < int64_t(width) * height * 4) {
        out.pixels.Reset();
        return;
    }
    out.usable = true;
    out.width = width;
    out.height = height;
    const uint8_t* d = file.Data();
    if (file.Size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) out.jpeg = file;
}

// Whether the walk, with used bytes of the budget spent, would refuse this picture's pixels: then
// it is not decoded at all.
bool PastBudget(const Prepared& prepared, const VPdfImageBudget& budget) {
    return prepared.readable && prepared.sized && !prepared.oversized && !budget.Fits(prepared.pixels);
}

enum class Step { kNext, kStop };

// Adds the page of one decoded picture, in natural order. kStop when the pixel budget ends the
// conversion.
Step AddPicturePage(Decoded& decoded, const VString& name, bool zip, VPdfFile& pdf) {
    if (decoded.overBudget) return Step::kStop;
    if (!decoded.usable) return Step::kNext;
    const int32_t width = decoded.width, height = decoded.height;
    if (!pdf.imageBudget.Fits(int64_t(width) * height * 4)) return Step::kStop;

    float pageWidth = float(width), pageHeight = float(height);
    if (width < kComicSmallPicture || (zip && height < kComicSmallPicture)) {
        const float scale = kComicSmallPageWidth / float(width);
        pageWidth *= scale;
        pageHeight *= scale;
    }
    const int32_t pageIndex = pdf.AddBlankPage(pageWidth, pageHeight);
    VPdfPage* page = pdf.GetPage(pageIndex);
    if (page == nullptr) return Step::kNext;

    VPdfImage image;
    image.width = page->width;
    image.height = page->height;
    image.pixelWidth = width;
    image.pixelHeight = height;
    image.pixels = std::move(decoded.pixels);
    if (!decoded.jpeg.IsEmpty()) image.jpeg = decoded.jpeg;
    // Out of memory for the image record leaves the page blank; the walk goes on.
    if (pdf.imageBudget.Admit(image)) (void)page->AddImage(image);
    page->BuildTextAndContentBox();
    if (zip) {
        VPdfOutlineEntry entry;
        entry.title = VPathFileName(name);
        entry.pageIndex = pageIndex;
        (void)pdf.AddOutlineEntry(entry);
    }
    return Step::kNext;
}

// Pictures decoded ahead of the in-order walk by a few worker threads. Workers take pictures in
// natural order; the walk adds the pages in that order as their pictures come in, so the document
// is the one a single thread would make.
//
// Memory: everything a picture holds counts against the budget from its extraction on: the file,
// then, while it decodes, its declared pixels and the decoder's scratch ("in flight"); decoded
// pixels waiting for the walk count until the walk has charged or dropped them. A worker decodes
// ahead only while the budget's used bytes, the waiting and the in-flight bytes leave room for its
// picture, and only once every picture before it has been admitted to decoding or finished: a
// picture still being extracted counts nothing yet, and one decoded past it could take the room
// the walk needs for it first. Otherwise it waits for the walk to reach that picture, which then decodes it
// as a single thread would, or not at all when its declared pixels no longer fit (the walk ends there). Once
// the walk has ended, workers take nothing more and drop what they hold undecoded.
class DecodePool {
public:
    static constexpr int32_t kAhead = 16;

    DecodePool(const VGrowArray<Picture>& pictures, bool zip, const VZipIndex& index, const VTarFile& tar,
               const VPdfImageBudget& budget)
        : pictures_(pictures), zip_(zip), index_(index), tar_(tar), ready_(mutex_), budget_(budget) {}

    // Starts up to count workers; false when none could be started (or the results not allocated).
    bool Start(int32_t count) {
        // Every slot exists before a worker starts: the array never moves while they run.
        if (!mutex_.IsValid() || !slots_.Reserve(pictures_.Count())) return false;
        for (int32_t i = 0; i < pictures_.Count(); ++i)
            if (!slots_.Push(Slot())) return false;
        for (int32_t i = 0; i < count && i < kMaxWorkers; ++i) {
            if (!VThread::Start(&DecodePool::WorkerMain, this, &threads_[started_])) break;
            ++started_;
        }
        return started_ > 0;
    }

    // Waits for picture i (taken in order by the walk) and moves its result into out.
    void Take(int32_t i, Decoded& out) {
        VLockGuard guard(mutex_);
        while (!slots_[i].done) (void)ready_.WaitFor(-1);
        out = std::move(slots_[i].result);
        slots_[i].result = Decoded();
    }

    // After the walk has added (or skipped) picture i, whose decoded pixels were pixelBytes: they
    // leave the waiting count, the budget (as the walk now leaves it) holds what it charged, and
    // the walk moves on to the next picture.
    void Walked(int32_t i, int64_t pixelBytes, const VPdfImageBudget& budget) {
        VLockGuard guard(mutex_);
        waiting_ -= pixelBytes;
        budget_ = budget;
        walked_ = i + 1;
        ready_.NotifyAll();
    }

    // Ends the work (no picture is taken any more) and joins every worker.
    void Finish() {
        {
            VLockGuard guard(mutex_);
            stop_ = true;
            ready_.NotifyAll();
        }
        for (int32_t i = 0; i < started_; ++i) (void)VThread::Join(threads_[i], -1);
        started_ = 0;
    }

    // Pictures decoded so far (tests).
    int32_t DecodedCount() {
        VLockGuard guard(mutex_);
        return decodedCount_;
    }

    ~DecodePool() { Finish(); }

private:
    static constexpr int32_t kMaxWorkers = 8;

    struct Slot {
        bool admitted = false;  // decoding, decoded or passed over
        bool done = false;
        Decoded result;
    };

    static int64_t WorkerMain(void* argument) {
        static_cast<DecodePool*>(argument)->Work();
        return 0;
    }

    // Bytes of the budget taken or promised: charged pixels, waiting pixels and in-flight work.
    int64_t Committed() const { return budget_.used + waiting_ + inFlight_; }

    void Work() {
        for (;;) {
            int32_t i = 0;
            {
                VLockGuard guard(mutex_);
                for (;;) {
                    if (stop_ || next_ >= pictures_.Count()) return;
                    if (next_ == walked_ || (next_ - walked_ < kAhead && Committed() < budget_.limit)) break;
                    (void)ready_.WaitFor(-1);
                }
                i = next_++;
            }
            Prepared prepared;
            PreparePicture(pictures_[i], zip_, index_, tar_, prepared);
            const int64_t fileBytes = int64_t(prepared.file.Size());
            const int64_t more = prepared.pixels + prepared.scratch;
            Decoded result;
            if (!prepared.readable || prepared.oversized) {
                // Nothing to decode: the walk skips it.
                VLockGuard guard(mutex_);
                Admit(i);
                Finished(i, std::move(result));
                continue;
            }
            {
                VLockGuard guard(mutex_);
                inFlight_ += fileBytes;
                // Ahead of the walk only what fits beside everything committed; the walk's own
                // picture as a single thread would take it.
                while (!stop_ && i != walked_ &&
                       !(i == admitted_ && prepared.sized && Committed() + more <= budget_.limit))
                    (void)ready_.WaitFor(-1);
                if (stop_) {
                    inFlight_ -= fileBytes;
                    return;
                }
                if (i == walked_ && PastBudget(prepared, budget_)) {
                    result.overBudget = true;
                    inFlight_ -= fileBytes;
                    Admit(i);
                    Finished(i, std::move(result));
                    continue;
                }
                inFlight_ += more;
                Admit(i);
            }
            DecodePicture(pictures_[i], prepared, result);
            prepared.file.Reset();
            VLockGuard guard(mutex_);
            inFlight_ -= fileBytes + more;
            ++decodedCount_;
            if (result.usable) waiting_ += int64_t(result.width) * result.height * 4;
            Finished(i, std::move(result));
        }
    }

    // Under mutex_: picture i decodes now or never; the pictures after it may follow.
    void Admit(int32_t i) {
        slots_[i].admitted = true;
        while (admitted_ < pictures_.Count() && slots_[admitted_].admitted) ++admitted_;
        ready_.NotifyAll();
    }

    // Under mutex_.
    void Finished(int32_t i, Decoded&& result) {
        slots_[i].result = std::move(result);
        slots_[i].done = true;
        ready_.NotifyAll();
    }

    const VGrowArray<Picture>& pictures_;
    const bool zip_;
    const VZipIndex& index_;
    const VTarFile& tar_;
    VMutex mutex_;
    VCondition ready_;        // a result is done, the walk moved on, or the work ends
    VGrowArray<Slot> slots_;  // one per picture
    uint32_t threads_[kMaxWorkers] = {};
    int32_t started_ = 0;
    // Under mutex_:
    VPdfImageBudget budget_;  // the budget as the walk left it before picture walked_
    int32_t next_ = 0;        // the next picture a worker takes
    int32_t walked_ = 0;      // pictures the walk has finished with
    int32_t admitted_ = 0;    // the first picture not yet admitted (Admit)
    int64_t waiting_ = 0;     // pixel bytes decoded and not yet charged by the walk
    int64_t inFlight_ = 0;    // files held and decodes running, with their declared needs
    int32_t decodedCount_ = 0;
    bool stop_ = false;
};

int32_t DefaultWorkers() {
    const unsigned cpus = std::thread::hardware_concurrency();
    return cpus < 2 ? 1 : cpus > 8 ? 8 : int32_t(cpus);
}

}  // namespace

bool IsComicImageName(const VString& name) {
    static const char* const kExtensions[] = {".png", ".jpg",  ".jpeg", ".bmp",
                                              ".gif", ".webp", ".qoi",  ".tga"};
    for (const char* extension : kExtensions) {
        if (EndsWithNoCase(name, extension)) return true;
    }
    return false;
}

int NaturalCompare(const VString& a, const VString& b) {
    const char* x = a.Data();
    const char* y = b.Data();
    int32_t i = 0, j = 0;
    const int32_t n = a.Length(), m = b.Length();
    while (i < n && j < m) {
        if (!IsDigit(x[i]) || !IsDigit(y[j])) {
            const uint8_t p = Fold(x[i]), q = Fold(y[j]);
            if (p != q) return p < q ? -1 : 1;
            ++i;
            ++j;
            continue;
        }
        while (i < n && x[i] == '0') ++i;
        while (j < m && y[j] == '0') ++j;
        int32_t runX = 0, runY = 0;
        while (i + runX < n && IsDigit(x[i + runX])) ++runX;
        while (j + runY < m && IsDigit(y[j + runY])) ++runY;
        if (runX != runY) return runX < runY ? -1 : 1;
        for (int32_t k = 0; k < runX; ++k) {
            if (x[i + k] != y[j + k]) return uint8_t(x[i + k]) < uint8_t(y[j + k]) ? -1 : 1;
        }
        i += runX;
        j += runY;
    }
    if (i >= n && j >= m) return 0;
    return i >= n ? -1 : 1;
}

bool ConvertComicArchiveToPdf(const uint8_t* data, int64_t length, const VString& title,
                              const VString& formatLabel, VPdfFile& pdf) {
    return ConvertComicArchiveToPdf(data, length, title, formatLabel, pdf, 0, -1);
}

bool ConvertComicArchiveToPdf(const uint8_t* data, int64_t length, const VString& title,
                              const VString& formatLabel, VPdfFile& pdf, int32_t workers, int64_t budget,
                              int32_t* decodedOut) {
    if (decodedOut) *decodedOut = 0;
    if (!pdf.CreateNew(title.Data(), "Comic Archive")) return false;
    pdf.embedAllText = true;  // new pages: their text goes out with its fonts
    VPdfDocumentInfo info = pdf.info;
    info.subject = VString("Comic Book Archive (") + formatLabel + ")";
    pdf.SetDocumentInfo(info);
    if (budget >= 0) pdf.imageBudget.limit = budget;
    if (data == nullptr || length <= 0) return false;

    const bool zip = length <= int64_t(UINT32_MAX) && VZipFile::HasZipSignature(data, uint32_t(length));
    VZipIndex index;
    VTarFile tar;
    VGrowArray<Picture> pictures;
    if (zip) {
        if (!index.Open(data, uint32_t(length)) || index.Count() < 1) return false;
        if (!CollectZip(index, pictures)) return false;
    } else {
        if (length > int64_t(INT32_MAX) || !tar.Parse(data, int32_t(length)) || tar.EntryCount() < 1)
            return false;
        if (!CollectTar(tar, pictures)) return false;
    }
    if (pictures.Count() == 0) return false;
    SortPictures(pictures);

    if (workers <= 0) workers = DefaultWorkers();
    DecodePool pool(pictures, zip, index, tar, pdf.imageBudget);
    const bool parallel = workers > 1 && pictures.Count() > 1 && pool.Start(workers);
    int32_t decodedHere = 0;
    bool cut = false;
    for (int32_t i = 0; i < pictures.Count(); ++i) {
        if (pdf.PageCount() == kComicMaxPages) {
            cut = true;
            break;
        }
        Decoded decoded;
        if (parallel) {
            pool.Take(i, decoded);
        } else {
            Prepared prepared;
            PreparePicture(pictures[i], zip, index, tar, prepared);
            decoded.overBudget = PastBudget(prepared, pdf.imageBudget);
            if (!decoded.overBudget && prepared.readable && !prepared.oversized) {
                DecodePicture(pictures[i], prepared, decoded);
                ++decodedHere;
            }
        }
        const bool usable = decoded.usable;
        const int64_t pixelBytes = int64_t(decoded.width) * decoded.height * 4;
        // A stop ends the pool before anything moves on: no worker starts on a picture after it.
        if (AddPicturePage(decoded, pictures[i].name, zip, pdf) == Step::kStop) {
            cut = true;
            break;
        }
        if (parallel) pool.Walked(i, usable ? pixelBytes : 0, pdf.imageBudget);
    }
    pool.Finish();
    if (decodedOut) *decodedOut = parallel ? pool.DecodedCount() : decodedHere;
    // Pictures left out at the budget or the page cap: the document says so, like a PDF cut at
    // its page limit, and is not written as if it were the whole comic.
    if (cut) {
        pdf.info.cutAtLimit |= kVPdfCutPictures;
        pdf.info.declaredPageCount = pictures.Count();
    }
    return pdf.PageCount() > 0;
}
